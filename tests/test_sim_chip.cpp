// The chip model: register rules, timing, outputs, transaction log and faults. Every driver
// test leans on these behaving like the chip.
#include "sim/chip.hpp"
#include "sim/virtual_clock.hpp"
#include "tests/support/corruption_shapes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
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

    // In configuration mode: set the unit selection and placement, then run in `mode` for a
    // while and return the outputs (registers 0x08..0x34) with the sample they show.
    std::array<uint8_t, 45> outputsWith(uint8_t unitSel, uint8_t axisMap, uint8_t axisSign,
                                        uint64_t& index, OpMode mode = OpMode::NDOF) {
        EXPECT_TRUE(write8(reg::OPR_MODE, 0x00));
        clock.advance(19ms);
        EXPECT_TRUE(write8(reg::UNIT_SEL, unitSel));
        EXPECT_TRUE(write8(reg::AXIS_MAP_CONFIG, axisMap));
        EXPECT_TRUE(write8(reg::AXIS_MAP_SIGN, axisSign));
        EXPECT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(mode)));
        clock.advance(7ms + 1234ms);
        std::array<uint8_t, 45> b{};
        EXPECT_TRUE(chip.read(reg::ACC_DATA_X_LSB, b.data(), b.size()));
        index = chip.currentSampleIndex();
        return b;
    }
};

// The signed 16-bit word at `at` of an output block (little-endian, as the chip stores it).
int16_t word(const std::array<uint8_t, 45>& b, size_t at) {
    return static_cast<int16_t>(b[at] | b[at + 1] << 8);
}

