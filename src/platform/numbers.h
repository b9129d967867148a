// The platform numbers the naming and option layers name, in the library's (Linux's)
// numbering, which the platform layer translates where Windows numbers them otherwise
// (constants.cpp checks them against Linux's headers).
#pragma once

namespace sockets::platform {

// The room of an interface name with its terminating NUL (IFNAMSIZ).
inline constexpr int interface_name_room = 16;

// getaddrinfo's and getnameinfo's flags and answers.
inline constexpr int ai_numerichost = 4;   // AI_NUMERICHOST
inline constexpr int ni_namereqd = 8;      // NI_NAMEREQD
inline constexpr int ni_maxhost = 1025;    // NI_MAXHOST
inline constexpr int eai_noname = -2;      // EAI_NONAME
inline constexpr int eai_again = -3;       // EAI_AGAIN
inline constexpr int eai_fail = -4;        // EAI_FAIL
inline constexpr int eai_nodata = -5;      // EAI_NODATA
inline constexpr int eai_addrfamily = -9;  // EAI_ADDRFAMILY
inline constexpr int eai_memory = -10;     // EAI_MEMORY
inline constexpr int eai_system = -11;     // EAI_SYSTEM: the cause in errno_()

// The host lookups' conditions (h_errno), and their error of an area too small.
inline constexpr int host_not_found = 1;   // HOST_NOT_FOUND
inline constexpr int try_again = 2;        // TRY_AGAIN
inline constexpr int no_recovery = 3;      // NO_RECOVERY
inline constexpr int no_data = 4;          // NO_DATA
inline constexpr int erange = 34;          // ERANGE

}  // namespace sockets::platform
