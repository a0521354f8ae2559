// The driver's single source of time. Every wait and every cycle timestamp of the driver goes
// through clock(), so tests can swap in a virtual clock shared with the chip simulator and
// assert exact wait sequences without waiting. Internal: not installed, not part of the API.
#pragma once

#include <chrono>

namespace orvane::detail {

using Micros = std::chrono::microseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary epoch.
    virtual Micros now() = 0;
    // Sleep for at least `d` (resumed after signal interruption). Non-positive: no wait.
    virtual void sleepFor(Micros d) = 0;
};

// The clock the driver uses: the system's monotonic clock unless a test installed another.
Clock& clock();

// Install `c` as the driver's clock for the whole process; nullptr restores the system clock.
// Call it only while no handle is waiting or reading. `c` must outlive its installation.
void setClock(Clock* c);

inline void sleepFor(Micros d) {
    clock().sleepFor(d);
}
inline void sleepMs(int ms) {
    clock().sleepFor(std::chrono::milliseconds(ms));
}

}  // namespace orvane::detail