// Rotates `v` by the unit quaternion (w, x, y, z): q v q*.
std::array<double, 3> rotate(const double q[4], const double v[3]) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double m[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
        {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
        {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
    };
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

double deg(int16_t lsb) {
    return lsb / 16.0;
}

// How a chip straight out of reset presents its outputs: UNIT_SEL 0x80 (Android orientation).
const Presentation kAtReset{0x80, 0x24, 0x00};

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
        uint8_t page, reg, first, second;
    };
    const Case configRegs[] = {
        {0, reg::AXIS_MAP_CONFIG, 0x21, 0x24},
        {0, reg::AXIS_MAP_SIGN, 0x05, 0x06},
        {0, reg::ACC_OFFSET_X_LSB, 0x05, 0x06},
        {0, reg::MAG_RADIUS_MSB, 0x05, 0x06},
        {0, reg::UNIT_SEL, 0x01, 0x00},
        {0, reg::PWR_MODE, 0x01, 0x00},
        {1, reg::ACC_Config, 0x05, 0x06},
        {1, reg::GYR_Config_0, 0x05, 0x06},
        {1, 0x11, 0x05, 0x06},  // ACC_AM_THRES
        {1, 0x1F, 0x05, 0x06},  // GYR_AM_SET
    };
    for (const Case& c : configRegs) {
        SCOPED_TRACE(testing::Message() << "page " << int(c.page) << " reg " << int(c.reg));
        ASSERT_TRUE(write8(reg::PAGE_ID, c.page));
        EXPECT_TRUE(write8(c.reg, c.first));
        EXPECT_EQ(lastOutcome(), Outcome::Ok);
        EXPECT_EQ(chip.peek(c.page, c.reg), c.first);
        clock.advance(450us);  // low-power mode takes writes 450 µs apart

        ASSERT_TRUE(write8(reg::PAGE_ID, 0));
        clock.advance(450us);
        ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
        clock.advance(7ms);
        ASSERT_TRUE(write8(reg::PAGE_ID, c.page));
        clock.advance(450us);
        EXPECT_TRUE(write8(c.reg, c.second));  // acknowledged on the bus...
        EXPECT_EQ(lastOutcome(), Outcome::Ignored);
        EXPECT_EQ(chip.peek(c.page, c.reg), c.first);  // ...but not applied
        clock.advance(450us);

        ASSERT_TRUE(write8(reg::PAGE_ID, 0));
        clock.advance(450us);
        ASSERT_TRUE(write8(reg::PWR_MODE, 0x00));  // (ignored in NDOF too: still 0x01 below)
        clock.advance(450us);
        ASSERT_TRUE(write8(reg::OPR_MODE, 0x00));
        clock.advance(19ms);
        ASSERT_TRUE(write8(reg::PWR_MODE, 0x00));
        clock.advance(450us);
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

TEST_F(SimChip, OnlyTheModeThePageTheResetAndTheInterruptRegistersTakeWritesInEveryMode) {
    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
    clock.advance(10ms);
    ASSERT_TRUE(write8(reg::PAGE_ID, 1));
    EXPECT_EQ(lastOutcome(), Outcome::Ok);
    for (uint8_t r : {0x0F, 0x10}) {  // INT_MSK, INT_EN
        EXPECT_TRUE(write8(r, 0x44));
        EXPECT_EQ(lastOutcome(), Outcome::Ok) << int(r);
        EXPECT_EQ(chip.peek(1, r), 0x44);
    }
    ASSERT_TRUE(write8(reg::PAGE_ID, 0));

    // The clock source and the self-test wait for configuration mode; the reset does not.
    EXPECT_TRUE(write8(reg::SYS_TRIGGER, 0x80));
    EXPECT_EQ(lastOutcome(), Outcome::Ignored);
    EXPECT_EQ(chip.peek(0, reg::SYS_TRIGGER), 0x00);
    EXPECT_TRUE(write8(reg::SYS_TRIGGER, 0x01));
    EXPECT_EQ(lastOutcome(), Outcome::Ignored);
    EXPECT_EQ(read8(0x39), 5);  // SYS_STATUS: still running the fusion, no self-test

    EXPECT_TRUE(write8(reg::CHIP_ID, 0x12));  // read-only
    EXPECT_EQ(lastOutcome(), Outcome::NotWritable);
    EXPECT_EQ(read8(reg::CHIP_ID), 0xA0);

    EXPECT_TRUE(write8(reg::SYS_TRIGGER, 0x20));
    EXPECT_EQ(lastOutcome(), Outcome::Ok);
    EXPECT_EQ(chip.resets(), 1u);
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
    EXPECT_EQ(burst, encodeOutputs(motionSample(123, Motion::Turning, kAtReset)));

    clock.advance(10ms);  // the next sample after one output period
    ASSERT_TRUE(chip.read(reg::ACC_DATA_X_LSB, burst.data(), burst.size()));
    EXPECT_EQ(burst, encodeOutputs(motionSample(124, Motion::Turning, kAtReset)));
}

TEST_F(SimChip, OutputsFollowTheSensorsOfTheMode) {
    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::AccOnly)));
    clock.advance(1007ms);
    const std::array<uint8_t, 45> full =
        encodeOutputs(motionSample(100, Motion::Turning, kAtReset));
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
    EXPECT_EQ(burst(), encodeOutputs(motionSample(50, Motion::Turning, kAtReset)));

    // Leaving for configuration mode takes 19 ms, during which the outputs go on.
    ASSERT_TRUE(write8(reg::OPR_MODE, 0x00));
    clock.advance(18ms);
    EXPECT_EQ(burst(), encodeOutputs(motionSample(51, Motion::Turning, kAtReset)));
    clock.advance(1ms);
    EXPECT_EQ(burst(), zeros);
    EXPECT_EQ(chip.currentSampleIndex(), 51u);
    clock.advance(10s);
    EXPECT_EQ(burst(), zeros);
    EXPECT_EQ(chip.currentSampleIndex(), 51u) << "the motion stands still in configuration mode";

    // Back in a sensing mode the outputs resume where the motion stopped, within the switch time.
    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
    clock.advance(7ms);
    EXPECT_EQ(burst(), encodeOutputs(motionSample(51, Motion::Turning, kAtReset)));
    clock.advance(100ms);
    EXPECT_EQ(burst(), encodeOutputs(motionSample(61, Motion::Turning, kAtReset)));

    // Suspend (set in configuration mode) holds the motion still in any mode; a reset zeroes
    // everything.
    ASSERT_TRUE(write8(reg::OPR_MODE, 0x00));
    clock.advance(19ms);
    const uint64_t suspended = chip.currentSampleIndex();
    ASSERT_TRUE(write8(reg::PWR_MODE, 0x02));
    clock.advance(450us);
    ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
    clock.advance(1s);
    EXPECT_EQ(chip.currentSampleIndex(), suspended);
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
        ChipOptions options;
        options.seed = seed;
        Chip chip(clock, options);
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

