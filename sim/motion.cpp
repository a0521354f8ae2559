// The motion model behind the simulated outputs. Every output of one sample derives from the
// same orientation, so a test can check a burst against the sample it must have come from.
#include "sim/chip.hpp"

#include <cmath>

namespace orvane::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kGravity = 9.80665;                   // m/s²
constexpr double kEarthField[3] = {20.0, 0.0, -40.0};  // µT, world frame (z up)

int16_t toRegister(double value, double lsbPerUnit) {
    return static_cast<int16_t>(std::lround(value * lsbPerUnit));
}

}  // namespace

Sample motionSample(uint64_t index, Motion motion) {
    // At rest the body stays as it was at the start: level, facing north, no vibration.
    const bool moving = motion == Motion::Turning;
    const double t = moving ? static_cast<double>(index) * 0.01 : 0.0;  // seconds

    // A slow turn (10 °/s) while rocking gently in roll and pitch; angles in degrees.
    const double yaw = std::fmod(10.0 * t, 360.0);
    const double roll = 5.0 * std::sin(2 * kPi * 0.1 * t);
    const double pitch = 3.0 * std::sin(2 * kPi * 0.07 * t);
    const double dYaw = moving ? 10.0 : 0.0;
    const double dRoll = moving ? 5.0 * 2 * kPi * 0.1 * std::cos(2 * kPi * 0.1 * t) : 0.0;
    const double dPitch = moving ? 3.0 * 2 * kPi * 0.07 * std::cos(2 * kPi * 0.07 * t) : 0.0;

    const double cr = std::cos(roll * kDeg), sr = std::sin(roll * kDeg);
    const double cp = std::cos(pitch * kDeg), sp = std::sin(pitch * kDeg);
    const double cy = std::cos(yaw * kDeg), sy = std::sin(yaw * kDeg);

    Sample s;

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

    int16_t heading = toRegister(yaw, 16.0);
    if (heading >= 5760) heading -= 5760;
    s.eul = {heading, toRegister(roll, 16.0), toRegister(pitch, 16.0)};

    // Body angular rate from the Euler angle rates.
    const double rate[3] = {
        dRoll - dYaw * sp,
        dPitch * cr + dYaw * cp * sr,
        -dPitch * sr + dYaw * cp * cr,
    };
    for (int i = 0; i < 3; ++i)
        s.gyr[i] = toRegister(rate[i], 16.0);

    // World-to-body: v_body = R^T v_world with R = Rz(yaw) Ry(pitch) Rx(roll).
    const double rt[3][3] = {
        {cy * cp, sy * cp, -sp},
        {cy * sp * sr - sy * cr, sy * sp * sr + cy * cr, cp * sr},
        {cy * sp * cr + sy * sr, sy * sp * cr - cy * sr, cp * cr},
    };
    for (int i = 0; i < 3; ++i) {
        const double gravity = rt[i][2] * kGravity;
        const double field =
            rt[i][0] * kEarthField[0] + rt[i][1] * kEarthField[1] + rt[i][2] * kEarthField[2];
        s.grv[i] = toRegister(gravity, 100.0);
        s.mag[i] = toRegister(field, 16.0);
    }

    // A small vibration on top of gravity.
    const double vibration = moving ? 1.0 : 0.0;
    const double linear[3] = {
        vibration * 0.20 * std::sin(2 * kPi * 1.3 * t),
        vibration * 0.10 * std::cos(2 * kPi * 0.9 * t),
        vibration * 0.05 * std::sin(2 * kPi * 2.1 * t),
    };
    for (int i = 0; i < 3; ++i) {
        s.lia[i] = toRegister(linear[i], 100.0);
        s.acc[i] = static_cast<int16_t>(s.grv[i] + s.lia[i]);
    }

    s.temp = 25;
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
