// The chip model: register rules, timing, outputs, transaction log and faults. Every driver
// test leans on these behaving like the chip.
#include "sim/chip.hpp"
#include "sim/virtual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace orvane;
using namespace orvane::sim;
using namespace std::chrono_literals;

namespace {

struct SimChip : testing::Test {
    VirtualClock clock;
    Chip chip{clock};

    uint8_t read8(uint8_t r) {
        uint8_t v = 0;
        EXPECT_TRUE(chip.read(r, &v, 1)) << "register " << int(r);
        return v;
    }
    bool write8(uint8_t r, uint8_t v) { return chip.write(r, &v, 1); }
    Outcome lastOutcome() { return chip.transactions().back().outcome; }
};

double deg(int16_t lsb) {
    return lsb / 16.0;
}

}  // namespace

TEST_F(SimChip, IdentifiesItselfAndStartsInConfigurationModeWithPlacementP1) {
    EXPECT_EQ(read8(reg::CHIP_ID), 0xA0);
    EXPECT_EQ(read8(reg::OPR_MODE), 0x00);
    EXPECT_EQ(read8(reg::AXIS_MAP_CONFIG), 0x24);
    EXPECT_EQ(read8(reg::AXIS_MAP_SIGN), 0x00);
    EXPECT_EQ(read8(reg::PAGE_ID), 0x00);
    EXPECT_EQ(chip.offsets(), (std::array<uint8_t, 22>{}));
}

TEST_F(SimChip, ConfigurationRegistersOnlyTakeWritesInConfigurationMode) {
    struct Case {
        uint8_t page, reg;
    };
    const Case configRegs[] = {{0, reg::AXIS_MAP_CONFIG},  {0, reg::AXIS_MAP_SIGN},
                               {0, reg::ACC_OFFSET_X_LSB}, {0, reg::MAG_RADIUS_MSB},
                               {1, reg::ACC_Config},       {1, reg::GYR_Config_0}};
    for (const Case& c : configRegs) {
        SCOPED_TRACE(testing::Message() << "page " << int(c.page) << " reg " << int(c.reg));
        ASSERT_TRUE(write8(reg::PAGE_ID, c.page));
        EXPECT_TRUE(write8(c.reg, 0x05));
        EXPECT_EQ(lastOutcome(), Outcome::Ok);
        EXPECT_EQ(chip.peek(c.page, c.reg), 0x05);

        ASSERT_TRUE(write8(reg::PAGE_ID, 0));
        ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
        clock.advance(7ms);
        ASSERT_TRUE(write8(reg::PAGE_ID, c.page));
        EXPECT_TRUE(write8(c.reg, 0x06));  // acknowledged on the bus...
        EXPECT_EQ(lastOutcome(), Outcome::Ignored);
        EXPECT_EQ(chip.peek(c.page, c.reg), 0x05);  // ...but not applied

        ASSERT_TRUE(write8(reg::PAGE_ID, 0));
        ASSERT_TRUE(write8(reg::OPR_MODE, 0x00));
        clock.advance(19ms);
    }
}

TEST_F(SimChip, ModeSwitchesTakeEffectAfterTheChipsSwitchTime) {
    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
    EXPECT_EQ(read8(reg::OPR_MODE), 0x0C);  // the register shows the request at once
    clock.advance(6900us);
    EXPECT_EQ(chip.effectiveMode(), OpMode::Config);
    clock.advance(100us);
    EXPECT_EQ(chip.effectiveMode(), OpMode::NDOF);

    ASSERT_TRUE(write8(reg::OPR_MODE, 0x00));
    clock.advance(18ms);
    EXPECT_TRUE(write8(reg::AXIS_MAP_CONFIG, 0x21));
    EXPECT_EQ(lastOutcome(), Outcome::Ignored);  // still leaving fusion mode
    clock.advance(1ms);
    EXPECT_TRUE(write8(reg::AXIS_MAP_CONFIG, 0x21));
    EXPECT_EQ(lastOutcome(), Outcome::Ok);
}

