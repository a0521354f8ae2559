// The records and enums are the bytes the chip and the C face rely on.
#include <orvane/bno055.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

using namespace orvane;

// Pins down the values and memory layout of the library's plain types, using no chip, bus or
// clock. Facts about types are checked with static_assert, so breaking one stops the build, while
// values are compared at run time. The tests share no state and can run in any order. A failure
// here means that bytes exchanged with the chip, or defaults seen by callers, have changed.
TEST(CalibrationStatus, IsFullyCalibratedOnlyWhenAllFourLevelsAreThree) {
    struct Case {
        CalibrationStatus status;
        bool full;
    };
    // Each level drops to 2 in a row of its own, so a check that skips one level fails. The row
    // with a 4 rules out a "3 or more" test.
    const Case cases[] =
        {
            {{3, 3, 3, 3}, true},  {{2, 3, 3, 3}, false}, {{3, 2, 3, 3}, false},
            {{3, 3, 2, 3}, false}, {{3, 3, 3, 2}, false}, {{0, 0, 0, 0}, false},
            {{4, 3, 3, 3}, false},  // any level other than 3 counts as not calibrated
        };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status.isFullyCalibrated(), c.full)
            << int(c.status.sys) << int(c.status.gyro) << int(c.status.accel) << int(c.status.mag);
    }
}

TEST(Placement, EachPlacementCarriesTheChipsRemapAndSignBytes) {
    // The index is the placement number, and it must line up with both byte tables below.
    const std::array<std::pair<AxisMapConfig, AxisMapSign>, 8> placements = {{
        {AxisMapConfig::P0, AxisMapSign::P0},
        {AxisMapConfig::P1, AxisMapSign::P1},
        {AxisMapConfig::P2, AxisMapSign::P2},
        {AxisMapConfig::P3, AxisMapSign::P3},
        {AxisMapConfig::P4, AxisMapSign::P4},
        {AxisMapConfig::P5, AxisMapSign::P5},
        {AxisMapConfig::P6, AxisMapSign::P6},
        {AxisMapConfig::P7, AxisMapSign::P7},
    }};
    // Four placements share each remap byte, so this byte alone does not identify a placement.
    const uint8_t remap[8] = {0x21, 0x24, 0x24, 0x21, 0x24, 0x21, 0x21, 0x24};
    // The eight sign bytes all differ, covering 0 to 7 once each.
    const uint8_t sign[8] = {0x04, 0x00, 0x06, 0x02, 0x03, 0x01, 0x07, 0x05};
    for (size_t i = 0; i < placements.size(); ++i) {
        EXPECT_EQ(static_cast<uint8_t>(placements[i].first), remap[i]) << "P" << i;
        EXPECT_EQ(static_cast<uint8_t>(placements[i].second), sign[i]) << "P" << i;
    }
}

TEST(Enums, AreScopedBytesWithTheChipsValues) {
    static_assert(std::is_same_v<std::underlying_type_t<OpMode>, uint8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<AxisMapConfig>, uint8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<AxisMapSign>, uint8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<LogLevel>, uint8_t>);
    // A scoped enum does not turn into an int by itself, which is why the checks below cast.
    static_assert(!std::is_convertible_v<OpMode, int>);
    EXPECT_EQ(static_cast<int>(OpMode::Config), 0);
    EXPECT_EQ(static_cast<int>(OpMode::AMG), 7);
    EXPECT_EQ(static_cast<int>(OpMode::NDOF_FMC_Off), 11);
    EXPECT_EQ(static_cast<int>(OpMode::NDOF), 12);
    EXPECT_EQ(static_cast<int>(LogLevel::Error), 3);
}

TEST(Offsets, IsAByteForByteImageOfTheOffsetRegisters) {
    // Standard layout makes offsetof well defined, and trivial copyability does the same for the
    // memcpy below.
    static_assert(std::is_standard_layout_v<Offsets> && std::is_trivially_copyable_v<Offsets>);
    // Three groups of three 16-bit words start at 0, 6 and 12. The two radii follow at 18 and 20,
    // for 22 bytes in all.
    EXPECT_EQ(offsetof(Offsets, accelOffsetX), 0u);
    EXPECT_EQ(offsetof(Offsets, magOffsetX), 6u);
    EXPECT_EQ(offsetof(Offsets, gyroOffsetX), 12u);
    EXPECT_EQ(offsetof(Offsets, accelRadius), 18u);
    EXPECT_EQ(offsetof(Offsets, magRadius), 20u);

    std::array<uint8_t, 22> block{};
    block[0] = 0x01;  // accelOffsetX = 1
    block[2] = 0xFF;  // accelOffsetY = -1
    block[3] = 0xFF;
    block[20] = 0xE8;  // magRadius = 1000
    block[21] = 0x03;
    Offsets o;
    // Nothing swaps bytes here, so the values below hold on a little-endian host: 0xE8, 0x03 is
    // 0x03E8 = 1000.
    std::memcpy(&o, block.data(), sizeof o);
    EXPECT_EQ(o.accelOffsetX, 1);
    EXPECT_EQ(o.accelOffsetY, -1);
    EXPECT_EQ(o.accelOffsetZ, 0);
    EXPECT_EQ(o.magRadius, 1000);
}

TEST(Records, DefaultsAreZeroAndTheIdentityRotation) {
    // A const object without an initializer compiles only because the type supplies its own
    // defaults.
    const BNO055::AllData d;
    for (const Vector3& v : {d.accel, d.mag, d.gyro, d.euler, d.linear_accel, d.gravity}) {
        EXPECT_EQ(v.x, 0.0f);
        EXPECT_EQ(v.y, 0.0f);
        EXPECT_EQ(v.z, 0.0f);
    }
    EXPECT_EQ(d.quat.w, 1.0f);
    EXPECT_EQ(d.quat.x, 0.0f);
    EXPECT_EQ(d.quat.y, 0.0f);
    EXPECT_EQ(d.quat.z, 0.0f);
    EXPECT_EQ(d.temp, 0);

    const Diagnostics diag;
    // The counters are unsigned, so a zero sum means that each of them is zero.
    EXPECT_EQ(diag.write_failures + diag.read_failures + diag.reconnect_attempts, 0u);

    const BNO055::UARTConfig uart;
    EXPECT_EQ(uart.port, "/dev/ttyUSB0");
    EXPECT_EQ(uart.baud, 115200);
    EXPECT_DOUBLE_EQ(uart.timeout, 0.1);
    EXPECT_FALSE(uart.lowLatency);
}

TEST(IMUError, IsARuntimeErrorCarryingItsMessage) {
    try {
        throw IMUError("Failed to read gyroscope data");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read gyroscope data");
    }
}
