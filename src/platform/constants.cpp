// Checks that the constants, and the platform layer's own numbers (numbers.h), agree with
// the Linux headers they mirror. (On Windows the platform layer translates them instead:
// native_windows.cpp.)
#include "sockets/constants.h"

#include <cerrno>

#include <linux/tcp.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "sockets/thin.h"
#include "platform/numbers.h"

namespace sockets::constants {

// Each check is made while compiling and leaves nothing to run; a number that differs stops the
// build. A constant added to the library needs its own line here, since nothing notices one left
// out.
static_assert(af_inet == AF_INET);
static_assert(af_inet6 == AF_INET6);
static_assert(ipproto_ipv6 == IPPROTO_IPV6);
static_assert(ipv6_v6only == IPV6_V6ONLY);
// These numbers can depend on the processor: Linux on MIPS swaps the values 1 and 2 of SOCK_STREAM
// and SOCK_DGRAM.
static_assert(sock_stream == SOCK_STREAM);
static_assert(sock_dgram == SOCK_DGRAM);
static_assert(sock_nonblock == SOCK_NONBLOCK);
static_assert(af_unix == AF_UNIX);
static_assert(sock_seqpacket == SOCK_SEQPACKET);
static_assert(so_peercred == SO_PEERCRED);
static_assert(msg_ctrunc == MSG_CTRUNC);
static_assert(econnrefused == ECONNREFUSED);
static_assert(eaddrinuse == EADDRINUSE);
// SOL_SOCKET is 1 on x86 but 0xffff on MIPS, so a port to another processor may stop here.
static_assert(sol_socket == SOL_SOCKET);
static_assert(ipproto_ip == IPPROTO_IP);
static_assert(so_reuseaddr == SO_REUSEADDR);
static_assert(so_sndbuf == SO_SNDBUF);
static_assert(so_rcvbuf == SO_RCVBUF);
static_assert(so_type == SO_TYPE);
static_assert(so_domain == SO_DOMAIN);
static_assert(ebadf == EBADF);
static_assert(emfile == EMFILE);
static_assert(eintr == EINTR);
static_assert(emsgsize == EMSGSIZE);
static_assert(msg_trunc == MSG_TRUNC);
static_assert(msg_dontwait == MSG_DONTWAIT);
// Linux gives both names one number, so a test for eagain covers EWOULDBLOCK too.
static_assert(eagain == EAGAIN && eagain == EWOULDBLOCK);
static_assert(etimedout == ETIMEDOUT);
static_assert(einprogress == EINPROGRESS);
// On 32-bit Linux the headers may choose the numbers of the two time limits by the width of
// time_t, so the build's time setting can matter here.
static_assert(so_rcvtimeo == SO_RCVTIMEO);
static_assert(so_sndtimeo == SO_SNDTIMEO);
static_assert(ip_multicast_ttl == IP_MULTICAST_TTL);
static_assert(ip_multicast_loop == IP_MULTICAST_LOOP);
static_assert(ip_add_membership == IP_ADD_MEMBERSHIP);
static_assert(ip_drop_membership == IP_DROP_MEMBERSHIP);
// The three are 0, 1 and 2, not bits to combine: shut_rd | shut_wr is 1, which is shut_wr alone.
static_assert(shut_rd == SHUT_RD);
static_assert(shut_wr == SHUT_WR);
static_assert(shut_rdwr == SHUT_RDWR);
static_assert(ipproto_tcp == IPPROTO_TCP);
static_assert(tcp_nodelay == TCP_NODELAY);
static_assert(tcp_cork == TCP_CORK);
static_assert(tcp_keepidle == TCP_KEEPIDLE);
static_assert(tcp_keepintvl == TCP_KEEPINTVL);
static_assert(tcp_keepcnt == TCP_KEEPCNT);
static_assert(tcp_user_timeout == TCP_USER_TIMEOUT);
static_assert(tcp_fastopen == TCP_FASTOPEN);
static_assert(tcp_notsent_lowat == TCP_NOTSENT_LOWAT);
static_assert(tcp_fastopen_connect == TCP_FASTOPEN_CONNECT);
static_assert(so_error == SO_ERROR);
static_assert(so_broadcast == SO_BROADCAST);
static_assert(so_keepalive == SO_KEEPALIVE);
static_assert(so_linger == SO_LINGER);
static_assert(so_reuseport == SO_REUSEPORT);
static_assert(so_bindtodevice == SO_BINDTODEVICE);
static_assert(ip_tos == IP_TOS);
static_assert(ipv6_unicast_hops == IPV6_UNICAST_HOPS);
static_assert(ipv6_multicast_if == IPV6_MULTICAST_IF);
static_assert(ipv6_multicast_hops == IPV6_MULTICAST_HOPS);
static_assert(ipv6_multicast_loop == IPV6_MULTICAST_LOOP);
static_assert(ipv6_join_group == IPV6_JOIN_GROUP);
static_assert(ipv6_leave_group == IPV6_LEAVE_GROUP);
static_assert(ipv6_tclass == IPV6_TCLASS);
static_assert(einval == EINVAL);

// Records passed to the platform by address and length must have its size. Only the size is
// compared here; the order and types of the members must be kept equal by hand.
static_assert(sizeof(thin::linger) == sizeof(::linger));
static_assert(sizeof(thin::ipv6_mreq) == sizeof(::ipv6_mreq));

}  // namespace sockets::constants

namespace sockets::platform {

// IFNAMSIZ counts the closing null: its 16 bytes hold a name of at most 15 characters.
static_assert(interface_name_room == IFNAMSIZ);
static_assert(ai_numerichost == AI_NUMERICHOST);
static_assert(ni_namereqd == NI_NAMEREQD);
static_assert(ni_maxhost == NI_MAXHOST);
// The lookup errors have two separate numberings: the EAI_ ones of getaddrinfo are negative in
// glibc, the h_errno ones below positive. So eai_again (-3) and try_again (2) are not
// interchangeable.
static_assert(eai_noname == EAI_NONAME);
static_assert(eai_again == EAI_AGAIN);
static_assert(eai_fail == EAI_FAIL);
static_assert(eai_nodata == EAI_NODATA);
static_assert(eai_addrfamily == EAI_ADDRFAMILY);
static_assert(eai_memory == EAI_MEMORY);
static_assert(eai_system == EAI_SYSTEM);
static_assert(host_not_found == HOST_NOT_FOUND);
static_assert(try_again == TRY_AGAIN);
static_assert(no_recovery == NO_RECOVERY);
static_assert(no_data == NO_DATA);
static_assert(erange == ERANGE);

}  // namespace sockets::platform