TEST_F(SimChip, ModeAndPowerRegistersAreWritableInEveryMode) {
    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
    clock.advance(10ms);
    for (uint8_t r : {reg::PWR_MODE, reg::UNIT_SEL}) {
        EXPECT_TRUE(write8(r, 0x00));
        EXPECT_EQ(lastOutcome(), Outcome::Ok) << int(r);
    }
    EXPECT_TRUE(write8(reg::SYS_TRIGGER, 0x80));
    EXPECT_EQ(chip.peek(0, reg::SYS_TRIGGER), 0x80);
    EXPECT_TRUE(write8(reg::CHIP_ID, 0x12));  // read-only
    EXPECT_EQ(lastOutcome(), Outcome::NotWritable);
    EXPECT_EQ(read8(reg::CHIP_ID), 0xA0);
}

TEST_F(SimChip, PageOneHoldsTheSensorConfigurationBehindPageId) {
    ASSERT_TRUE(write8(reg::PAGE_ID, 1));
    EXPECT_EQ(read8(reg::PAGE_ID), 1);
    ASSERT_TRUE(write8(reg::ACC_Config, 0x1D));
    ASSERT_TRUE(write8(reg::PAGE_ID, 0));
    EXPECT_EQ(chip.peek(1, reg::ACC_Config), 0x1D);
    EXPECT_EQ(chip.peek(0, reg::ACC_DATA_X_LSB), 0x00);  // page 0 untouched
    const auto log = chip.transactions();
    EXPECT_EQ(log[log.size() - 2].page, 1);
    EXPECT_EQ(log[log.size() - 2].reg, reg::ACC_Config);
}

TEST_F(SimChip, SystemResetSilencesTheChipForItsBootTimeThenRestoresDefaults) {
    ASSERT_TRUE(write8(reg::AXIS_MAP_CONFIG, 0x21));
    const std::array<uint8_t, 22> offsets{1, 2, 3};
    ASSERT_TRUE(chip.write(reg::ACC_OFFSET_X_LSB, offsets.data(), offsets.size()));
    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
    clock.advance(20ms);

    EXPECT_TRUE(write8(reg::SYS_TRIGGER, 0x20));  // the reset request itself is acknowledged
    EXPECT_EQ(chip.resets(), 1u);
    uint8_t v;
    clock.advance(649ms);
    EXPECT_FALSE(chip.read(reg::CHIP_ID, &v, 1));
    EXPECT_EQ(lastOutcome(), Outcome::NoAnswer);
    EXPECT_FALSE(write8(reg::OPR_MODE, 0));
    clock.advance(1ms);
    EXPECT_EQ(read8(reg::CHIP_ID), 0xA0);
    EXPECT_EQ(read8(reg::OPR_MODE), 0x00);
    EXPECT_EQ(read8(reg::AXIS_MAP_CONFIG), 0x24);
    EXPECT_EQ(chip.offsets(), (std::array<uint8_t, 22>{}));
}

TEST_F(SimChip, OutputsOfOneSampleAgreeWithEachOther) {
    for (uint64_t k : {0ull, 1234ull, 40000ull, 123456ull}) {
        SCOPED_TRACE(k);
        const Sample s = motionSample(k);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(s.acc[i], s.grv[i] + s.lia[i]);

        const double w = s.qua[0] / 16384.0, x = s.qua[1] / 16384.0, y = s.qua[2] / 16384.0,
                     z = s.qua[3] / 16384.0;
        EXPECT_NEAR(w * w + x * x + y * y + z * z, 1.0, 1e-3);
        const double rad = 180.0 / M_PI;
        double yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z)) * rad;
        if (yaw < 0) yaw += 360;
        const double roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * rad;
        const double pitch = std::asin(2 * (w * y - z * x)) * rad;
        EXPECT_NEAR(std::remainder(yaw - deg(s.eul[0]), 360.0), 0.0, 0.1);
        EXPECT_NEAR(roll, deg(s.eul[1]), 0.1);
        EXPECT_NEAR(pitch, deg(s.eul[2]), 0.1);

        // Gravity points along the body's tilt with 1 g; the field keeps its strength.
        const double g = std::hypot(s.grv[0], s.grv[1], s.grv[2]) / 100.0;
        EXPECT_NEAR(g, 9.80665, 0.02);
        EXPECT_NEAR(s.grv[0] / 100.0, -9.80665 * std::sin(deg(s.eul[2]) / rad), 0.05);
        EXPECT_NEAR(std::hypot(s.mag[0], s.mag[1], s.mag[2]) / 16.0, std::hypot(20.0, 40.0), 0.2);
        EXPECT_EQ(s.temp, 25);
    }
}

