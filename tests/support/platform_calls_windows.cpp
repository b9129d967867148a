// The fault-injection layer's Windows form: none (see platform_calls.h). Every recorder and
// fault raises no_fault_injection when it is made, so that a case that arms one without
// skipping first fails by saying why; what is never made does nothing.
#include "support/platform_calls.h"

namespace support {

platform_calls::platform_calls() { throw no_fault_injection(); }
platform_calls::~platform_calls() = default;
std::vector<platform_call> platform_calls::calls() const { return {}; }
std::size_t platform_calls::count(std::string_view) const { return 0; }
std::size_t platform_calls::count_on(int) const { return 0; }
std::size_t platform_calls::total() const { return 0; }
void platform_calls::clear() {}

failing_call::failing_call(std::string_view, int, int) { throw no_fault_injection(); }
failing_call::~failing_call() = default;

transfer_fault::transfer_fault(on call, std::size_t, int, int) : call_(call) {
  throw no_fault_injection();
}
transfer_fault::~transfer_fault() = default;
std::vector<transfer_call> transfer_fault::calls() const { return {}; }

stranger_connects_first::stranger_connects_first() { throw no_fault_injection(); }
stranger_connects_first::~stranger_connects_first() = default;
int stranger_connects_first::fd() const { return -1; }
int stranger_connects_first::result() const { return -1; }

polls_do_not_wait::polls_do_not_wait() { throw no_fault_injection(); }
polls_do_not_wait::~polls_do_not_wait() = default;

polls_start_late::polls_start_late(std::chrono::milliseconds) { throw no_fault_injection(); }
polls_start_late::~polls_start_late() = default;

after_bind::after_bind(void (*)(void*), void*) { throw no_fault_injection(); }
after_bind::~after_bind() = default;

lookup_watch::lookup_watch() { throw no_fault_injection(); }
int lookup_watch::made() const { return 0; }
int lookup_watch::most_at_once() const { return 0; }

}  // namespace support
