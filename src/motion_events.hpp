// The chip's interrupt registers and the conversions between them and InterruptConfig: one table
// of register facts and scalings. Internal: not installed; the tests exercise it directly.
//
// UNCONFIRMED facts (the datasheet pages are missing or cut off), kept here and nowhere else:
// - the bit positions of INT_STA, INT_MSK and INT_EN, and RST_INT as SYS_TRIGGER bit 6;
// - the addresses and layouts of ACC_AM_THRES, ACC_INT_Settings, ACC_HG_DURATION, ACC_HG_THRES,
//   GYR_HR_X_SET, GYR_INT_SETTING and GYR_AM_SET, and the high-g delay (d + 1)·2 ms;
// - the gyroscope high-rate steps at 250 and 125 °/s (the halving of the printed ones);
// - the ranges in the fusion modes, where the chip sets them itself: 4 g and 2000 °/s;
// - which sources run in which operation mode (sourceRuns).
// GYR_HR_<axis>_SET are printed read-only although they hold settings; the library writes them.
#pragma once

#include <orvane/bno055.hpp>

#include <array>
#include <cstdint>
#include <iterator>
#include <tuple>

namespace orvane::detail {

// The interrupt registers of page 1, INT_MSK (0x0F) to GYR_AM_SET (0x1F), as one block.
inline constexpr uint8_t kInterruptFirst = reg::INT_MSK;
inline constexpr uint8_t kInterruptLast = reg::GYR_AM_SET;
using InterruptRegisters = std::array<uint8_t, kInterruptLast - kInterruptFirst + 1>;

// SYS_TRIGGER: RST_INT releases the latched INT pin; CLK_SEL must be written as recorded.
inline constexpr uint8_t kResetInterruptBit = 0x40;
inline constexpr uint8_t kClockSelectBit = 0x80;

// The bits of the five sources in INT_STA, INT_MSK and INT_EN (the others are reserved).
inline constexpr uint8_t kMotionSourceBits = 0x04 | 0x08 | 0x20 | 0x40 | 0x80;

// The ranges the thresholds scale with.
struct SensorRanges {
    int accelG = 4;      // 2, 4, 8 or 16
    int gyroDps = 2000;  // 2000, 1000, 500, 250 or 125
};

// The ranges in force in `mode`: in the fusion modes the assumed ones, otherwise decoded from
// ACC_Config and GYR_Config_0 (a reserved gyroscope code counts as 2000 °/s).
SensorRanges rangesFor(OpMode mode, uint8_t accConfig, uint8_t gyrConfig0);
// Whether `mode` is a fusion mode, where the ranges are assumed rather than read.
bool fusionMode(OpMode mode);
// Whether the engine of `source` runs in `mode`.
bool sourceRuns(MotionSource source, OpMode mode);

// The register values for `config`, checked first: a value of a source that is on (enabled or
// driving the pin) that its register cannot hold throws std::invalid_argument naming the field
// and the allowed range; for a source that is off it becomes the nearest setting (NaN is refused
// there too).
InterruptRegisters encodeInterruptConfig(const InterruptConfig& config, SensorRanges ranges);
// The settings the registers hold, in the library's units. Every register value converts; the
// high-rate settings are read from the X axis, and the field the no-motion behaviour does not use
// (the duration of slow-motion, the samples of no-motion) takes its default.
InterruptConfig decodeInterruptConfig(const InterruptRegisters& registers, SensorRanges ranges);

// The five sources with their names, in the order of their bits.
struct MotionSourceName {
    MotionSource source;
    const char* name;
};
inline constexpr MotionSourceName kMotionSourceNames[] = {
    {MotionSource::GyroAnyMotion, "gyro_any_motion"},
    {MotionSource::GyroHighRate, "gyro_high_rate"},
    {MotionSource::HighG, "high_g"},
    {MotionSource::AnyMotion, "any_motion"},
    {MotionSource::NoMotion, "no_motion"},
};

// The interrupt registers in the order they are written: the settings (configuration mode only),
// then the routing (INT_MSK) and last the enable (INT_EN), each with its name for messages.
struct InterruptRegister {
    uint8_t reg;
    const char* name;
};
inline constexpr InterruptRegister kInterruptWriteOrder[] = {
    {reg::ACC_AM_THRES, "ACC_AM_THRES"},
    {reg::ACC_INT_Settings, "ACC_INT_Settings"},
    {reg::ACC_HG_DURATION, "ACC_HG_DURATION"},
    {reg::ACC_HG_THRES, "ACC_HG_THRES"},
    {reg::ACC_NM_THRES, "ACC_NM_THRES"},
    {reg::ACC_NM_SET, "ACC_NM_SET"},
    {reg::GYR_INT_SETTING, "GYR_INT_SETTING"},
    {reg::GYR_HR_X_SET, "GYR_HR_X_SET"},
    {reg::GYR_DUR_X, "GYR_DUR_X"},
    {reg::GYR_HR_Y_SET, "GYR_HR_Y_SET"},
    {reg::GYR_DUR_Y, "GYR_DUR_Y"},
    {reg::GYR_HR_Z_SET, "GYR_HR_Z_SET"},
    {reg::GYR_DUR_Z, "GYR_DUR_Z"},
    {reg::GYR_AM_THRES, "GYR_AM_THRES"},
    {reg::GYR_AM_SET, "GYR_AM_SET"},
    {reg::INT_MSK, "INT_MSK"},
    {reg::INT_EN, "INT_EN"},
};
static_assert(std::size(kInterruptWriteOrder) == std::tuple_size<InterruptRegisters>::value);

// Writes `registers` to a chip in configuration mode: page 1, the registers in write order,
// page 0. `write(reg, value, name)` is true when the write landed. The first failure ends the
// settings (page 0 is still selected again); after a failed page switch nothing else is written,
// since it would land on page 0. False when any write failed.
template <class Write>
bool writeInterruptRegisters(const InterruptRegisters& registers, Write write) {
    if (!write(reg::PAGE_ID, uint8_t{0x01}, "PAGE_ID")) return false;
    bool ok = true;
    for (const InterruptRegister& r : kInterruptWriteOrder) {
        if (!write(r.reg, registers[r.reg - kInterruptFirst], r.name)) {
            ok = false;
            break;
        }
    }
    return write(reg::PAGE_ID, uint8_t{0x00}, "PAGE_ID") && ok;
}

}  // namespace orvane::detail
