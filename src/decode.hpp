// Register bytes as the chip sends them (little-endian words at UNIT_SEL 0x00), decoded into the
// records' units. Shared by the readouts and by the programs that judge what the driver delivered
// against the registers the simulated chip held.
#pragma once

#include <orvane/bno055.hpp>

#include <cstdint>

namespace orvane::detail::decode {

// Single-precision scales per register LSB (the chip runs with UNIT_SEL 0x00).
constexpr float kAccelScale = 0.01f;                                                // m/s²
constexpr float kMagScale = 0.0625f;                                                // µT
constexpr float kAngleScale = static_cast<float>(3.14159265358979323846 / 2880.0);  // rad
constexpr float kQuatScale = 1.0f / 16384.0f;
static_assert(kAngleScale == 0.0625f * static_cast<float>(3.14159265358979323846 / 180.0),
              "1/16 degree in radians, whichever way it is rounded");

inline float scaled(const uint8_t* lsbFirst, float scale) {
    const auto word = static_cast<int16_t>(static_cast<uint16_t>(lsbFirst[0] | lsbFirst[1] << 8));
    return static_cast<float>(word) * scale;
}

inline Vector3 vector(const uint8_t* b, float scale) {
    return {scaled(b, scale), scaled(b + 2, scale), scaled(b + 4, scale)};
}

// The chip stores heading, roll, pitch; the record says x = roll, y = pitch, z = heading.
inline Vector3 euler(const uint8_t* b) {
    return {scaled(b + 2, kAngleScale), scaled(b + 4, kAngleScale), scaled(b, kAngleScale)};
}

inline Quaternion quaternion(const uint8_t* b) {
    return {scaled(b, kQuatScale), scaled(b + 2, kQuatScale), scaled(b + 4, kQuatScale),
            scaled(b + 6, kQuatScale)};
}

inline BNO055::RawSensorData rawSensorData(const uint8_t* b) {
    return {vector(b, kAccelScale), vector(b + 6, kMagScale), vector(b + 12, kAngleScale)};
}

// Registers 0x08..0x34 in register order; the record orders its fields differently.
inline BNO055::AllData allData(const uint8_t* b) {
    BNO055::AllData d;
    d.accel = vector(b, kAccelScale);
    d.mag = vector(b + 6, kMagScale);
    d.gyro = vector(b + 12, kAngleScale);
    d.euler = euler(b + 18);
    d.quat = quaternion(b + 24);
    d.linear_accel = vector(b + 32, kAccelScale);
    d.gravity = vector(b + 38, kAccelScale);
    d.temp = static_cast<int8_t>(b[44]);
    return d;
}

}  // namespace orvane::detail::decode
