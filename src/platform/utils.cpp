// Failure reports for platform calls.
#include "sockets/utils.h"

#include <bit>
#include <string>

#include "sockets/errors.h"
#include "sockets/thin.h"
#include "platform/error_numbers.h"

namespace sockets::utils {

static_assert(std::endian::native == std::endian::little,
              "port_to_network swaps bytes unconditionally");

void raise_with_message(std::string_view message, bool with_errno) {
  // Read before any text is built, since an allocation on the way could change errno.
  const int number = thin::errno_();
  if (!with_errno) {
    throw socket_error(message);
  }
  raise_with_error_number(message, number);
}

void raise_with_error_number(std::string_view message, int number) {
  std::string text(message);
  text += " (errno is";
  const int reported = platform::reported_number(number);
  // Only a non-negative number gets the space: 11 ends the text with "(errno is 11)", -1 with
  // "(errno is-1)".
  if (reported >= 0) {
    text += ' ';
  }
  text += std::to_string(reported);
  text += ')';
  // The exception carries number as passed in; only the text shows the value reported_number gave.
  throw socket_error(text, number);
}

}  // namespace sockets::utils
