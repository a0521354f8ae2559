// A virtual clock for the driver and the chip simulator: sleeping advances time at once, so
// slow sequences run in microseconds and their exact waits can be asserted.
#pragma once

#include "src/clock.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace orvane::sim {

using detail::Micros;

class VirtualClock final : public detail::Clock {
  public:
    Micros now() override { return Micros(now_.load()); }

    // Advances virtual time by `d` (plus any overshoot) and records the wait asked for.
    void sleepFor(Micros d) override;

    // Moves time forward without recording a wait (time passing outside the driver).
    void advance(Micros d) { now_.fetch_add(d.count()); }

    // Every sleep lasts this much longer than asked, as a real scheduler's wake-up does.
    void setOvershoot(Micros extra) { overshoot_.store(extra.count()); }

    // Whether waits are recorded (on by default; long runs turn it off).
    void setRecordWaits(bool on) { recordWaits_.store(on); }

    // Every wait since construction or the last clearWaits(), in order.
    std::vector<Micros> waits() const;
    // Sum of the recorded waits.
    Micros totalWaited() const;
    void clearWaits();

  private:
    std::atomic<Micros::rep> now_{0};
    std::atomic<Micros::rep> overshoot_{0};
    std::atomic<bool> recordWaits_{true};
    mutable std::mutex mutex_;
    std::vector<Micros> waits_;
};

// For a chip that runs in real time (served to other processes, measured by benchmarks, or on
// real serial and i2c-dev system calls).
using detail::SystemClock;

// Installs a clock as the driver's clock for its lifetime (tests and tools).
class ScopedDriverClock {
  public:
    explicit ScopedDriverClock(detail::Clock& c) { detail::setClock(&c); }
    ~ScopedDriverClock() { detail::setClock(nullptr); }
    ScopedDriverClock(const ScopedDriverClock&) = delete;
    ScopedDriverClock& operator=(const ScopedDriverClock&) = delete;
};

}  // namespace orvane::sim
