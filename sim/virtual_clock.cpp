/*
 * Sleeping moves a counter forward and returns at once, while a mutex guards the log of waits.
 */
#include "sim/virtual_clock.hpp"

namespace orvane::sim {

void VirtualClock::sleepFor(Micros d) {
    if (d.count() <= 0) return;
    if (recordWaits_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        waits_.push_back(d);
    }
    // Overshoot lengthens the sleep but not the log: 100 µs asked with 20 extra logs 100 and
    // advances 120.
    now_.fetch_add(d.count() + overshoot_.load());
}

std::vector<Micros> VirtualClock::waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
}

Micros VirtualClock::totalWaited() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Micros total{0};
    for (Micros w : waits_)
        total += w;
    return total;
}

void VirtualClock::clearWaits() {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.clear();
}

}  // namespace orvane::sim
