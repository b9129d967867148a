// Unix-domain addresses: their checks, images and platform records.
#include "sockets/local.h"

#include <cstddef>
#include <cstring>

#include "sockets/constants.h"
#include "local_record.h"

namespace sockets {

namespace {

// Makes Unix-domain addresses under length and content rules, prints them, and converts them to
// and from a sockaddr_un with its byte count. On reading, a count no larger than the family field
// means unnamed, a leading NUL means abstract, and other bytes are a path. make_unix_record needs
// names already held to max_length; read_unix_record lets the factories' constraint_error reach
// its caller.
constexpr std::size_t family_size = sizeof(thin::sockaddr_un::sun_family);

}  // namespace

unix_address unix_address::from_path(std::string_view path) {
  if (path.empty()) {
    throw constraint_error("a Unix-domain path is not empty");
  }
  if (path.size() > max_length) {
    throw constraint_error("Unix-domain path of " + std::to_string(path.size()) +
                           " bytes longer than " + std::to_string(max_length));
  }
  // A NUL inside would cut the path short when it is read back, giving a different address.
  if (path.find('\0') != std::string_view::npos) {
    throw constraint_error("Unix-domain path holds a NUL byte");
  }
  return {form::path, path};
}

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
    // Unsigned first: where char is signed, 0xE9 would be negative and its shift would index
    // outside digits; here it gives e9.
    const auto byte = static_cast<unsigned char>(c);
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

detail::unix_record detail::make_unix_record(const unix_address& address) noexcept {
  unix_record made;
  made.record.sun_family = static_cast<std::uint16_t>(constants::af_unix);
  const std::string_view name = address.name();
  switch (address.kind()) {
    case unix_address::form::unnamed:
      made.size = static_cast<int>(family_size);
      break;
    case unix_address::form::path:
      // The terminator is the zero already in the value-initialised record, so "/a" takes 2 + 2 +
      // 1 = 5 bytes with a two-byte family field.
      std::memcpy(made.record.sun_path, name.data(), name.size());
      made.size = static_cast<int>(family_size + name.size() + 1);  // with its NUL
      break;
    case unix_address::form::abstract:
      std::memcpy(made.record.sun_path + 1, name.data(), name.size());
      made.size = static_cast<int>(family_size + 1 + name.size());  // exactly its bytes
      break;
  }
  return made;
}

unix_address detail::read_unix_record(const thin::sockaddr_un& record, int size) {
  const std::size_t room = sizeof record.sun_path;
  // Compared as int, so that a negative size also yields the unnamed address instead of a huge
  // count once converted to size_t.
  if (size <= static_cast<int>(family_size)) {
    return {};
  }
  std::size_t length = static_cast<std::size_t>(size) - family_size;
  // A size beyond the record is cut to sun_path, so that no byte past it is read.
  if (length > room) {
    length = room;
  }
  if (record.sun_path[0] == '\0') {
    return unix_address::from_abstract(std::string_view(record.sun_path + 1, length - 1));
  }
  // A path ends at its NUL, which the platform may or may not count.
  const std::string_view bytes(record.sun_path, length);
  return unix_address::from_path(bytes.substr(0, bytes.find('\0')));
}

}  // namespace sockets