// Each pattern garbles whole reads in its own shape, at positions spread over the read, the
// same way again for the same seed; a rate below 1 garbles that share of the reads.
TEST(SimChipFaults, EachCorruptionPatternGarblesReadsInItsShape) {
    const Corruption patterns[] = {Corruption::Repeat, Corruption::Shift, Corruption::FfRun,
                                   Corruption::Byte, Corruption::Pi};
    for (const Corruption pattern : patterns) {
        SCOPED_TRACE(corruptionName(pattern));
        auto run = [pattern](uint64_t seed, double rate, int reads, std::set<size_t>* starts,
                             std::set<Corruption>* shapes) {
            VirtualClock clock;
            ChipOptions options;
            options.seed = seed;
            Chip chip(clock, options);
            const uint8_t ndof = static_cast<uint8_t>(OpMode::NDOF);
            EXPECT_TRUE(chip.write(reg::OPR_MODE, &ndof, 1));
            clock.advance(7ms);
            chip.setCorruption(pattern, rate);
            std::vector<std::vector<uint8_t>> answers;
            uint64_t garbled = 0;
            for (int i = 0; i < reads; ++i) {
                clock.advance(10ms);
                std::vector<uint8_t> got(45), truth(45);
                EXPECT_TRUE(chip.read(reg::ACC_DATA_X_LSB, got.data(), got.size()));
                for (size_t r = 0; r < 45; ++r)
                    truth[r] = chip.peek(0, static_cast<uint8_t>(reg::ACC_DATA_X_LSB + r));
                const uint8_t next = chip.peek(0, reg::ACC_DATA_X_LSB + 45);
                if (got != truth) {
                    ++garbled;
                    EXPECT_TRUE(test::hasShape(pattern, truth, got, next)) << "read " << i;
                    const auto first = std::mismatch(got.begin(), got.end(), truth.begin());
                    if (starts) starts->insert(static_cast<size_t>(first.first - got.begin()));
                    for (Corruption one : {Corruption::Bit7, Corruption::Repeat, Corruption::Shift,
                                           Corruption::FfRun}) {
                        if (shapes && test::hasShape(one, truth, got, next)) shapes->insert(one);
                    }
                }
                answers.push_back(got);
            }
            EXPECT_EQ(chip.corruptedReads(), garbled);
            return std::make_pair(answers, chip.corruptedReads());
        };
        std::set<size_t> starts;
        std::set<Corruption> shapes;
        const auto all = run(3, 1.0, 300, &starts, &shapes);
        EXPECT_GE(all.second, 280u);  // a repeat of two equal bytes changes nothing
        EXPECT_GT(starts.size(), 30u) << "positions spread over the 45 bytes";
        if (pattern == Corruption::Pi) {
            EXPECT_EQ(shapes.size(), 4u);
        }
        EXPECT_EQ(run(3, 1.0, 300, nullptr, nullptr).first, all.first);
        EXPECT_NE(run(4, 1.0, 300, nullptr, nullptr).first, all.first);
        const uint64_t some = run(5, 0.05, 2000, nullptr, nullptr).second;
        EXPECT_GT(some, 60u);
        EXPECT_LT(some, 140u);
    }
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
            matched = burst == encodeOutputs(motionSample(k, Motion::Turning, kAtReset));
        }
        torn += !matched;
    }
    stop = true;
    ticker.join();
    EXPECT_EQ(torn, 0);
}

// Decoded with the datasheet's scaling, every unit selection gives the same physical outputs as
// the default one (m/s², dps, degrees, °C, Windows orientation).
TEST_F(SimChip, TheUnitSelectionSetsTheUnitsOfTheOutputs) {
    constexpr double kG = 9.80665, kRadToDeg = 180.0 / M_PI;
    struct Case {
        uint8_t unitSel;
        const char* what;
    };
    for (const Case c :
         {Case{0x00, "default"}, Case{0x01, "mg"}, Case{0x02, "rps"}, Case{0x04, "radians"},
          Case{0x10, "fahrenheit"}, Case{0x80, "android"}, Case{0x97, "all at once"}}) {
        SCOPED_TRACE(c.what);
        uint64_t k = 0;
        const std::array<uint8_t, 45> b = outputsWith(c.unitSel, 0x24, 0x00, k);
        // The same moment in the default units, as reference.
        const std::array<uint8_t, 45> ref = encodeOutputs(motionSample(k));

        const double accel = (c.unitSel & 0x01) ? kG / 1000.0 : 0.01;            // m/s² per LSB
        const double rate = (c.unitSel & 0x02) ? kRadToDeg / 900.0 : 1 / 16.0;   // dps per LSB
        const double angle = (c.unitSel & 0x04) ? kRadToDeg / 900.0 : 1 / 16.0;  // ° per LSB
        const double pitchSign = (c.unitSel & 0x80) ? -1.0 : 1.0;
        for (size_t at : {0, 2, 4, 32, 34, 36, 38, 40, 42}) {  // acceleration, linear, gravity
            EXPECT_NEAR(word(b, at) * accel, word(ref, at) * 0.01, 0.011) << "at " << at;
        }
        for (size_t at : {6, 8, 10}) {  // the magnetic field has no unit to choose
            EXPECT_EQ(word(b, at), word(ref, at));
        }
        for (size_t at : {12, 14, 16}) {
            EXPECT_NEAR(word(b, at) * rate, word(ref, at) / 16.0, 0.07) << "at " << at;
        }
        EXPECT_NEAR(word(b, 18) * angle, word(ref, 18) / 16.0, 0.07);              // heading
        EXPECT_NEAR(word(b, 20) * angle, word(ref, 20) / 16.0, 0.07);              // roll
        EXPECT_NEAR(pitchSign * word(b, 22) * angle, word(ref, 22) / 16.0, 0.07);  // pitch
        for (size_t at : {24, 26, 28, 30}) {  // the quaternion has no unit to choose
            EXPECT_EQ(word(b, at), word(ref, at));
        }
        const double celsius =
            (c.unitSel & 0x10) ? (static_cast<int8_t>(b[44]) * 2.0 - 32.0) * 5.0 / 9.0 : b[44];
        EXPECT_NEAR(celsius, static_cast<int8_t>(ref[44]), 1.2);
    }
}

