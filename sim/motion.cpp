// The motion model behind the simulated outputs. Every output of one sample derives from the
// same orientation, so a test can check a burst against the sample it must have come from. The
// body moves in physical units; the chip presents it in the units and axes it is set to.
#include "sim/chip.hpp"

#include <algorithm>
#include <cmath>

namespace orvane::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kGravity = 9.80665;                   // m/s²
constexpr double kEarthField[3] = {20.0, 0.0, -40.0};  // µT, world frame (z up)

using Matrix = std::array<std::array<double, 3>, 3>;

// The body at one moment, in physical units and in its own (unremapped) axes.
struct Body {
    double roll = 0, pitch = 0, yaw = 0;  // degrees, yaw in [0, 360)
    Matrix toWorld{};                     // body to world: Rz(yaw) Ry(pitch) Rx(roll)
    double rate[3] = {};                  // angular rate, degrees per second
    double gravity[3] = {};               // m/s²
    double field[3] = {};                 // µT
    double linear[3] = {};                // m/s²
    double temperature = 25.0;            // °C
};

// Scripted events, their shapes as ScriptedMotion describes them.
constexpr double kShakePeriod = 0.2;       // s
constexpr double kShakeAcceleration = 20;  // m/s², peak
constexpr double kShakeRate = 250;         // dps, peak
constexpr double kImpactTime = 0.05;       // s
constexpr double kImpact = 10;             // g
constexpr double kSpinRate = 1200;         // dps

double seconds(Micros t) {
    return static_cast<double>(t.count()) / 1e6;
}

// A triangle wave of peak 1 and period 1 (0, 1, 0, -1, 0 at phases 0, 1/4, 1/2, 3/4, 1), and its
// integral from phase 0.
double triangle(double phase) {
    if (phase < 0.25) return 4 * phase;
    if (phase < 0.75) return 2 - 4 * phase;
    return 4 * phase - 4;
}
double triangleIntegral(double phase) {
    if (phase < 0.25) return 2 * phase * phase;
    if (phase < 0.75) return 2 * phase - 2 * phase * phase - 0.25;
    return 2 * (1 - phase) * (1 - phase);
}

// The scripted events' share of the motion at `t` seconds.
struct Scripted {
    double rested = 0;  // time spent resting before t
    bool resting = false;
    double roll = 0, rollRate = 0;  // degrees, dps
    double yaw = 0, yawRate = 0;    // degrees, dps
    double shakeX = 0;              // linear acceleration, m/s²
    bool falling = false, landing = false;
};

Scripted scriptedAt(double t, const MotionScript& script) {
    Scripted s;
    for (const ScriptedEvent& e : script.events) {
        const double start = seconds(e.start), length = seconds(e.duration);
        const double into = t - start;
        if (into < 0) continue;
        switch (e.kind) {
            case ScriptedMotion::Rest:
                s.rested += std::min(into, length);
                s.resting = s.resting || into < length;
                break;
            case ScriptedMotion::Spin:
                s.yaw += kSpinRate * std::min(into, length);
                if (into < length) s.yawRate += kSpinRate;
                break;
            case ScriptedMotion::Drop:
                s.falling = s.falling || into < length;
                s.landing = s.landing || (into >= length && into < length + kImpactTime);
                break;
            case ScriptedMotion::Shake: {
                if (into >= std::ceil(length / kShakePeriod - 1e-9) * kShakePeriod) break;
                const double phase = std::fmod(into, kShakePeriod) / kShakePeriod;
                s.roll += kShakeRate * kShakePeriod * triangleIntegral(phase);
                s.rollRate += kShakeRate * triangle(phase);
                s.shakeX += kShakeAcceleration * triangle(phase);
                break;
            }
        }
    }
    return s;
}

