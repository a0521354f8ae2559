// A driver clock over a virtual clock that runs a test's hook on the sleeping thread before each
// wait: a test can hold a sequence inside one of its waits and act from another thread meanwhile.
#pragma once

#include "sim/virtual_clock.hpp"

#include <functional>
#include <utility>

namespace orvane::test {

class HookedClock final : public detail::Clock {
  public:
    // Installs itself as the driver's clock over `time` (the chip's) for its lifetime.
    explicit HookedClock(sim::VirtualClock& time) : time_(time) { detail::setClock(this); }
    ~HookedClock() override { detail::setClock(&time_); }
    HookedClock(const HookedClock&) = delete;
    HookedClock& operator=(const HookedClock&) = delete;

    detail::Micros now() override { return time_.now(); }
    void sleepFor(detail::Micros d) override {
        if (hook_) hook_(d);
        time_.sleepFor(d);
    }

    // `hook(wait)` runs before every wait; set it while no thread of the driver sleeps.
    void setHook(std::function<void(detail::Micros)> hook) { hook_ = std::move(hook); }

  private:
    sim::VirtualClock& time_;
    std::function<void(detail::Micros)> hook_;
};

}  // namespace orvane::test
