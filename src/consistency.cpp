// The checks of a data burst. A check that drops frames a real chip produces is worse than none.
#include "consistency.hpp"

#include "motion_events.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orvane::detail {
namespace {

// Offsets in the output burst (registers 0x08..0x34).
constexpr size_t kAccAt = 0, kMagAt = 6, kGyrAt = 12, kEulAt = 18, kQuaAt = 24, kLiaAt = 32,
                 kGrvAt = 38;

// Register scales at UNIT_SEL 0x00.
constexpr double kAccLsb = 100.0;     // per m/s²
constexpr double kAngleLsb = 16.0;    // per degree
constexpr double kQuatLsb = 16384.0;  // per unit
constexpr double kGravity = 9.80665;  // m/s²
constexpr double kPi = 3.14159265358979323846;

// Every bound below is the chip's rounding widened many times. The relations the datasheet
// states outright (the quaternion's norm, gravity's magnitude, the ranges, the outputs a mode
// does not produce) decide alone. Two depend on what our notes leave open, the Euler angles'
// convention and the moment each register is sampled at: a frame that fails only those is
// doubtful, and delivered when a second read gives it byte for byte (see readout.cpp), so a chip
// that differs costs a read, not its frames.

// The accelerometer's widest range is 16 g; 1 g more leaves room for its offsets. Linear
// acceleration cannot exceed it either.
constexpr double kAccLimit = 17.0 * kGravity * kAccLsb;  // LSB
// The gyroscope's widest range, 2000 °/s, nearly fills the register: beyond it lie only the
// values a flipped sign bit gives a slow rotation. The magnetometer's ranges (±1300 µT, ±2500 µT
// along Z) and its offsets fill all of it.
constexpr double kGyroLimit = 2000.0 * kAngleLsb;  // LSB

// |q| = 1 holds exactly up to rounding: four components, each off by at most half an LSB, move
// the norm by at most 1 LSB. Allowed: 16 LSB (0.1 %).
constexpr double kQuatNormTolerance = 16.0;  // LSB
// The Euler angles and the quaternion describe one orientation; rounding the angles to 1/16°
// turns it by at most 0.1° in all. Allowed: 0.5° between the two rotations. UNCONFIRMED: the
// convention (heading about Z, then pitch about Y, then roll about X, pitch counted as in the
// Windows orientation) is the simulator's model; the datasheet does not state how the chip's
// angles follow from its quaternion. Doubtful.
constexpr double kEulerToleranceDeg = 0.5;
// Gravity has the magnitude of g: rounding allows 0.01 m/s²; allowed 1 m/s², as the datasheet
// does not say how exactly the chip's fusion scales its gravity vector.
constexpr double kGravityTolerance = 1.0 * kAccLsb;  // LSB
// Acceleration = linear acceleration + gravity, per axis, up to rounding (0.015 m/s²): the
// fusion splits the sample it was given. Allowed: 1 m/s², in case the registers show samples a
// moment apart while the body shakes. Doubtful.
constexpr double kSumTolerance = 1.0 * kAccLsb;  // LSB

enum : unsigned { kAcc = 1, kMag = 2, kGyr = 4 };

unsigned sensorsOf(OpMode mode) {
    switch (mode) {
        case OpMode::Config: return 0;
        case OpMode::AccOnly: return kAcc;
        case OpMode::MagOnly: return kMag;
        case OpMode::GyroOnly: return kGyr;
        case OpMode::AccMag: return kAcc | kMag;
        case OpMode::AccGyro: return kAcc | kGyr;
        case OpMode::MagGyro: return kMag | kGyr;
        case OpMode::AMG: return kAcc | kMag | kGyr;
        case OpMode::IMUPlus: return kAcc | kGyr;
        case OpMode::Compass:
        case OpMode::M4G: return kAcc | kMag;
        case OpMode::NDOF_FMC_Off:
        case OpMode::NDOF: return kAcc | kMag | kGyr;
    }
    return 0;
}

double word(const uint8_t* b, size_t at) {
    return static_cast<int16_t>(static_cast<uint16_t>(b[at] | b[at + 1] << 8));
}

bool zeros(const uint8_t* b, size_t from, size_t to) {
    return zeroBytes(b + from, to - from);
}

bool withinRange(const uint8_t* b, size_t at, double limit) {
    for (size_t i = 0; i < 3; ++i)
        if (std::fabs(word(b, at + 2 * i)) > limit) return false;
    return true;
}

double norm3(const uint8_t* b, size_t at) {
    return std::sqrt(word(b, at) * word(b, at) + word(b, at + 2) * word(b, at + 2) +
                     word(b, at + 4) * word(b, at + 4));
}

// The rotation of the Euler angles (heading, roll, pitch in degrees) as a unit quaternion.
void eulerQuaternion(double heading, double roll, double pitch, double (&q)[4]) {
    const double r = roll * kPi / 360.0, p = pitch * kPi / 360.0, y = heading * kPi / 360.0;
    const double cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p),
                 cy = std::cos(y), sy = std::sin(y);
    q[0] = cr * cp * cy + sr * sp * sy;
    q[1] = sr * cp * cy - cr * sp * sy;
    q[2] = cr * sp * cy + sr * cp * sy;
    q[3] = cr * cp * sy - sr * sp * cy;
}