// Every vector comes out in the remapped axes with the remapped signs, and the orientation
// outputs describe the remapped frame: the quaternion turns the remapped gravity and field back
// into the world's.
TEST_F(SimChip, TheAxisRemapAndSignsApplyToEveryVectorAndTheOrientationAgrees) {
    struct Placement {
        uint8_t map, sign;
    };
    // The datasheet's eight placements P0..P7.
    const Placement placements[] = {{0x21, 0x04}, {0x24, 0x00}, {0x24, 0x06}, {0x21, 0x02},
                                    {0x24, 0x03}, {0x21, 0x01}, {0x21, 0x07}, {0x24, 0x05}};
    for (const Placement& p : placements) {
        SCOPED_TRACE(testing::Message() << std::hex << int(p.map) << "/" << int(p.sign));
        uint64_t k = 0;
        const std::array<uint8_t, 45> b = outputsWith(0x00, p.map, p.sign, k);
        const std::array<uint8_t, 45> ref = encodeOutputs(motionSample(k));
        // Remapped axis i is body axis (map >> 2i) & 3, negated when sign bit (2 - i) is set.
        for (size_t block : {0, 6, 12, 32, 38}) {  // acceleration, field, rate, linear, gravity
            for (size_t i = 0; i < 3; ++i) {
                const size_t from = (p.map >> (2 * i)) & 3;
                const int sign = (p.sign >> (2 - i)) & 1 ? -1 : 1;
                EXPECT_EQ(word(b, block + 2 * i), sign * word(ref, block + 2 * from))
                    << "block " << block << " axis " << i;
            }
        }
        double q[4];
        for (int i = 0; i < 4; ++i)
            q[i] = word(b, 24 + 2 * i) / 16384.0;
        const double gravity[3] = {word(b, 38) / 100.0, word(b, 40) / 100.0, word(b, 42) / 100.0};
        const double field[3] = {word(b, 6) / 16.0, word(b, 8) / 16.0, word(b, 10) / 16.0};
        const std::array<double, 3> up = rotate(q, gravity);
        EXPECT_NEAR(up[0], 0.0, 0.05);
        EXPECT_NEAR(up[1], 0.0, 0.05);
        EXPECT_NEAR(up[2], 9.80665, 0.05);
        const std::array<double, 3> north =
            rotate(q, field);  // the world field: 20 µT north, 40 down
        EXPECT_NEAR(north[0], 20.0, 0.3);
        EXPECT_NEAR(north[1], 0.0, 0.3);
        EXPECT_NEAR(north[2], -40.0, 0.3);
    }
}

TEST_F(SimChip, ARemapThatSendsTwoAxesToOneIsRefusedAndThePreviousOneKept) {
    ASSERT_TRUE(write8(reg::AXIS_MAP_CONFIG, 0x21));
    for (uint8_t bad : {0x00, 0x25, 0x3F, 0x14}) {  // X=Y=Z=X; two Y; 3 is no axis; two Y
        SCOPED_TRACE(int(bad));
        EXPECT_TRUE(write8(reg::AXIS_MAP_CONFIG, bad));
        EXPECT_EQ(lastOutcome(), Outcome::Ignored);
        EXPECT_EQ(read8(reg::AXIS_MAP_CONFIG), 0x21);
        EXPECT_EQ(read8(0x3A), 4);  // SYS_ERR: a register value out of range
        EXPECT_EQ(read8(0x39), 1);  // SYS_STATUS: system error
    }
}

