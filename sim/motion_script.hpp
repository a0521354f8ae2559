// Scripted motion events on top of the simulated body's motion, so that tests and users of the
// simulator can make the chip's interrupt sources fire: a shake, a rest, a drop and a spin.
#pragma once

#include "src/clock.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::sim {

using detail::Micros;

enum class Motion : uint8_t;  // the body's own motion (sim/chip.hpp)

// What a scripted event does to the body. Axes are the sensor's own (before any axis remap).
enum class ScriptedMotion : uint8_t {
    // Shaken along and about its X axis, in whole 200 ms periods (the duration is rounded up):
    // the linear acceleration along X and the angular rate about X each follow a triangle wave
    // (0, peak, 0, -peak, 0) of peak 20 m/s² and 250 dps. Between two instants less than a
    // quarter period apart on one ramp they change by exactly 400 m/s³ and 5000 dps/s times the
    // time between them. The roll swings between 0 and 12.5 degrees. Default 1 s.
    Shake,
    // Perfectly still: the body's own motion (turning, rocking, vibration) stops, holding its
    // orientation, and resumes where it stopped. Other events still act. Default 10 s.
    Rest,
    // Falls freely for the duration (the accelerometer reads 0 on every axis), then hits the
    // ground: 10 g along the upward direction for 50 ms after it. Default fall 300 ms.
    Drop,
    // Spins about the vertical at 1200 dps for the duration (a step in, a step out); the heading
    // keeps the turn. Default 1 s.
    Spin,
};

// "shake", "rest", "drop", "spin".
const char* scriptedMotionName(ScriptedMotion kind);
Micros defaultDuration(ScriptedMotion kind);

// Times count the chip's sensing time, as the rest of the motion model does: the body holds
// still while the chip is not sensing (configuration mode, suspend, boot), so an event at 2 s
// happens after 2 s of sensing, whenever a client started the chip.
struct ScriptedEvent {
    ScriptedMotion kind = ScriptedMotion::Shake;
    Micros start{0};
    Micros duration{0};  // positive
};

// Events may overlap; their effects add up.
struct MotionScript {
    std::vector<ScriptedEvent> events;

    // Parses a comma-separated list of EVENT@START[:DURATION], EVENT one of shake, rest, drop,
    // spin, times as a non-negative number with the unit s or ms (e.g. "shake@2s,rest@4s:6s,
    // drop@12s,spin@15500ms:1.5s"); a missing duration is the event's default. Throws
    // std::invalid_argument naming the item at fault, e.g. "bad duration in 'rest@4s:0s': give
    // a positive time such as 6s or 500ms".
    static MotionScript parse(const std::string& text);
};

// The body's acceleration as the accelerometer senses it (gravity plus linear acceleration,
// m/s²) and its angular rate (degrees per second), in the sensor's axes, after `sensingTime`
// with `motion` as its own motion and `script` on top. The outputs (motionSample) derive from
// the same body.
struct Kinematics {
    std::array<double, 3> acc{};
    std::array<double, 3> rate{};
};
Kinematics kinematicsAt(Micros sensingTime, Motion motion, const MotionScript& script);

}  // namespace orvane::sim
