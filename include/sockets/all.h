/// The whole library in one include, beside the headers of its units: every public unit
/// of the core. A program that wants only a part includes that unit's header instead
/// (sockets/connect_to.h for a client, sockets/simple.h for the short forms, ...). The TLS
/// library is not among them: it is a library of its own (sockets/tls.h, linked as
/// sockets::tls), so that the core needs nothing but the platform.
/// @file
#pragma once

#include "sockets/detail/language.h"

#include "sockets/addresses.h"
#include "sockets/connect_to.h"
#include "sockets/constants.h"
#include "sockets/datagrams.h"
#include "sockets/endpoints.h"
#include "sockets/enumerations.h"
#include "sockets/errors.h"
#include "sockets/export.h"
#include "sockets/iostream.h"
#include "sockets/link.h"
#include "sockets/local.h"
#include "sockets/naming.h"
#include "sockets/options.h"
#include "sockets/owned.h"
#include "sockets/proxy.h"
#include "sockets/simple.h"
#include "sockets/sockets.h"
#include "sockets/stream_io.h"
#include "sockets/thin.h"
#include "sockets/timeouts.h"
#include "sockets/utils.h"
#include "sockets/version.h"
#include "sockets/windows_link.h"