TEST_F(SimChip, SystemStatusFollowsTheModeTheErrorsAndTheSelfTest) {
    constexpr uint8_t kStResult = 0x36, kSysClkStatus = 0x38, kSysStatus = 0x39, kSysErr = 0x3A;
    EXPECT_EQ(read8(kStResult), 0x0F);  // the power-on self-test passed, every part
    EXPECT_EQ(read8(kSysClkStatus), 0x00);
    EXPECT_EQ(read8(kSysStatus), 0);  // idle in configuration mode
    EXPECT_EQ(read8(kSysErr), 0);

    struct Mode {
        OpMode mode;
        uint8_t status;
    };
    for (const Mode m : {Mode{OpMode::NDOF, 5}, Mode{OpMode::IMUPlus, 5}, Mode{OpMode::AMG, 6},
                         Mode{OpMode::AccOnly, 6}, Mode{OpMode::Config, 0}}) {
        SCOPED_TRACE(int(m.mode));
        ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(m.mode)));
        clock.advance(20ms);
        EXPECT_EQ(read8(kSysStatus), m.status);
    }

    // Errors: an address beyond the register map, a write to a read-only register, a mode that
    // does not exist. Each shows as a system error until a valid mode change.
    struct Error {
        const char* what;
        std::function<void()> cause;
        uint8_t code;
    };
    const Error errors[] = {
        {"address out of range",
         [&] {
             uint8_t b[4];
             EXPECT_TRUE(chip.read(0x7E, b, sizeof b));
             EXPECT_EQ(lastOutcome(), Outcome::OutOfRange);
         },
         5},
        {"read-only register", [&] { EXPECT_TRUE(write8(reg::TEMP, 1)); }, 6},
        {"mode out of range", [&] { EXPECT_TRUE(write8(reg::OPR_MODE, 0x0D)); }, 4},
    };
    for (const Error& e : errors) {
        SCOPED_TRACE(e.what);
        e.cause();
        EXPECT_EQ(read8(kSysStatus), 1);
        EXPECT_EQ(read8(kSysErr), e.code);
        ASSERT_TRUE(write8(reg::OPR_MODE, 0x00));
        EXPECT_EQ(read8(kSysStatus), 0);
        EXPECT_EQ(read8(kSysErr), 0);
    }

    // The self-test runs in configuration mode only, and pauses the chip while it runs.
    ASSERT_TRUE(write8(reg::SYS_TRIGGER, 0x01));
    EXPECT_EQ(read8(kSysStatus), 4);
    EXPECT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
    EXPECT_EQ(lastOutcome(), Outcome::Ignored);
    clock.advance(400ms);
    EXPECT_EQ(read8(kSysStatus), 0);
    EXPECT_EQ(read8(kStResult), 0x0F);
}

// After a reset the chip answers again in configuration mode, still initialising for a short
// while: SYS_STATUS 3 (system), then 2 (peripherals), then 0 (idle). A spontaneous reset and a
// chip that was stuck in boot go through the same; power-on has done it before the first access.
// Self-test failures and a system error, as a board with a damaged part shows them: from
// power-on and after every reset, through mode changes; a self-test run again fails the same
// sensors and keeps the microcontroller's power-on result.
TEST(SimChipFaults, SelfTestFailuresAndASystemErrorComeBackAfterEveryReset) {
    constexpr uint8_t kStResult = 0x36, kSysStatus = 0x39, kSysErr = 0x3A;
    VirtualClock clock;
    ChipOptions options;
    options.failingSelfTests = kSelfTestMag | kSelfTestMcu;
    options.systemError = 1;  // peripheral initialisation error
    Chip chip(clock, options);
    auto read8 = [&](uint8_t r) {
        uint8_t v = 0;
        EXPECT_TRUE(chip.read(r, &v, 1));
        return v;
    };
    auto write8 = [&](uint8_t r, uint8_t v) { return chip.write(r, &v, 1); };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(read8(kStResult), 0x05);  // accelerometer and gyroscope passed
        EXPECT_EQ(read8(kSysStatus), 1);
        EXPECT_EQ(read8(kSysErr), 1);
        ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
        clock.advance(20ms);
        EXPECT_EQ(read8(kSysStatus), 1) << "no mode change clears a fault";
        ASSERT_TRUE(write8(reg::OPR_MODE, 0));
        clock.advance(20ms);
        ASSERT_TRUE(write8(reg::SYS_TRIGGER, 0x01));  // self-test
        clock.advance(500ms);
        EXPECT_EQ(read8(kStResult), 0x05);
        ASSERT_TRUE(write8(reg::SYS_TRIGGER, 0x20));  // reset
        clock.advance(options.bootTime);
        EXPECT_EQ(read8(kSysStatus), 3) << "initialising first";
        clock.advance(options.systemInitTime + options.peripheralInitTime);
    }
}

TEST_F(SimChip, AfterAResetTheChipInitialisesBeforeItIsIdle) {
    constexpr uint8_t kSysStatus = 0x39;
    const ChipOptions timing;
    struct Step {
        Micros after;  // since the chip answers again
        uint8_t status;
    };
    const Step steps[] = {
        {0us, 3},
        {timing.systemInitTime - 1us, 3},
        {timing.systemInitTime, 2},
        {timing.systemInitTime + timing.peripheralInitTime - 1us, 2},
        {timing.systemInitTime + timing.peripheralInitTime, 0},
    };
    struct Reset {
        const char* name;
        std::function<void()> cause;
    };
    const Reset resets[] = {
        {"SYS_TRIGGER RST_SYS", [&] { ASSERT_TRUE(write8(reg::SYS_TRIGGER, 0x20)); }},
        {"spontaneous", [&] { chip.resetNow(); }},
        {"stuck in boot, then released",
         [&] {
             chip.setNeverBoots(true);
             chip.resetNow();
             clock.advance(5s);
             chip.setNeverBoots(false);
         }},
    };
    EXPECT_EQ(read8(kSysStatus), 0);  // powered up and idle
    for (const Reset& r : resets) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF)));
        clock.advance(20ms);
        r.cause();
        clock.advance(timing.bootTime);
        const Micros answering = clock.now();
        for (const Step& s : steps) {
            clock.advance(answering + s.after - clock.now());
            EXPECT_EQ(read8(kSysStatus), s.status) << s.after.count() << " us after it answers";
        }
        EXPECT_EQ(read8(reg::OPR_MODE), 0x00);
    }
}

