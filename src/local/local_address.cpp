// Unix-domain addresses: their checks, their images and their platform records.
#include "sockets/local.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "local/unix_record.h"
#include "sockets/constants.h"

namespace sockets {

// Builds Unix-domain addresses from checked text, renders them as text, and turns them into the
// platform's record and back. The factories throw constraint_error for a name they refuse, and
// unix_record leans on those checks, since it copies a name without a bound of its own.
// unix_address_of passes a record's bytes through the same factories, so it can throw as they do.
unix_address unix_address::from_path(std::string_view path) {
  if (path.empty()) {
    throw constraint_error("Unix-domain path is empty");
  }
  if (path.size() > max_length) {
    throw constraint_error("Unix-domain path of " + std::to_string(path.size()) +
                           " bytes longer than " + std::to_string(max_length));
  }
  if (path.find('\0') != std::string_view::npos) {
    throw constraint_error("Unix-domain path holds a NUL byte");
  }
  return {form::path, path};
}

// Accepts an empty name and NUL bytes, since the record's size, not a terminator, ends an abstract
// name.
unix_address unix_address::from_abstract(std::string_view name) {
  if (name.size() > max_length) {
    throw constraint_error("abstract name of " + std::to_string(name.size()) +
                           " bytes longer than " + std::to_string(max_length));
  }
  return {form::abstract, name};
}

std::string image(const unix_address& address) {
  if (address.kind() != unix_address::form::abstract) {
    return std::string(address.name());
  }
  constexpr char digits[] = "0123456789abcdef";
  std::string text = "@";
  for (const char c : address.name()) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so that a literal one cannot pass for the start of an escape:
    // byte 0x0A becomes \x0a, a backslash \x5c.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += c;
    } else {
      text += "\\x";
      text += digits[byte >> 4];
      text += digits[byte & 0xF];
    }
  }
  return text;
}

namespace detail {

namespace {

constexpr std::size_t family_size = sizeof(thin::sockaddr_un::sun_family);

}  // namespace

socket_address unix_record(const unix_address& address) noexcept {
  thin::sockaddr_un record{};
  record.sun_family = static_cast<std::uint16_t>(constants::af_unix);
  const std::string_view name = address.name();
  std::size_t size = family_size;
  switch (address.kind()) {
    case unix_address::form::unnamed:
      break;
    case unix_address::form::path:
      std::memcpy(record.sun_path, name.data(), name.size());
      size += name.size() + 1;  // with its NUL
      break;
    case unix_address::form::abstract:
      // The first byte stays the NUL of the zeroed record, which marks the name as abstract; "ab"
      // gives 2 + 1 + 2 = 5 bytes with a two-byte family field.
      std::memcpy(record.sun_path + 1, name.data(), name.size());
      size += 1 + name.size();  // exactly its bytes
      break;
  }
  return {reinterpret_cast<const thin::sockaddr*>(&record), static_cast<int>(size)};
}

unix_address unix_address_of(const socket_address& record) {
  const auto size = static_cast<std::size_t>(record.size());
  if (size <= family_size) {
    return {};
  }
  thin::sockaddr_un un{};
  std::memcpy(static_cast<void*>(&un), record.data(), std::min(size, sizeof un));
  const std::size_t length = std::min(size - family_size, sizeof un.sun_path);
  if (un.sun_path[0] == '\0') {
    // length is at least 1 here, as size exceeds family_size, so the subtraction cannot wrap; a
    // lone NUL gives the empty abstract name.
    return unix_address::from_abstract(std::string_view(un.sun_path + 1, length - 1));
  }
  // A path ends at its NUL, which the platform may or may not count.
  const std::string_view bytes(un.sun_path, length);
  return unix_address::from_path(bytes.substr(0, bytes.find('\0')));
}

}  // namespace detail

}  // namespace sockets
