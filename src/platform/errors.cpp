// Error messages and the escaped-error report.
#include "sockets/errors.h"

#include <iostream>
#include <new>
#include <system_error>

#include "platform/error_numbers.h"

namespace sockets {
namespace {

std::string cut(std::string_view message) {
  return std::string(message.substr(0, error::max_message_length));
}

std::string location_text(std::string_view file, unsigned line) {
  if (const auto slash = file.find_last_of('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return std::string(file) + ":" + std::to_string(line);
}

std::string report(std::string_view image, std::string_view message) {
  std::string text = "\nraised ";
  text += image;
  if (!message.empty()) {
    text += " : ";
    text += message;
  }
  text += '\n';
  return text;
}

}  // namespace

error::error(std::string_view message) : std::runtime_error(cut(message)) {}

// The undefined-behaviour sanitizer checks the dynamic type of an object whose member a
// constructor sets, and finds that type by probing the memory through a pipe: in a process
// out of descriptors (an "errno is 24" on its way) the probe fails and reports a false
// "invalid vptr". The constructors that store the error number skip that one check.
__attribute__((no_sanitize("vptr")))
error::error(std::string_view message, int error_number)
    : std::runtime_error(cut(message)), error_number_(error_number) {}

error::error(const char* file, unsigned line)
    : std::runtime_error(cut(location_text(file, line))) {}

__attribute__((no_sanitize("vptr")))
error::error(const char* file, unsigned line, int error_number)
    : std::runtime_error(cut(location_text(file, line))), error_number_(error_number) {}

std::error_code error::code() const noexcept {
  return error_number_ == 0 ? std::error_code() : platform::error_code_of(error_number_);
}

std::string escaped_error_report(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const error& e) {
    return report(e.image(), e.what());
  } catch (const std::bad_alloc& e) {
    return report("STORAGE_ERROR", e.what());
  } catch (const std::system_error& e) {
    return report("SYSTEM_ERROR", cut(e.what()));
  } catch (const std::exception& e) {
    return report("PROGRAM_ERROR", cut(e.what()));
  } catch (...) {
    return report("PROGRAM_ERROR", {});
  }
}

int run_main(const std::function<void()>& body) {
  try {
    body();
    return 0;
  } catch (...) {
    std::cout.flush();
    std::cerr << escaped_error_report(std::current_exception()) << std::flush;
    return 1;
  }
}

}  // namespace sockets