TEST_F(SimChip, ABurstReturnsExactlyTheCurrentSample) {
    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
    clock.advance(7ms + 1234567us);  // the motion starts once the 7 ms switch has completed
    std::array<uint8_t, 45> burst{};
    ASSERT_TRUE(chip.read(reg::ACC_DATA_X_LSB, burst.data(), burst.size()));
    EXPECT_EQ(chip.currentSampleIndex(), 123u);
    EXPECT_EQ(burst, encodeOutputs(motionSample(123)));

    clock.advance(10ms);  // the next sample after one output period
    ASSERT_TRUE(chip.read(reg::ACC_DATA_X_LSB, burst.data(), burst.size()));
    EXPECT_EQ(burst, encodeOutputs(motionSample(124)));
}

TEST_F(SimChip, OutputsFollowTheSensorsOfTheMode) {
    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::AccOnly)));
    clock.advance(1007ms);
    const std::array<uint8_t, 45> full = encodeOutputs(motionSample(100));
    std::array<uint8_t, 45> burst{};
    ASSERT_TRUE(chip.read(reg::ACC_DATA_X_LSB, burst.data(), burst.size()));
    EXPECT_TRUE(std::equal(full.begin(), full.begin() + 6, burst.begin()));  // accelerometer
    EXPECT_TRUE(std::all_of(burst.begin() + 6, burst.begin() + 44, [](uint8_t b) { return !b; }));
    EXPECT_EQ(burst[44], full[44]);  // the temperature
}

TEST_F(SimChip, ConfigurationModeZeroesTheOutputsAndHaltsTheMotion) {
    auto burst = [&] {
        std::array<uint8_t, 45> b{};
        EXPECT_TRUE(chip.read(reg::ACC_DATA_X_LSB, b.data(), b.size()));
        return b;
    };
    const std::array<uint8_t, 45> zeros{};
    EXPECT_EQ(burst(), zeros);  // powered up in configuration mode

    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
    clock.advance(6ms);
    EXPECT_EQ(burst(), zeros) << "outputs before the 7 ms switch has completed";
    clock.advance(1ms + 500ms);
    EXPECT_EQ(burst(), encodeOutputs(motionSample(50)));

    // Leaving for configuration mode takes 19 ms, during which the outputs go on.
    ASSERT_TRUE(write8(reg::OPR_MODE, 0x00));
    clock.advance(18ms);
    EXPECT_EQ(burst(), encodeOutputs(motionSample(51)));
    clock.advance(1ms);
    EXPECT_EQ(burst(), zeros);
    EXPECT_EQ(chip.currentSampleIndex(), 51u);
    clock.advance(10s);
    EXPECT_EQ(burst(), zeros);
    EXPECT_EQ(chip.currentSampleIndex(), 51u) << "the motion stands still in configuration mode";

    // Back in a sensing mode the outputs resume where the motion stopped, within the switch time.
    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
    clock.advance(7ms);
    EXPECT_EQ(burst(), encodeOutputs(motionSample(51)));
    clock.advance(100ms);
    EXPECT_EQ(burst(), encodeOutputs(motionSample(61)));

    // Suspend holds the motion still too; a reset zeroes everything.
    const uint8_t suspend = 0x02;
    ASSERT_TRUE(chip.write(reg::PWR_MODE, &suspend, 1));
    clock.advance(1s);
    EXPECT_EQ(chip.currentSampleIndex(), 61u);
    chip.resetNow();
    clock.advance(650ms);
    EXPECT_EQ(burst(), zeros);
}

TEST_F(SimChip, LogsEveryTransactionWithTimePageRegisterBytesAndOutcome) {
    clock.advance(5ms);
    ASSERT_TRUE(write8(reg::OPR_MODE, 0x07));
    clock.advance(1ms);
    chip.setAbsent(true);
    uint8_t v;
    EXPECT_FALSE(chip.read(reg::CHIP_ID, &v, 1));
    const auto log = chip.transactions();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].time, 5ms);
    EXPECT_EQ(log[0].op, Op::Write);
    EXPECT_EQ(log[0].page, 0);
    EXPECT_EQ(log[0].reg, reg::OPR_MODE);
    EXPECT_EQ(log[0].bytes, std::vector<uint8_t>{0x07});
    EXPECT_EQ(log[0].outcome, Outcome::Ok);
    EXPECT_EQ(log[1].time, 6ms);
    EXPECT_EQ(log[1].op, Op::Read);
    EXPECT_EQ(log[1].outcome, Outcome::NoAnswer);
    chip.clearTransactions();
    EXPECT_TRUE(chip.transactions().empty());
}

