// The programs' port argument: a decimal 32-bit integer with an optional sign and blanks
// (spaces, tabs) around it, from the program's lowest port up; any other text is refused
// with a constraint_error whose message quotes the text as given.
#include "programs/port_argument.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "sockets/errors.h"
#include "support/support.h"

namespace {

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

// echoserve takes ports from 0 (the system chooses one), linefeeder and didovad from 1.
constexpr std::int32_t server_lowest = 0;
constexpr std::int32_t client_lowest = 1;

// The text in quotes, so that blanks show in a trace.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

TEST(port_argument, takes_a_decimal_integer_from_the_lowest_port_up) {
  const struct {
    std::string_view text;
    std::int32_t lowest;
    std::int32_t port;
  } cases[] = {
      {"0", server_lowest, 0},
      {"1", client_lowest, 1},
      {"80", client_lowest, 80},
      {"65535", client_lowest, 65535},
      // The upper bound is left to bind and connect.
      {"65536", server_lowest, 65536},
      {"70000", client_lowest, 70000},
      {"2147483647", client_lowest, int32_max},
      // Leading zeros are decimal all the same, however many digits they make.
      {"0080", client_lowest, 80},
      {"00000000000000000080", client_lowest, 80},
      // One sign before the digits.
      {"+80", client_lowest, 80},
      {"+0", server_lowest, 0},
      {"-0", server_lowest, 0},
      {"-1", -1, -1},
      {"-2147483648", int32_min, int32_min},
      // Spaces and tabs around the number.
      {" 80", client_lowest, 80},
      {"80 ", client_lowest, 80},
      {"  80  ", client_lowest, 80},
      {"\t80\t", client_lowest, 80},
      {" 80\t", client_lowest, 80},
      {" \t 80\t ", client_lowest, 80},
      {" +80 ", client_lowest, 80},
      {" 0 ", server_lowest, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.text) + " from " + std::to_string(c.lowest));
    std::int32_t port = -2;
    EXPECT_NO_THROW(port = programs::port_argument(c.text, c.lowest));
    EXPECT_EQ(port, c.port);
  }
}

TEST(port_argument, refuses_other_texts_with_a_constraint_error_that_quotes_them) {
  const struct {
    std::string_view text;
    std::int32_t lowest;
    std::string_view reason;  // the message after "port " and the quoted text
  } cases[] = {
      // Nothing, or blanks only.
      {"", client_lowest, " is not an integer"},
      {" ", client_lowest, " is not an integer"},
      {"  ", server_lowest, " is not an integer"},
      {"\t", client_lowest, " is not an integer"},
      {" \t ", client_lowest, " is not an integer"},
      // Not a decimal integer.
      {"abc", server_lowest, " is not an integer"},
      {"eighty", client_lowest, " is not an integer"},
      {"x", client_lowest, " is not an integer"},
      {"12x", server_lowest, " is not an integer"},
      {"80x", client_lowest, " is not an integer"},
      {"x80", client_lowest, " is not an integer"},
      {"1 2", server_lowest, " is not an integer"},
      {"8 0", client_lowest, " is not an integer"},
      {"8\t0", client_lowest, " is not an integer"},
      {"0x50", client_lowest, " is not an integer"},
      {"8.0", client_lowest, " is not an integer"},
      {"80.", client_lowest, " is not an integer"},
      {"1e3", client_lowest, " is not an integer"},
      // Only spaces and tabs are blanks.
      {"\n80", client_lowest, " is not an integer"},
      {"80\n", client_lowest, " is not an integer"},
      {"80\r", client_lowest, " is not an integer"},
      // Signs: at most one, right before the digits.
      {"+", client_lowest, " is not an integer"},
      {"-", client_lowest, " is not an integer"},
      {"++80", client_lowest, " is not an integer"},
      {"--80", client_lowest, " is not an integer"},
      {"+-80", client_lowest, " is not an integer"},
      {"-+80", client_lowest, " is not an integer"},
      {"+ 80", client_lowest, " is not an integer"},
      {"- 80", client_lowest, " is not an integer"},
      {"80+", client_lowest, " is not an integer"},
      {"80-", client_lowest, " is not an integer"},
      // Beyond 32 bits, whatever the lowest port.
      {"2147483648", client_lowest, " is out of range"},
      {"+2147483648", client_lowest, " is out of range"},
      {"-2147483649", int32_min, " is out of range"},
      {"4294967297", client_lowest, " is out of range"},
      {"99999999999", server_lowest, " is out of range"},
      {" 99999999999 ", client_lowest, " is out of range"},
      {"-99999999999", server_lowest, " is out of range"},
      // Below the lowest port.
      {"-1", server_lowest, " is below 0"},
      {"-2147483648", server_lowest, " is below 0"},
      {"0", client_lowest, " is below 1"},
      {"-0", client_lowest, " is below 1"},
      {"+0", client_lowest, " is below 1"},
      {" 0 ", client_lowest, " is below 1"},
      {"-1", client_lowest, " is below 1"},
      {"-80", client_lowest, " is below 1"},
      {"79", 80, " is below 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.text) + " from " + std::to_string(c.lowest));
    EXPECT_EQ(support::message_of<sockets::constraint_error>(
                  [&] { (void)programs::port_argument(c.text, c.lowest); }),
              "port " + quoted(c.text) + std::string(c.reason));
  }
}

}  // namespace
