#include "clock.hpp"

#include <atomic>
#include <thread>

namespace orvane::detail {
namespace {

class SystemClock final : public Clock {
  public:
    Micros now() override {
        return std::chrono::duration_cast<Micros>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    // libstdc++ restarts nanosleep after EINTR for the remaining time.
    void sleepFor(Micros d) override {
        if (d.count() > 0) std::this_thread::sleep_for(d);
    }
};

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
