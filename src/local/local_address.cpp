// Unix-domain addresses: their checks and images.
#include "sockets/local.h"

#include <string>

namespace sockets {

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

}  // namespace sockets
