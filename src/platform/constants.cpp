// Checks that the constants agree with the system headers they mirror.
#include "sockets/constants.h"

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>

namespace sockets::constants {

static_assert(af_inet == AF_INET);
static_assert(af_inet6 == AF_INET6);
static_assert(ipproto_ipv6 == IPPROTO_IPV6);
static_assert(ipv6_v6only == IPV6_V6ONLY);
static_assert(sock_stream == SOCK_STREAM);
static_assert(sock_dgram == SOCK_DGRAM);
static_assert(sock_nonblock == SOCK_NONBLOCK);
static_assert(af_unix == AF_UNIX);
static_assert(sock_seqpacket == SOCK_SEQPACKET);
static_assert(so_peercred == SO_PEERCRED);
static_assert(msg_ctrunc == MSG_CTRUNC);
static_assert(econnrefused == ECONNREFUSED);
static_assert(eaddrinuse == EADDRINUSE);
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
static_assert(eagain == EAGAIN && eagain == EWOULDBLOCK);
static_assert(etimedout == ETIMEDOUT);
static_assert(einprogress == EINPROGRESS);
static_assert(so_rcvtimeo == SO_RCVTIMEO);
static_assert(so_sndtimeo == SO_SNDTIMEO);
static_assert(ip_multicast_ttl == IP_MULTICAST_TTL);
static_assert(ip_multicast_loop == IP_MULTICAST_LOOP);
static_assert(ip_add_membership == IP_ADD_MEMBERSHIP);
static_assert(ip_drop_membership == IP_DROP_MEMBERSHIP);
static_assert(shut_rd == SHUT_RD);
static_assert(shut_wr == SHUT_WR);
static_assert(shut_rdwr == SHUT_RDWR);

}  // namespace sockets::constants
