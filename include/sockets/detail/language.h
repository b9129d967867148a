// The language the headers are written in. Every public header reaches this check before
// any declaration, so that a translation unit of an older standard fails with the reason
// instead of with the first C++20 name it meets (std::span, concepts, <=>).
#pragma once

#if defined(_MSVC_LANG) ? _MSVC_LANG < 202002L : __cplusplus < 202002L
#error "The sockets library needs C++20 or later: compile with -std=c++20 (CMake: cxx_std_20, which the target sockets::sockets sets)."
#endif
