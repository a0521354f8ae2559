// The chip's interrupt controller: the motion engines that watch the accelerometer and the
// gyroscope samples, INT_STA and the latched INT pin. Owned by a Chip, which runs it over the
// sensing time as it passes and serializes every call under its lock.
#pragma once

#include "sim/motion_script.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::sim {

using detail::Micros;

class InterruptEngine {
  public:
    using Page = std::array<uint8_t, 0x80>;

    // Runs the engines over the sensor samples that fall in (from, to] of sensing time, with
    // the chip in `mode` and set up by `page1` (sensor configuration, INT_MSK, INT_EN, the
    // interrupt settings), the body moving as `motion` and `script` say. A source enabled in
    // INT_EN that fires sets its INT_STA bit; one routed by INT_MSK too raises the pin.
    // `lowPowerWakeUp` set: the chip is in low-power mode and its sensors other than the
    // accelerometer take that long to run again after an any-motion wakes them.
    void run(Micros from, Micros to, uint8_t mode, const Page& page1, Motion motion,
             const MotionScript& script, std::optional<Micros> lowPowerWakeUp = std::nullopt);

    // Low-power mode: whether the sensors other than the accelerometer run at sensing time `t`
    // (not after the last run's end), and when they last stopped.
    bool othersRunAt(Micros t) const;
    Micros othersStoppedAt() const { return dark_.empty() ? Micros(0) : dark_.back().first; }

    uint8_t status() const { return status_; }  // INT_STA
    void clearStatus() { status_ = 0; }         // a read of INT_STA
    void setStatus(uint8_t s) { status_ = s; }  // a test's stand-in for sources that fired
    bool pinHigh() const { return pin_; }
    // RST_INT: the pin falls and INT_STA clears. The engines keep their state, so a source
    // that is still active fires again only after it has cleared.
    void resetInterrupt();
    // A system reset: the pin low, INT_STA clear, every engine idle.
    void reset();
    // Rising edges of the pin since the last call.
    unsigned takeRisingEdges();

    // A source that fires after `n` consecutive slope points above its threshold and clears
    // after `n` below (any-motion, slow-motion, gyroscope any-motion).
    struct Streak {
        unsigned above = 0, below = 0;
        bool active = false;
        bool step(bool isAbove, unsigned n);  // true when it fires
    };
    // A level held above a threshold for a time on one axis at least (high-g, high-rate).
    struct Level {
        std::array<Micros, 3> held{};
        bool active = false;
    };

  private:
    void fire(uint8_t bit, const Page& page1);
    void runAccelerometer(Micros from, Micros to, uint8_t mode, const Page& page1, Motion motion,
                          const MotionScript& script, std::optional<Micros> lowPowerWakeUp);
    void runGyroscope(Micros from, Micros to, uint8_t mode, const Page& page1, Motion motion,
                      const MotionScript& script);
    // One accelerometer slope point in low-power mode: asleep after no-motion, woken by
    // any-motion.
    void stepLowPower(Micros t, Micros period, bool nmAbove, bool amAbove, const Page& page1,
                      Micros wakeUp);

    uint8_t status_ = 0;
    bool pin_ = false;
    unsigned edges_ = 0;

    // The settings the engines last ran with: a change restarts them.
    std::array<uint8_t, 21> setup_{};
    Streak anyMotion_, slowMotion_, gyroAnyMotion_;
    Micros quiet_{0};  // no-motion: time since a slope point was above the threshold
    bool stillFired_ = false;
    Level highG_, highRate_;

    // Low-power mode's own use of the no-motion and any-motion engines, and the spans of sensing
    // time [stopped, running again) in which the other sensors were off; the last one is open
    // (Micros::max()) while asleep.
    Micros sleepQuiet_{0};
    Streak wakeStreak_;
    std::vector<std::pair<Micros, Micros>> dark_;
};

}  // namespace orvane::sim
