// The driver's single source of time. Every wait and every cycle timestamp of the driver goes
// through clock(), so tests can swap in a virtual clock shared with the chip simulator and
// assert exact wait sequences without waiting. Internal: not installed, not part of the API.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvane::detail {

using Micros = std::chrono::microseconds;

// Cuts a sleep short: once raised, a sleep that takes it returns at once, and one already in
// progress wakes. Raising before the sleep starts is never lost.
class Interrupt {
  public:
    void raise() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = false;
    }
    bool raised() {
        std::lock_guard<std::mutex> lock(mutex_);
        return raised_;
    }

  private:
    friend class SystemClock;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary epoch.
    virtual Micros now() = 0;
    // The same in nanoseconds, for timestamps (a clock without finer resolution scales now()).
    virtual int64_t nowNs() { return static_cast<int64_t>(now().count()) * 1000; }
    // Sleep for at least `d` (resumed after signal interruption). Non-positive: no wait.
    virtual void sleepFor(Micros d) = 0;
    // Sleep until now() reaches `due` (resumed after signal interruption); a time already past
    // means no wait. A clock whose time only moves when slept on sleeps for the difference.
    virtual void sleepUntil(Micros due) { sleepFor(due - now()); }
    // The same, returning early once `interrupt` is raised. A clock whose time only moves when
    // slept on never blocks, so it needs no waking: it sleeps unless already interrupted.
    virtual void sleepUntil(Micros due, Interrupt& interrupt) {
        if (!interrupt.raised()) sleepUntil(due);
    }
};

// The system's monotonic clock: the driver's unless a test installs another, and the clock of a
// simulated chip that runs in real time.
class SystemClock final : public Clock {
  public:
    Micros now() override {
        return std::chrono::duration_cast<Micros>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    int64_t nowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // libstdc++ restarts nanosleep after EINTR for the remaining time.
    void sleepFor(Micros d) override {
        if (d.count() > 0) std::this_thread::sleep_for(d);
    }
    // An absolute wake-up time: a thread held up between reading the clock and going to sleep
    // still wakes when due, instead of a whole remaining period later.
    void sleepUntil(Micros due) override;
    void sleepUntil(Micros due, Interrupt& interrupt) override;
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
