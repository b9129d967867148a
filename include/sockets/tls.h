/// TLS for the library's descriptors: contexts, the TLS socket, its sessions, its error and
/// its stream adapter. Link sockets::tls (pkg-config sockets-tls).
/// @file
#pragma once

#include "sockets/tls/context.h"
#include "sockets/tls/error.h"
#include "sockets/tls/session.h"
#include "sockets/tls/socket.h"
#include "sockets/tls/stream.h"
