// The mark of what the TLS library, a library of its own, calls of the core's private
// parts: exported from the shared library under a symbol version node of their own
// (SOCKETS_PRIVATE_<version>, sockets.map.in), so that only a TLS library built from the
// same release binds to them, and declared in private headers only, never in a public one.
#pragma once

#define SOCKETS_PRIVATE_API __attribute__((visibility("default")))