TEST_F(SimChip, InjectedFaults) {
    uint8_t v = 0;
    chip.failNext(2);
    EXPECT_FALSE(chip.read(reg::CHIP_ID, &v, 1));
    EXPECT_FALSE(write8(reg::PWR_MODE, 0));
    EXPECT_EQ(lastOutcome(), Outcome::Failed);
    EXPECT_TRUE(chip.read(reg::CHIP_ID, &v, 1));

    chip.setChipId(0x55);
    EXPECT_EQ(read8(reg::CHIP_ID), 0x55);
    chip.setChipId(0xA0);

    chip.setCorruptionRate(1.0);  // bit 7 flipped on every byte read
    EXPECT_EQ(read8(reg::CHIP_ID), 0x20);
    chip.setCorruptionRate(0.0);

    // Writes covering one register of one page fail, the given number of times.
    chip.failWritesTo(0, reg::UNIT_SEL, 2);
    const uint8_t block[3] = {0, 0, 0};
    EXPECT_FALSE(chip.write(reg::UNIT_SEL - 1, block, 3));
    EXPECT_TRUE(write8(reg::OPR_MODE, 0));  // another register
    EXPECT_FALSE(write8(reg::UNIT_SEL, 0));
    EXPECT_TRUE(write8(reg::UNIT_SEL, 0));

    chip.setNeverBoots(true);
    chip.resetNow();  // spontaneous reset, and the chip never comes back
    clock.advance(10s);
    EXPECT_FALSE(chip.read(reg::CHIP_ID, &v, 1));
    EXPECT_TRUE(chip.booting());
    chip.setNeverBoots(false);
    clock.advance(650ms);
    EXPECT_EQ(read8(reg::CHIP_ID), 0xA0);
    EXPECT_EQ(chip.resets(), 1u);
}

TEST(SimChipFaults, ProbabilisticFaultsRepeatForTheSameSeed) {
    auto pattern = [](uint64_t seed) {
        VirtualClock clock;
        Chip chip(clock, ChipOptions{650ms, 19ms, 7ms, seed});
        chip.setFailureRate(0.3);
        chip.setCorruptionRate(0.2);
        std::string outcome;
        for (int i = 0; i < 200; ++i) {
            uint8_t v = 0;
            outcome += chip.read(reg::CHIP_ID, &v, 1) ? (v == 0xA0 ? 'o' : 'c') : 'x';
        }
        return outcome;
    };
    const std::string a = pattern(7);
    EXPECT_EQ(a, pattern(7));
    EXPECT_NE(a, pattern(8));
    const auto failures = std::count(a.begin(), a.end(), 'x');
    const auto corrupt = std::count(a.begin(), a.end(), 'c');
    EXPECT_GT(failures, 30);
    EXPECT_LT(failures, 90);
    EXPECT_GT(corrupt, 10);
}

TEST(SimChipThreads, ConcurrentBurstsNeverTear) {
    VirtualClock clock;
    Chip chip(clock);
    const uint8_t ndof = static_cast<uint8_t>(OpMode::NDOF);
    ASSERT_TRUE(chip.write(reg::OPR_MODE, &ndof, 1));
    clock.advance(10ms);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            clock.advance(1ms);
            std::this_thread::yield();
        }
    });
    int torn = 0;
    for (int i = 0; i < 2000; ++i) {
        std::array<uint8_t, 45> burst{};
        const uint64_t before = chip.currentSampleIndex();
        ASSERT_TRUE(chip.read(reg::ACC_DATA_X_LSB, burst.data(), burst.size()));
        const uint64_t after = chip.currentSampleIndex();
        bool matched = false;
        for (uint64_t k = before; k <= after && !matched; ++k) {
            matched = burst == encodeOutputs(motionSample(k));
        }
        torn += !matched;
    }
    stop = true;
    ticker.join();
    EXPECT_EQ(torn, 0);
}