TEST_F(SimChip, PageOneHoldsItsResetValuesAndAReadOnlyUniqueId) {
    struct Reset {
        uint8_t reg, value;
    };
    const Reset resets[] = {
        {0x08, 0x0D}, {0x09, 0x6D}, {0x0A, 0x38}, {0x0B, 0x00}, {0x0F, 0x00}, {0x10, 0x00},
        {0x11, 0x14}, {0x12, 0x03}, {0x13, 0x0F}, {0x14, 0xC0}, {0x15, 0x0A}, {0x16, 0x0B},
        {0x17, 0x00}, {0x18, 0x01}, {0x19, 0x19}, {0x1A, 0x01}, {0x1B, 0x19}, {0x1C, 0x01},
        {0x1D, 0x19}, {0x1E, 0x04}, {0x1F, 0x0A},
    };
    ASSERT_TRUE(write8(reg::PAGE_ID, 1));
    for (const Reset& r : resets)
        EXPECT_EQ(read8(r.reg), r.value) << "register 0x" << std::hex << int(r.reg);

    std::array<uint8_t, 16> id{};
    ASSERT_TRUE(chip.read(0x50, id.data(), id.size()));
    EXPECT_NE(id, (std::array<uint8_t, 16>{}));
    EXPECT_TRUE(write8(0x50, static_cast<uint8_t>(~id[0])));
    EXPECT_EQ(lastOutcome(), Outcome::NotWritable);

    // The same after a reset; another chip has another.
    chip.resetNow();
    clock.advance(650ms);
    ASSERT_TRUE(write8(reg::PAGE_ID, 1));
    std::array<uint8_t, 16> again{};
    ASSERT_TRUE(chip.read(0x50, again.data(), again.size()));
    EXPECT_EQ(again, id);
    ChipOptions otherSeed;
    otherSeed.seed = 2;
    Chip other(clock, otherSeed);
    const uint8_t one = 1;
    ASSERT_TRUE(other.write(reg::PAGE_ID, &one, 1));
    std::array<uint8_t, 16> otherId{};
    ASSERT_TRUE(other.read(0x50, otherId.data(), otherId.size()));
    EXPECT_NE(otherId, id);
}

