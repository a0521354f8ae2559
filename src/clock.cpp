#include "clock.hpp"

#include <atomic>

namespace orvane::detail {
namespace {

SystemClock systemClock;
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& clock() {
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : systemClock;
}

void setClock(Clock* c) {
    installed.store(c, std::memory_order_release);
}

}  // namespace orvane::detail
