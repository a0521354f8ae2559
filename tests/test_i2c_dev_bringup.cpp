// The whole stack over the real i2c-dev system calls: a public handle on the simulated
// /dev/i2c-1 brings the chip up, reads it and survives a chip reset.
#include "sim/chip.hpp"
#include "sim/i2c_dev.hpp"
#include "sim/virtual_clock.hpp"
#include "tests/support/umockdev.hpp"

#include <orvane/bno055.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/i2c-dev.h>

using namespace orvane;
using namespace orvane::sim;
using namespace std::chrono_literals;

using I2cDevStack = test::UmockdevTest;

TEST_F(I2cDevStack, BringsUpReadsAndRecoversThroughTheKernelInterface) {
    VirtualClock clock;
    ScopedDriverClock installed(clock);
    ChipOptions options;
    options.bootTime = 550ms;  // booted within the 600 ms wait: begin's waits are exact
    Chip chip(clock, options);
    I2cDevBus bus(chip);

    BNO055 imu(0x28, bus.devicePath());
    std::vector<std::string> messages;
    imu.setLogger([&](LogLevel, std::string_view m) { messages.emplace_back(m); });

    ASSERT_TRUE(imu.begin(OpMode::NDOF));
    EXPECT_EQ(chip.effectiveMode(), OpMode::NDOF);
    EXPECT_EQ(clock.totalWaited(), 726ms);
    // The driver only ever binds the address, reads with combined transfers and writes with
    // plain two-byte writes.
    for (const I2cCall& call : bus.calls()) {
        if (call.kind == CallKind::Ioctl) {
            EXPECT_TRUE(call.request == I2C_SLAVE || call.request == I2C_RDWR) << call;
            if (call.request == I2C_RDWR) {
                EXPECT_EQ(call.messages.size(), 2u) << call;
            }
        } else {
            EXPECT_EQ(call.kind, CallKind::Write) << call;
            EXPECT_EQ(call.bytes.size(), 2u) << call;
        }
    }

    clock.advance(1s);
    const auto data = imu.getAllDataNoexcept();
    ASSERT_TRUE(data);
    const Sample s = motionSample(chip.currentSampleIndex());
    EXPECT_EQ(data->temp, s.temp);
    EXPECT_EQ(data->accel.z, s.acc[2] * 0.01f);

    // A spontaneous reset: the failing reads reconnect through the same descriptor path.
    imu.setAxisRemap(AxisMapConfig::P0);
    chip.resetNow();
    EXPECT_EQ(imu.getMode(), OpMode::NDOF);
    EXPECT_EQ(chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(imu.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_THAT(messages, testing::Contains("BNO055 reconnected successfully and state restored"));
}