TEST_F(SimChip, ASensorThatReachesCalibrationLevel3HoldsItsOffsets) {
    // The offset registers (0x55..0x6A) as the bus reads them, in configuration mode.
    auto offsets = [&] {
        std::array<uint8_t, 22> b{};
        EXPECT_TRUE(chip.read(reg::ACC_OFFSET_X_LSB, b.data(), b.size()));
        return b;
    };
    using Bytes = std::array<uint8_t, 22>;
    // accelerometer -18, 27, -9; magnetometer -142, 88, 215; gyroscope 2, -4, 1; radii 1000, 703
    const Bytes accel{0xEE, 0xFF, 0x1B, 0x00, 0xF7, 0xFF, 0, 0,    0,    0, 0,
                      0,    0,    0,    0,    0,    0,    0, 0xE8, 0x03, 0, 0};
    const Bytes accelGyro{0xEE, 0xFF, 0x1B, 0x00, 0xF7, 0xFF, 0,    0,    0,    0, 0,
                          0,    0x02, 0x00, 0xFC, 0xFF, 0x01, 0x00, 0xE8, 0x03, 0, 0};
    const Bytes all{0xEE, 0xFF, 0x1B, 0x00, 0xF7, 0xFF, 0x72, 0xFF, 0x58, 0x00, 0xD7,
                    0x00, 0x02, 0x00, 0xFC, 0xFF, 0x01, 0x00, 0xE8, 0x03, 0xBF, 0x02};
    // Levels rise sensor by sensor (CALIB_STAT: system, gyroscope, accelerometer, magnetometer).
    struct Step {
        uint8_t calibStat;
        Bytes expected;
    };
    const Step steps[] = {{0x00, Bytes{}},   {0x28, Bytes{}}, {0x0C, accel},
                          {0x3E, accelGyro}, {0xFF, all},     {0x00, all}};
    for (const Step& s : steps) {
        SCOPED_TRACE(int(s.calibStat));
        chip.setCalibrationStatus(s.calibStat);
        EXPECT_EQ(offsets(), s.expected);
    }

    // Offsets written while calibrated stay: only reaching level 3 puts the chip's own.
    chip.setCalibrationStatus(0xFF);
    const Bytes written{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                        12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    ASSERT_TRUE(chip.write(reg::ACC_OFFSET_X_LSB, written.data(), written.size()));
    chip.setCalibrationStatus(0xFF);
    EXPECT_EQ(offsets(), written);

    // A reset clears the calibration: every level back to 0, the offsets back to their
    // defaults, whether written or the chip's own, over the bus or spontaneous.
    for (bool overTheBus : {true, false}) {
        SCOPED_TRACE(overTheBus ? "SYS_TRIGGER RST_SYS" : "a spontaneous reset");
        ASSERT_TRUE(chip.write(reg::ACC_OFFSET_X_LSB, written.data(), written.size()));
        if (overTheBus) {
            ASSERT_TRUE(write8(reg::SYS_TRIGGER, 0x20));
        } else {
            chip.resetNow();
        }
        clock.advance(650ms);
        EXPECT_EQ(read8(reg::CALIB_STAT), 0x00);
        EXPECT_EQ(offsets(), Bytes{});
        // Calibrating again puts the chip's own offsets back.
        chip.setCalibrationStatus(0xFF);
        EXPECT_EQ(offsets(), all);
    }
}

// A chip given a calibration time calibrates itself over that time after power-on, and starts
// again after every reset: the gyroscope first, then the accelerometer, the magnetometer, and
// the system last.
TEST(SimChipCalibration, ACalibrationTimeRisesTheLevelsAgainAfterEveryReset) {
    VirtualClock clock;
    ChipOptions options;
    options.calibrationTime = 1s;
    Chip chip(clock, options);
    auto calibStat = [&] {
        uint8_t v = 0;
        EXPECT_TRUE(chip.read(reg::CALIB_STAT, &v, 1));
        return v;
    };
    struct Step {
        Micros after;  // since the chip answers
        uint8_t calibStat;
    };
    const Step rise[] = {{0ms, 0x00},   {200ms, 0x00}, {350ms, 0x10},  {500ms, 0x15},
                         {700ms, 0x69}, {850ms, 0xAA}, {1000ms, 0xFF}, {5000ms, 0xFF}};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after power-on" : "after a reset");
        const Micros start = clock.now();
        for (const Step& s : rise) {
            clock.advance(start + s.after - clock.now());
            EXPECT_EQ(calibStat(), s.calibStat) << s.after.count() << " us";
        }
        EXPECT_NE(chip.offsets(), (std::array<uint8_t, 22>{}));
        chip.resetNow();
        clock.advance(650ms);
        EXPECT_EQ(chip.offsets(), (std::array<uint8_t, 22>{}));
    }

    // No time at all: calibrated as soon as it answers.
    options.calibrationTime = 0s;
    Chip calibrated(clock, options);
    calibrated.resetNow();
    clock.advance(650ms);
    uint8_t v = 0;
    ASSERT_TRUE(calibrated.read(reg::CALIB_STAT, &v, 1));
    EXPECT_EQ(v, 0xFF);
}

