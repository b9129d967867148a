// The platform record of a Unix-domain address, made from a unix_address and read back into
// one.
#pragma once

#include "sockets/local.h"
#include "sockets/thin.h"

namespace sockets::detail {

// The record of address and its length as bind and connect take it: the family field alone
// for the unnamed address, the path with its NUL, or a NUL and the abstract name's bytes.
struct unix_record {
  thin::sockaddr_un record{};
  int size = 0;
};
[[nodiscard]] unix_record make_unix_record(const unix_address& address) noexcept;

// The address of the first size bytes of record, as the platform filled them.
[[nodiscard]] unix_address read_unix_record(const thin::sockaddr_un& record, int size);

}  // namespace sockets::detail