Body bodyAt(double seconds, Motion motion, const MotionScript& script) {
    const Scripted scripted = scriptedAt(seconds, script);
    // At rest the body stays as it was at the start: level, facing north, no vibration. A
    // scripted rest holds it where it is.
    const bool moving = motion == Motion::Turning && !scripted.resting;
    const double t = motion == Motion::Turning ? seconds - scripted.rested : 0.0;
    Body b;

    // A slow turn (10 °/s) while rocking gently in roll and pitch.
    b.yaw = std::fmod(10.0 * t + scripted.yaw, 360.0);
    b.roll = 5.0 * std::sin(2 * kPi * 0.1 * t) + scripted.roll;
    b.pitch = 3.0 * std::sin(2 * kPi * 0.07 * t);
    const double dYaw = (moving ? 10.0 : 0.0) + scripted.yawRate;
    const double dRoll =
        (moving ? 5.0 * 2 * kPi * 0.1 * std::cos(2 * kPi * 0.1 * t) : 0.0) + scripted.rollRate;
    const double dPitch = moving ? 3.0 * 2 * kPi * 0.07 * std::cos(2 * kPi * 0.07 * t) : 0.0;

    const double cr = std::cos(b.roll * kDeg), sr = std::sin(b.roll * kDeg);
    const double cp = std::cos(b.pitch * kDeg), sp = std::sin(b.pitch * kDeg);
    const double cy = std::cos(b.yaw * kDeg), sy = std::sin(b.yaw * kDeg);
    b.toWorld = {{
        {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr},
        {sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr},
        {-sp, cp * sr, cp * cr},
    }};

    // Body angular rate from the Euler angle rates.
    b.rate[0] = dRoll - dYaw * sp;
    b.rate[1] = dPitch * cr + dYaw * cp * sr;
    b.rate[2] = -dPitch * sr + dYaw * cp * cr;

    // World vectors seen from the body: v_body = R^T v_world.
    for (int i = 0; i < 3; ++i) {
        b.gravity[i] = b.toWorld[2][i] * kGravity;
        b.field[i] = b.toWorld[0][i] * kEarthField[0] + b.toWorld[1][i] * kEarthField[1] +
                     b.toWorld[2][i] * kEarthField[2];
    }

    // A small vibration on top of gravity.
    const double vibration = moving ? 1.0 : 0.0;
    b.linear[0] = vibration * 0.20 * std::sin(2 * kPi * 1.3 * t) + scripted.shakeX;
    b.linear[1] = vibration * 0.10 * std::cos(2 * kPi * 0.9 * t);
    b.linear[2] = vibration * 0.05 * std::sin(2 * kPi * 2.1 * t);
    // Free fall cancels gravity; the impact pushes up at kImpact g in all.
    if (scripted.falling || scripted.landing) {
        for (int i = 0; i < 3; ++i)
            b.linear[i] = (scripted.falling ? -1.0 : kImpact - 1.0) * b.gravity[i];
    }
    return b;
}

int16_t toRegister(double value, double lsbPerUnit) {
    return static_cast<int16_t>(std::lround(value * lsbPerUnit));
}

// The remapped axes as rows of a signed permutation: remapped = M · body.
Matrix remapMatrix(uint8_t axisMap, uint8_t axisSign) {
    Matrix m{};
    for (int i = 0; i < 3; ++i) {
        const int from = (axisMap >> (2 * i)) & 3;
        const bool negated = (axisSign >> (2 - i)) & 1;  // bit 2 = X, bit 1 = Y, bit 0 = Z
        m[i][from] = negated ? -1.0 : 1.0;
    }
    return m;
}

void apply(const Matrix& m, const double (&in)[3], double (&out)[3]) {
    for (int i = 0; i < 3; ++i)
        out[i] = m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2];
}

// Roll, pitch and yaw (degrees, yaw in [0, 360)) of the remapped frame: its axes are M's rows
// in body axes, so it turns to the world by R · M^T. A remap that mirrors the body (an odd
// number of sign changes or a single swap) has no rotation of its own; the simulated fusion
// then reports the orientation of the same frame with its Z axis turned back, the nearest
// right-handed frame (a modelling choice: nothing says what the chip does there).
void remappedAngles(const Body& b, const Matrix& m, double& roll, double& pitch, double& yaw) {
    Matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] =
                b.toWorld[i][0] * m[j][0] + b.toWorld[i][1] * m[j][1] + b.toWorld[i][2] * m[j][2];
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (det < 0) {
        for (int i = 0; i < 3; ++i)
            r[i][2] = -r[i][2];
    }
    pitch = std::asin(std::clamp(-r[2][0], -1.0, 1.0)) / kDeg;
    roll = std::atan2(r[2][1], r[2][2]) / kDeg;
    yaw = std::atan2(r[1][0], r[0][0]) / kDeg;
    if (yaw < 0) yaw += 360.0;
}

}  // namespace

bool validAxisMap(uint8_t axisMap) {
    unsigned seen = 0;
    for (int i = 0; i < 3; ++i) {
        const int from = (axisMap >> (2 * i)) & 3;
        if (from > 2) return false;
        seen |= 1u << from;
    }
    return seen == 7;
}