Verdict fusionVerdict(const uint8_t* b) {
    const double q[4] = {word(b, kQuaAt), word(b, kQuaAt + 2), word(b, kQuaAt + 4),
                         word(b, kQuaAt + 6)};
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (std::fabs(norm - kQuatLsb) > kQuatNormTolerance) return Verdict::Contradicts;
    if (std::fabs(norm3(b, kGrvAt) - kGravity * kAccLsb) > kGravityTolerance) {
        return Verdict::Contradicts;
    }
    if (!withinRange(b, kLiaAt, kAccLimit)) return Verdict::Contradicts;

    double e[4];
    eulerQuaternion(word(b, kEulAt) / kAngleLsb, word(b, kEulAt + 2) / kAngleLsb,
                    word(b, kEulAt + 4) / kAngleLsb, e);
    // The angle between two rotations is 2·acos(|q1·q2|), whichever sign each quaternion has.
    const double dot = std::fabs(e[0] * q[0] + e[1] * q[1] + e[2] * q[2] + e[3] * q[3]) / norm;
    const double betweenDeg = 2.0 * std::acos(std::fmin(dot, 1.0)) * 180.0 / kPi;
    if (betweenDeg > kEulerToleranceDeg) return Verdict::Doubtful;
    for (size_t i = 0; i < 3; ++i) {
        const double sum = word(b, kLiaAt + 2 * i) + word(b, kGrvAt + 2 * i);
        if (std::fabs(word(b, kAccAt + 2 * i) - sum) > kSumTolerance) return Verdict::Doubtful;
    }
    return Verdict::Holds;
}

}  // namespace

Verdict burstVerdict(const uint8_t* b, size_t len, OpMode mode) {
    // What the mode does not produce was zeroed when the chip entered configuration mode, which
    // every mode change passes through, and nothing updates it since.
    const unsigned sensors = sensorsOf(mode);
    const bool unproducedZero = ((sensors & kAcc) || zeros(b, kAccAt, kAccAt + 6)) &&
                                ((sensors & kMag) || zeros(b, kMagAt, kMagAt + 6)) &&
                                ((sensors & kGyr) || zeros(b, kGyrAt, kGyrAt + 6));
    if (!unproducedZero) return Verdict::Contradicts;
    if (!withinRange(b, kAccAt, kAccLimit) || !withinRange(b, kGyrAt, kGyroLimit)) {
        return Verdict::Contradicts;
    }
    if (len < kOutputBurstBytes) return Verdict::Holds;
    if (!fusionMode(mode)) {
        return zeros(b, kEulAt, kTemperatureAt) ? Verdict::Holds : Verdict::Contradicts;
    }
    return fusionVerdict(b);
}

bool zeroBytes(const uint8_t* b, size_t len) {
    return std::all_of(b, b + len, [](uint8_t v) { return v == 0; });
}

// The chip's temperature follows its body's, a few degrees per minute at most; 1 °C per LSB.
bool temperatureFollows(int8_t temperature, std::optional<int8_t> previous) {
    constexpr int kStepLimit = 3;  // °C
    return !previous || std::abs(temperature - *previous) <= kStepLimit;
}

}  // namespace orvane::detail