TEST_F(SimChip, InLowPowerAndSuspendAWriteSoonerThan450usAfterTheLastIsRefused) {
    struct Case {
        uint8_t power;
        bool refused;
    };
    const Case cases[] = {{0x00, false}, {0x01, true}, {0x02, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PWR_MODE " << int(c.power));
        ASSERT_TRUE(write8(reg::PWR_MODE, c.power));  // the write that enters counts as slow
        clock.advance(449us);
        EXPECT_EQ(write8(reg::UNIT_SEL, 0x01), !c.refused);
        EXPECT_EQ(lastOutcome(), c.refused ? Outcome::TooSoon : Outcome::Ok);
        EXPECT_EQ(read8(reg::UNIT_SEL), c.refused ? 0x80 : 0x01);  // reads are not held up
        // A refused write does not restart the wait.
        clock.advance(1us);
        EXPECT_TRUE(write8(reg::UNIT_SEL, 0x80));
        EXPECT_EQ(lastOutcome(), Outcome::Ok);
        clock.advance(450us);
        // Leaving the slow mode is a write made in it: the next one still waits.
        ASSERT_TRUE(write8(reg::PWR_MODE, 0x00));
        EXPECT_EQ(write8(reg::UNIT_SEL, 0x80), !c.refused);
        clock.advance(450us);
    }
}

// A chip in low-power mode that falls asleep after 1 s without motion: no-motion on every axis
// (ACC_NM_SET 0x01, a threshold the slow turn stays under), any-motion (a shake) wakes it.
struct SimChipLowPower : testing::Test {
    VirtualClock clock;
    Chip chip{clock, [] {
                  ChipOptions o;
                  o.script.events = {{ScriptedMotion::Shake, 4s, 1s}};
                  return o;
              }()};

    void write8(uint8_t r, uint8_t v) {
        ASSERT_TRUE(chip.write(r, &v, 1)) << "register " << int(r);
        clock.advance(450us);
    }
    std::array<uint8_t, 45> burst() {
        std::array<uint8_t, 45> b{};
        EXPECT_TRUE(chip.read(reg::ACC_DATA_X_LSB, b.data(), b.size()));
        return b;
    }
    // Runs in `mode` in low-power mode, no-motion and any-motion enabled and routed to INT.
    void start(OpMode mode) {
        write8(reg::PAGE_ID, 1);
        write8(0x12, 0x1C);  // ACC_INT_Settings: X, Y, Z; one slope point for any-motion
        write8(0x15, 0xFF);  // ACC_NM_THRES
        write8(0x16, 0x01);  // ACC_NM_SET: no-motion, 1 s
        write8(0x10, 0xC0);  // INT_EN: no-motion, any-motion
        write8(0x0F, 0xC0);  // INT_MSK
        write8(reg::PAGE_ID, 0);
        write8(reg::UNIT_SEL, 0x00);
        write8(reg::PWR_MODE, 0x01);
        write8(reg::OPR_MODE, static_cast<uint8_t>(mode));
        clock.advance(7ms);
        start_ = chip.currentSampleIndex();
    }
    Sample sampleOf(uint64_t index) {
        return motionSample(index, Motion::Turning, {}, {{{ScriptedMotion::Shake, 4s, 1s}}});
    }
    uint64_t start_ = 0;
};

TEST_F(SimChipLowPower, AfterNoMotionOnlyTheAccelerometerRunsAndAnyMotionWakesTheRest) {
    start(OpMode::AMG);
    const uint64_t k0 = start_;
    auto expect = [&](uint64_t shown, uint64_t held, const char* when) {
        SCOPED_TRACE(when);
        const std::array<uint8_t, 45> b = burst();
        const std::array<uint8_t, 45> now = encodeOutputs(sampleOf(shown));
        const std::array<uint8_t, 45> old = encodeOutputs(sampleOf(held));
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + 6, now.begin())) << "accelerometer";
        EXPECT_TRUE(std::equal(b.begin() + 6, b.begin() + 18, old.begin() + 6))
            << "magnetometer and gyroscope";
        EXPECT_EQ(b[44], now[44]) << "temperature";
    };
    clock.advance(990ms);
    expect(k0 + 99, k0 + 99, "awake before 1 s without motion");
    EXPECT_FALSE(chip.interruptPinHigh());

    clock.advance(2s);  // asleep from 1 s on: the no-motion interrupt fired
    expect(k0 + 299, k0 + 100, "asleep");
    EXPECT_TRUE(chip.interruptPinHigh());
    EXPECT_EQ(chip.peek(0, 0x37), 0x80);  // INT_STA: no-motion
    write8(reg::SYS_TRIGGER, 0x40);       // RST_INT

    // The shake starts at 4 s; its first slope point over the threshold (4.008 s) wakes the
    // chip, and the other sensors run again 5 ms after that.
    clock.advance(1019100us);  // 4.01 s of sensing
    expect(k0 + 401, k0 + 100, "waking");
    EXPECT_TRUE(chip.interruptPinHigh());
    EXPECT_EQ(chip.peek(0, 0x37), 0x40);  // INT_STA: any-motion
    clock.advance(10ms);
    expect(k0 + 402, k0 + 402, "awake again");
}

TEST_F(SimChipLowPower, ModesWithoutTheAccelerometerReportLowPowerModeUnavailable) {
    for (OpMode mode : {OpMode::MagOnly, OpMode::GyroOnly, OpMode::MagGyro, OpMode::AccOnly}) {
        SCOPED_TRACE(static_cast<int>(mode));
        write8(reg::OPR_MODE, 0);
        clock.advance(19ms);
        write8(reg::PWR_MODE, 0x01);
        write8(reg::OPR_MODE, static_cast<uint8_t>(mode));
        clock.advance(7ms);
        const bool available = mode == OpMode::AccOnly;
        EXPECT_EQ(chip.peek(0, 0x39), available ? 6 : 1);  // SYS_STATUS: running, or error
        EXPECT_EQ(chip.peek(0, 0x3A), available ? 0 : 7);  // SYS_ERR
    }
}

TEST(SimChipSuspend, TheSensorsRunTheWakeUpTimeAfterLeavingSuspend) {
    VirtualClock clock;
    ChipOptions options;
    options.wakeUpTime = 50ms;
    Chip chip(clock, options);
    auto write8 = [&](uint8_t r, uint8_t v) {
        ASSERT_TRUE(chip.write(r, &v, 1));
        clock.advance(450us);
    };
    write8(reg::PWR_MODE, 0x02);
    write8(reg::PWR_MODE, 0x00);
    write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF));
    clock.advance(48ms);  // 48.9 ms since leaving suspend; the mode switch took 7 ms
    EXPECT_EQ(chip.currentSampleIndex(), 0u);
    clock.advance(12ms);  // 10.9 ms of sensing
    EXPECT_EQ(chip.currentSampleIndex(), 1u);
}
