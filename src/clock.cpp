#include "clock.hpp"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace orvane::detail {
namespace {

SystemClock systemClock;
std::atomic<Clock*> installed{nullptr};

}  // namespace

// steady_clock is CLOCK_MONOTONIC on Linux, so both read the same time line. A due time
// already past returns at once without a separate clock read.
void SystemClock::sleepUntil(Micros due) {
    const timespec at{static_cast<time_t>(due.count() / 1000000),
                      static_cast<long>(due.count() % 1000000) * 1000};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// steady_clock's condition-variable waits are absolute waits on CLOCK_MONOTONIC as well.
void SystemClock::sleepUntil(Micros due, Interrupt& interrupt) {
    const std::chrono::steady_clock::time_point at(due);
    std::unique_lock<std::mutex> lock(interrupt.mutex_);
    interrupt.cv_.wait_until(lock, at, [&] { return interrupt.raised_; });
}

Clock& clock() {
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : systemClock;
}

void setClock(Clock* c) {
    installed.store(c, std::memory_order_release);
}

}  // namespace orvane::detail