Kinematics kinematicsAt(Micros sensingTime, Motion motion, const MotionScript& script) {
    const Body b = bodyAt(seconds(sensingTime), motion, script);
    Kinematics k;
    for (int i = 0; i < 3; ++i) {
        k.acc[i] = b.gravity[i] + b.linear[i];
        k.rate[i] = b.rate[i];
    }
    return k;
}

Sample motionSample(uint64_t index, Motion motion, Presentation how, const MotionScript& script) {
    const Body b = bodyAt(static_cast<double>(index) * 0.01, motion, script);
    const bool remapped = how.axisMap != 0x24 || how.axisSign != 0x00;
    const Matrix m = remapMatrix(how.axisMap, how.axisSign);

    // Scales per physical unit for the selected units (UNIT_SEL, see Presentation).
    const double accelLsb = (how.unitSel & 0x01) ? 1000.0 / kGravity : 100.0;  // per m/s²
    const double rateLsb = (how.unitSel & 0x02) ? 900.0 * kDeg : 16.0;         // per dps
    const double angleLsb = (how.unitSel & 0x04) ? 900.0 * kDeg : 16.0;        // per degree
    const bool fahrenheit = how.unitSel & 0x10;
    // Android counts pitch the other way round. UNCONFIRMED: only the bit is in our notes; the
    // sign of pitch is the difference as recalled from the datasheet's rotation-angle table.
    const bool android = how.unitSel & 0x80;

    Sample s;
    double roll = b.roll, pitch = b.pitch, yaw = b.yaw;
    if (remapped) remappedAngles(b, m, roll, pitch, yaw);

    // Orientation as yaw-pitch-roll (Z-Y-X) rotation.
    const double chr = std::cos(roll * kDeg / 2), shr = std::sin(roll * kDeg / 2);
    const double chp = std::cos(pitch * kDeg / 2), shp = std::sin(pitch * kDeg / 2);
    const double chy = std::cos(yaw * kDeg / 2), shy = std::sin(yaw * kDeg / 2);
    const double q[4] = {
        chr * chp * chy + shr * shp * shy,
        shr * chp * chy - chr * shp * shy,
        chr * shp * chy + shr * chp * shy,
        chr * chp * shy - shr * shp * chy,
    };
    for (int i = 0; i < 4; ++i)
        s.qua[i] = toRegister(q[i], 16384.0);

    int16_t heading = toRegister(yaw, angleLsb);
    if (heading >= toRegister(360.0, angleLsb)) heading = 0;  // a full turn is no turn
    s.eul = {heading, toRegister(roll, angleLsb), toRegister(android ? -pitch : pitch, angleLsb)};

    double rate[3], gravity[3], field[3], linear[3];
    if (remapped) {
        apply(m, b.rate, rate);
        apply(m, b.gravity, gravity);
        apply(m, b.field, field);
        apply(m, b.linear, linear);
    } else {
        std::copy(std::begin(b.rate), std::end(b.rate), rate);
        std::copy(std::begin(b.gravity), std::end(b.gravity), gravity);
        std::copy(std::begin(b.field), std::end(b.field), field);
        std::copy(std::begin(b.linear), std::end(b.linear), linear);
    }
    for (int i = 0; i < 3; ++i) {
        s.gyr[i] = toRegister(rate[i], rateLsb);
        s.grv[i] = toRegister(gravity[i], accelLsb);
        s.mag[i] = toRegister(field[i], 16.0);
        s.lia[i] = toRegister(linear[i], accelLsb);
        s.acc[i] = static_cast<int16_t>(s.grv[i] + s.lia[i]);
    }

    // 1 LSB per 2 °F.
    s.temp = static_cast<int8_t>(fahrenheit ? std::lround((b.temperature * 9.0 / 5.0 + 32.0) / 2.0)
                                            : std::lround(b.temperature));
    return s;
}

std::array<uint8_t, 45> encodeOutputs(const Sample& s) {
    std::array<uint8_t, 45> out{};
    size_t at = 0;
    auto put = [&](int16_t v) {
        const auto u = static_cast<uint16_t>(v);
        out[at++] = static_cast<uint8_t>(u & 0xFF);
        out[at++] = static_cast<uint8_t>(u >> 8);
    };
    for (int16_t v : s.acc)
        put(v);
    for (int16_t v : s.mag)
        put(v);
    for (int16_t v : s.gyr)
        put(v);
    for (int16_t v : s.eul)
        put(v);
    for (int16_t v : s.qua)
        put(v);
    for (int16_t v : s.lia)
        put(v);
    for (int16_t v : s.grv)
        put(v);
    out[at] = static_cast<uint8_t>(s.temp);
    return out;
}

}  // namespace orvane::sim
