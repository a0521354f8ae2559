// Motion events on the simulated chip: the interrupt settings as register bytes at each range,
// refused values, read-back, restores, the status and pin release, and the polling reader on the
// virtual clock. (The GPIO edge mode is in test_gpio_reader.)
#include "src/motion_events.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// ACC_Config and GYR_Config_0 values selecting a range (bandwidth and power as begin(AMG) sets).
constexpr uint8_t kAcc4g = 0x1D, kAcc16g = 0x1F;
constexpr uint8_t kGyr2000 = 0x00, kGyr250 = 0x03;

// A handle brought up in AMG mode, where the ranges are the chip's, set to the given ones.
struct RangedHandle : SimHandle {
    // The ranges are poked into the simulated chip after begin, behind the driver's back, so
    // setInterruptConfig can learn them only by reading the registers. The history is cleared
    // last, so a test's log starts with the transactions of its own calls.
    RangedHandle(uint8_t accConfig = kAcc4g, uint8_t gyrConfig0 = kGyr2000) {
        EXPECT_TRUE(imu.begin(OpMode::AMG));
        chip.poke(1, reg::ACC_Config, accConfig);
        chip.poke(1, reg::GYR_Config_0, gyrConfig0);
        clearHistory();
    }

    // The value last written to page-1 register `r`, or -1.
    int written(uint8_t r) {
        // -1 lies outside the values of a byte, so a register that was not written cannot match an
        // expected value. A later write replaces an earlier one, and writes of more than one byte
        // are passed over.
        int value = -1;
        for (const Write& w : writes())
            if (w.page == 1 && w.reg == r && w.bytes.size() == 1) value = w.bytes[0];
        return value;
    }
};

// The writes of one configuration window in `modeByte`, holding `r` (page 1, write order).
std::vector<Write> windowWrites(const detail::InterruptRegisters& r, uint8_t modeByte) {
    // The third argument of W is the page selected when the write happens. That is why the write
    // that returns to page 0 is itself expected on page 1.
    std::vector<Write> out = {W(reg::OPR_MODE, 0x00), W(reg::PAGE_ID, 0x01)};
    // Register images are indexed by distance from kInterruptFirst, while the writes follow the
    // driver's own order, so the expected list depends on kInterruptWriteOrder and not on
    // ascending addresses.
    for (const detail::InterruptRegister& ir : detail::kInterruptWriteOrder)
        out.push_back(W(ir.reg, r[ir.reg - detail::kInterruptFirst], 1));
    out.push_back(W(reg::PAGE_ID, 0x00, 1));
    out.push_back(W(reg::OPR_MODE, modeByte));
    return out;
}

// Keeps the writes made while page 1 is selected, plus the write on page 0 that selects it. The
// result therefore also shows how often page 1 was entered, and an empty list means that it was
// not written to at all.
std::vector<Write> page1Writes(SimBench& b) {
    std::vector<Write> out;
    for (const Write& w : b.writes())
        if (w.page == 1 || (w.reg == reg::PAGE_ID && w.bytes == std::vector<uint8_t>{1}))
            out.push_back(w);
    return out;
}

// A configuration with every source on and every value off its register's grid.
InterruptConfig everySourceOn() {
    // No-motion is enabled without driving the pin and high-g drives the pin without being
    // enabled, so a mix-up of the two flags shows. Any-motion and no-motion must name the same
    // axes here, because differing axes are refused while both are on.
    InterruptConfig c;
    c.anyMotion = {true, true, 1.0f, 3, {true, false, true}};
    c.noMotion = {true, false, false, 0.2f, 28.7f, 1, {true, false, true}};
    c.highG = {false, true, 9.80665f, 101.0f, {false, true, false}};
    // Seven samples and 30 awake samples lie between settings; they are taken as 8 and 32. The 21
    // ms of the high-rate source likewise becomes 20 ms, the nearest multiple of 2.5 ms.
    c.gyroAnyMotion = {true, false, 0.5f, 7, 30, false, {true, false, false}};
    c.gyroHighRate = {true, true, 10.0f, 2.2f, 21.0f, true, {false, false, true}};
    return c;
}

}  // namespace

// Checks the encoding against hand-worked bytes, one register per row. The tests of the write
// sequence take their expected bytes from encodeInterruptConfig itself, so an error in the encoder
// would show here and not there.
TEST(InterruptSettings, AreWrittenAsTheRegisterValuesOfTheRangeInForce) {
    struct Row {
        const char* what;
        uint8_t accConfig, gyrConfig0;
        std::function<void(InterruptConfig&)> set;
        uint8_t reg;
        uint8_t value;
    };
    const Row rows[] = {
        // 7.81 mg per step at 4 g, 31.25 mg at 16 g.
        {"any-motion 1 m/s² at 4 g", kAcc4g, kGyr2000,
         [](auto& c) {
             // One step is range/512 g: 4/512 · 9.80665 = 0.0766 m/s². 1 m/s² is 13.05 steps,
             // written as 13.
             c.anyMotion.enabled = true;
             c.anyMotion.threshold = 1.0f;
         },
         reg::ACC_AM_THRES, 13},
        {"any-motion 1 m/s² at 16 g", kAcc16g, kGyr2000,
         [](auto& c) {
             // At 16 g the step is four times as large, 0.3065 m/s², so the same threshold is 3.26
             // steps and is written as 3.
             c.anyMotion.enabled = true;
             c.anyMotion.threshold = 1.0f;
         },
         reg::ACC_AM_THRES, 3},
        {"any-motion 3 samples on x and z, high-g axes as they were", kAcc4g, kGyr2000,
         [](auto& c) {
             // Three fields share the byte: samples less one (3 gives 2) in bits 0 and 1, the
             // any-motion axes from bit 2 (x and z give 5) and the high-g axes from bit 5. Setting
             // one source must leave the other's axes at their default of all three, 7.
             c.anyMotion = {true, false, 0.0f, 3, {true, false, true}};
         },
         reg::ACC_INT_Settings, 0x02 | 0x05 << 2 | 0x07 << 5},
        {"no-motion 0.2 m/s² at 4 g", kAcc4g, kGyr2000,
         [](auto& c) {
             // 0.2 / 0.0766 = 2.61 steps, which rounds up to 3; a truncating conversion would give
             // 2.
             c.noMotion.enabled = true;
             c.noMotion.threshold = 0.2f;
         },
         reg::ACC_NM_THRES, 3},
        {"no-motion 0.2 m/s² at 16 g", kAcc16g, kGyr2000,
         [](auto& c) {
             // 0.2 / 0.3065 = 0.65 steps, which rounds to 1. Truncation would write 0 here.
             c.noMotion.enabled = true;
             c.noMotion.threshold = 0.2f;
         },
         reg::ACC_NM_THRES, 1},
        {"no-motion after 16.4 s", kAcc4g, kGyr2000,
         [](auto& c) {
             // Durations from 1 to 16 s are coded as seconds less one: 16.4 s is nearest to 16 s,
             // code 15. The code sits above bit 0, which is set for no-motion and clear for
             // slow-motion.
             c.noMotion.enabled = true;
             c.noMotion.duration = 16.4f;
         },
         reg::ACC_NM_SET, 15 << 1 | 1},
        {"no-motion after 28 s", kAcc4g, kGyr2000,
         [](auto& c) {
             // Above 16 s the codes go on from 16 in steps of 4 s starting at 20 s, so 28 s is 16
             // + (28 - 20) / 4 = 18.
             c.noMotion.enabled = true;
             c.noMotion.duration = 28;
         },
         reg::ACC_NM_SET, 18 << 1 | 1},
        {"no-motion after 200 s", kAcc4g, kGyr2000,
         [](auto& c) {
             // From code 32 the steps are 8 s starting at 88 s: 32 + (200 - 88) / 8 = 46. The
             // three duration rows take one value from each of these scales.
             c.noMotion.enabled = true;
             c.noMotion.duration = 200;
         },
         reg::ACC_NM_SET, 46 << 1 | 1},
        {"slow-motion over 3 samples", kAcc4g, kGyr2000,
         [](auto& c) {
             // In slow-motion the same bits hold the sample count less one instead of a duration,
             // so 3 samples give 2, and bit 0 stays clear.
             c.noMotion.enabled = true;
             c.noMotion.slowMotion = true;
             c.noMotion.samples = 3;
         },
         reg::ACC_NM_SET, 2 << 1},
        // Twice the any-motion step.
        {"high-g 1 g at 4 g", kAcc4g, kGyr2000,
         [](auto& c) {
             // The high-g step at 4 g is 0.1532 m/s², so 9.80665 m/s² is exactly 64 steps; at 16 g
             // it is 16.
             c.highG.enabled = true;
             c.highG.threshold = 9.80665f;
         },
         reg::ACC_HG_THRES, 64},
        {"high-g 1 g at 16 g", kAcc16g, kGyr2000,
         [](auto& c) {
             c.highG.enabled = true;
             c.highG.threshold = 9.80665f;
         },
         reg::ACC_HG_THRES, 16},
        {"high-g for 100 ms", kAcc4g, kGyr2000,
         [](auto& c) {
             // The duration is coded in 2 ms steps less one: 100 / 2 - 1 = 49. Setting drivesPin
             // alone is enough for the source to count as on.
             c.highG.drivesPin = true;
             c.highG.duration = 100.0f;
         },
         reg::ACC_HG_DURATION, 49},
        {"high-g on y, any-motion axes as they were", kAcc4g, kGyr2000,
         [](auto& c) {
             // The reverse of the shared-byte row above: y alone gives 2 in the high-g field,
             // while the any-motion axes stay at 7 and its sample field at 0.
             c.highG = {true, false, 0.0f, 32.0f, {false, true, false}};
         },
         reg::ACC_INT_Settings, 0x07 << 2 | 0x02 << 5},
        // 1 °/s per step at 2000 °/s, 0.125 °/s at 250 °/s.
        {"gyro any-motion 0.5 rad/s at 2000 °/s", kAcc4g, kGyr2000,
         [](auto& c) {
             // 0.5 rad/s is 28.65 °/s, written as 29 steps of 1 °/s.
             c.gyroAnyMotion.enabled = true;
             c.gyroAnyMotion.threshold = 0.5f;
         },
         reg::GYR_AM_THRES, 29},
        {"gyro any-motion 0.05 rad/s at 250 °/s", kAcc4g, kGyr250,
         [](auto& c) {
             // 0.05 rad/s is 2.865 °/s, or 22.9 steps of 0.125 °/s, written as 23.
             c.gyroAnyMotion.enabled = true;
             c.gyroAnyMotion.threshold = 0.05f;
         },
         reg::GYR_AM_THRES, 23},
        {"gyro any-motion 8 samples, awake 32", kAcc4g, kGyr2000,
         [](auto& c) {
             // Samples are coded in fours less one, 8 / 4 - 1 = 1. The awake count doubles with
             // each code from 8 upwards, so 32 is code 2 in the field from bit 2.
             c.gyroAnyMotion.enabled = true;
             c.gyroAnyMotion.samples = 8;
             c.gyroAnyMotion.awakeSamples = 32;
         },
         reg::GYR_AM_SET, 1 | 2 << 2},
        // (62.26 + 62.5·k)·range/2000 °/s for threshold and hysteresis alike.
        {"gyro high-rate 10 rad/s, hysteresis 2.2 rad/s at 2000 °/s", kAcc4g, kGyr2000,
         [](auto& c) {
             // 10 rad/s is 572.96 °/s, and (572.96 - 62.26) / 62.5 = 8.17 gives 8. The hysteresis
             // of 126.05 °/s gives 1.02, so 1, in the field from bit 5.
             c.gyroHighRate.enabled = true;
             c.gyroHighRate.threshold = 10.0f;
             c.gyroHighRate.hysteresis = 2.2f;
         },
         reg::GYR_HR_Z_SET, 8 | 1 << 5},
        {"gyro high-rate 1 rad/s, hysteresis 0.3 rad/s at 250 °/s", kAcc4g, kGyr250,
         [](auto& c) {
             // At 250 °/s both the base and the step shrink to an eighth. 1 rad/s is 57.3 °/s,
             // (57.3 · 8 - 62.26) / 62.5 = 6.34, so 6; 0.3 rad/s comes to 1.2, so 1.
             c.gyroHighRate.enabled = true;
             c.gyroHighRate.threshold = 1.0f;
             c.gyroHighRate.hysteresis = 0.3f;
         },
         reg::GYR_HR_X_SET, 6 | 1 << 5},
        {"gyro high-rate for 20 ms", kAcc4g, kGyr2000,
         [](auto& c) { c.gyroHighRate.duration = 20.0f; }, reg::GYR_DUR_Y, 7},
        {"gyro axes and filters", kAcc4g, kGyr2000,
         [](auto& c) {
             // The any-motion axes take the low bits (x gives 1) and the high-rate axes the bits
             // from 3 (z gives 4). Bit 6 is set when the any-motion source is not filtered, so the
             // flag is inverted on its way to the register.
             c.gyroAnyMotion.axes = {true, false, false};
             c.gyroAnyMotion.filtered = false;
             c.gyroHighRate.axes = {false, false, true};
         },
         reg::GYR_INT_SETTING, 0x01 | 0x04 << 3 | 0x40},
        // Enabling and routing are separate.
        {"enabled: any-motion and high-g", kAcc4g, kGyr2000,
         [](auto& c) {
             // no-motion drives the pin without being enabled, so its bit 0x80 must be missing
             // from INT_EN here and present in INT_MSK in the next row. Any-motion is the opposite
             // case.
             c.anyMotion.enabled = c.highG.enabled = c.highG.drivesPin = true;
             c.noMotion.drivesPin = true;
         },
         reg::INT_EN, 0x40 | 0x20},
        {"routed: no-motion and high-g", kAcc4g, kGyr2000,
         [](auto& c) {
             c.anyMotion.enabled = c.highG.enabled = c.highG.drivesPin = true;
             c.noMotion.drivesPin = true;
         },
         reg::INT_MSK, 0x80 | 0x20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new handle and chip for each row, so that no register value or recorded configuration
        // of an earlier row can satisfy a later one.
        RangedHandle h(row.accConfig, row.gyrConfig0);
        InterruptConfig config;
        row.set(config);
        ASSERT_TRUE(h.imu.setInterruptConfig(config));
        // The first check looks at the bytes sent on the bus, the second at what the chip holds
        // afterwards; a write that the chip ignored would pass the first alone.
        EXPECT_EQ(h.written(row.reg), row.value);
        EXPECT_EQ(h.chip.peek(1, row.reg), row.value) << "taken in configuration mode";
    }
}

TEST(InterruptSettings, AreWrittenInOneConfigurationWindowAfterTheRangesAreRead) {
    const InterruptConfig config = everySourceOn();
    // One expected image serves both halves of the test: 4 g and 2000 °/s are assumed in NDOF, and
    // they are also the ranges RangedHandle sets by default.
    const detail::InterruptRegisters expected =
        detail::encodeInterruptConfig(config, detail::SensorRanges{4, 2000});
    // The same settings on every high-rate axis.
    EXPECT_EQ(expected[reg::GYR_HR_X_SET - detail::kInterruptFirst],
              expected[reg::GYR_HR_Z_SET - detail::kInterruptFirst]);
    EXPECT_EQ(expected[reg::GYR_DUR_X - detail::kInterruptFirst],
              expected[reg::GYR_DUR_Y - detail::kInterruptFirst]);

    // A fusion mode: the ranges are assumed, nothing is read first.
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    h.clearHistory();
    ASSERT_TRUE(h.imu.setInterruptConfig(config));
    EXPECT_THAT(h.writes(), ElementsAreArray(windowWrites(expected, 0x0C)));
    // 19 ms is the wait for the switch into configuration mode and 7 ms the wait for the switch
    // back out. Two waits mean the whole set of registers cost a single pair of mode switches.
    EXPECT_THAT(h.waitsMs(), ElementsAreArray({19, 7}));
    EXPECT_EQ(h.chip.effectiveMode(), OpMode::NDOF);
    for (const detail::InterruptRegister& r : detail::kInterruptWriteOrder)
        EXPECT_EQ(h.chip.peek(1, r.reg), expected[r.reg - detail::kInterruptFirst]) << r.name;

    // Outside them: page 1 is selected to read ACC_Config..GYR_Config_0, then the window.
    RangedHandle amg;
    ASSERT_TRUE(amg.imu.setInterruptConfig(config));
    // Reading the ranges happens before the window, still in AMG mode, and goes back to page 0
    // before the mode is changed.
    std::vector<Write> amgWrites = {W(reg::PAGE_ID, 0x01), W(reg::PAGE_ID, 0x00, 1)};
    for (const Write& w : windowWrites(expected, 0x07))
        amgWrites.push_back(w);
    EXPECT_THAT(amg.writes(), ElementsAreArray(amgWrites));
    const auto log = amg.chip.transactions();
    // Stops the test before log[1] is used if the log is too short to index.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1].op, sim::Op::Read);
    EXPECT_EQ(log[1].page, 1);
    EXPECT_EQ(log[1].reg, reg::ACC_Config);
    // Entry 0 selects page 1 and entry 1 is one read of three consecutive registers, so both range
    // registers arrive in a single transaction.
    EXPECT_EQ(log[1].bytes.size(), 3u);
}

// Most rows break one rule and keep the fields checked before it valid, so the message can be
// compared in full. The limits in the messages depend on the range in force, which the 4 g and 16
// g rows show for the same field.
TEST(InterruptSettings, RefusedValuesNameTheFieldAndTheRangeAndWriteNothing) {
    struct Row {
        uint8_t accConfig;
        std::function<void(InterruptConfig&)> set;
        const char* message;
    };
    const Row rows[] = {
        {kAcc4g,
         [](auto& c) {
             // The largest code is 255: 255 · 0.07661 = 19.537 m/s². The message shows 19.53, cut
             // down and not rounded up, so the limit it names is itself accepted.
             c.anyMotion.enabled = true;
             c.anyMotion.threshold = 25.0f;
         },
         "anyMotion.threshold: 25 m/s² is outside 0 to 19.53 m/s² at the 4 g range"},
        {kAcc16g,
         [](auto& c) {
             c.anyMotion.enabled = true;
             c.anyMotion.threshold = 80.0f;
         },
         "anyMotion.threshold: 80 m/s² is outside 0 to 78.14 m/s² at the 16 g range"},
        {kAcc4g,
         [](auto& c) {
             // The pin flag alone makes the source count as on, so its values are checked although
             // it is not enabled. The threshold is valid, which leaves the sample count as the
             // reason.
             c.anyMotion.drivesPin = true;
             c.anyMotion.threshold = 1.0f;
             c.anyMotion.samples = 5;
         },
         "anyMotion.samples: 5 is outside 1 to 4"},
        {kAcc4g,
         [](auto& c) {
             c.noMotion.enabled = true;
             c.noMotion.duration = 400;
         },
         "noMotion.duration: 400 s is outside 1 to 336 s"},
        {kAcc4g,
         [](auto& c) {
             // The sample count matters for no-motion only with slowMotion set. Zero has no code,
             // because the register holds the count less one.
             c.noMotion.enabled = true;
             c.noMotion.slowMotion = true;
             c.noMotion.samples = 0;
         },
         "noMotion.samples: 0 is outside 1 to 4"},
        {kAcc4g,
         [](auto& c) {
             // A high-g step is twice the any-motion step, so the upper limit doubles too: 255 ·
             // 0.15323 = 39.07 m/s².
             c.highG.enabled = true;
             c.highG.threshold = -1.0f;
         },
         "highG.threshold: -1 m/s² is outside 0 to 39.07 m/s² at the 4 g range"},
        {kAcc4g,
         [](auto& c) {
             c.highG.drivesPin = true;
             c.highG.threshold = 1.0f;
             c.highG.duration = 1.0f;
         },
         "highG.duration: 1 ms is outside 2 to 512 ms"},
        {kAcc4g,
         [](auto& c) {
             // NaN compares false with both limits, so a plain test for "below" or "above" would
             // let it through. The upper limit is 127 steps of 1 °/s, which is 2.216 rad/s.
             c.gyroAnyMotion.enabled = true;
             c.gyroAnyMotion.threshold = std::nanf("");
         },
         "gyroAnyMotion.threshold: nan rad/s is outside 0 to 2.216 rad/s at the 2000 °/s range"},
        {kAcc4g,
         [](auto& c) {
             c.gyroAnyMotion.enabled = true;
             c.gyroAnyMotion.threshold = 0.1f;
             c.gyroAnyMotion.awakeSamples = 128;
         },
         "gyroAnyMotion.awakeSamples: 128 is outside 8 to 64"},
        // The smallest high-rate setting is not zero.
        {kAcc4g,
         [](auto& c) {
             // The threshold is left at its default of 0, below the 62.26 °/s (1.087 rad/s) that
             // code 0 stands for. The hysteresis is just above that level, so it is not what gets
             // refused.
             c.gyroHighRate.enabled = true;
             c.gyroHighRate.hysteresis = 1.1f;
         },
         "gyroHighRate.threshold: 0 rad/s is outside 1.087 to 34.9 rad/s at the 2000 °/s range"},
        {kAcc4g,
         [](auto& c) {
             // The hysteresis has only codes 0 to 3, so it ends at 62.26 + 3 · 62.5 = 249.76 °/s,
             // or 4.359 rad/s. The threshold goes on to code 31 and 34.9 rad/s.
             c.gyroHighRate.enabled = true;
             c.gyroHighRate.threshold = 2.0f;
             c.gyroHighRate.hysteresis = 5.0f;
         },
         "gyroHighRate.hysteresis: 5 rad/s is outside 1.087 to 4.359 rad/s at the 2000 °/s "
         "range"},
        {kAcc4g,
         [](auto& c) {
             c.gyroHighRate.drivesPin = true;
             c.gyroHighRate.threshold = 2.0f;
             c.gyroHighRate.hysteresis = 1.1f;
             c.gyroHighRate.duration = 700.0f;
         },
         "gyroHighRate.duration: 700 ms is outside 2.5 to 640 ms"},
        // NaN has no nearest setting, even for a source that is off.
        {kAcc4g, [](auto& c) { c.noMotion.threshold = std::nanf(""); },
         "noMotion.threshold: nan m/s² is outside 0 to 19.53 m/s² at the 4 g range"},
        {kAcc4g,
         [](auto& c) {
             // One source is enabled and the other only drives the pin, yet both count as on.
             // Their axes differ in y, and the chip has a single any/no-motion axis field to hold
             // them.
             c.anyMotion.enabled = c.noMotion.drivesPin = true;
             c.noMotion.axes.y = false;
         },
         "noMotion.axes: must be the same as anyMotion.axes while both are on (the chip shares "
         "them)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        RangedHandle h(row.accConfig);
        InterruptConfig config;
        row.set(config);
        try {
            h.imu.setInterruptConfig(config);
            // ADD_FAILURE records the failure and carries on, so the checks on the bus and the
            // remaining rows still run.
            ADD_FAILURE() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), row.message);
        }
        // Only the page selection that read the ranges; nothing recorded either.
        EXPECT_THAT(h.writes(),
                    ElementsAreArray({W(reg::PAGE_ID, 0x01), W(reg::PAGE_ID, 0x00, 1)}));
        // The mode is unchanged, so the value was refused before the switch to configuration mode.
        EXPECT_EQ(h.chip.effectiveMode(), OpMode::AMG);
        h.clearHistory();
        // begin restores a recorded configuration, so a second begin that does not write
        // ACC_AM_THRES shows that the refused one was not kept.
        ASSERT_TRUE(h.imu.begin(OpMode::AMG));
        EXPECT_EQ(h.count(sim::Op::Write, reg::ACC_AM_THRES), 0u);
    }

    // In a fusion mode nothing at all reaches the bus.
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    h.clearHistory();
    InterruptConfig config;
    config.highG.enabled = true;
    // 40 m/s² is just over the 39.07 m/s² limit of the assumed 4 g range. As that range needs no
    // read in NDOF, the refusal comes before any transaction.
    config.highG.threshold = 40.0f;
    EXPECT_THROW(h.imu.setInterruptConfig(config), std::invalid_argument);
    EXPECT_THAT(h.chip.transactions(), IsEmpty());
}

TEST(InterruptSettings, ASourceThatIsOffTakesTheNearestSettingInsteadOfBeingRefused) {
    // The default record: every source off, the high-rate levels below their smallest setting.
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    InterruptConfig config;
    // Far above the 19.53 m/s² limit, but the source is off, so it is clamped to the top code 255.
    // The high-rate levels of 0 are raised the other way, to code 0. Refusing these would make the
    // default record unusable.
    config.anyMotion.threshold = 1000.0f;
    ASSERT_TRUE(h.imu.setInterruptConfig(config));
    EXPECT_EQ(h.chip.peek(1, reg::ACC_AM_THRES), 255);
    EXPECT_EQ(h.chip.peek(1, reg::GYR_HR_X_SET), 0x00);
    EXPECT_EQ(h.chip.peek(1, reg::INT_EN), 0x00);
    EXPECT_EQ(h.chip.peek(1, reg::INT_MSK), 0x00);
}

TEST(InterruptSettings, ReadBackInTheSameUnitsAsTheRoundedValues) {
    for (uint8_t accConfig : {kAcc4g, kAcc16g}) {
        SCOPED_TRACE(int(accConfig));
        RangedHandle h(accConfig, accConfig == kAcc4g ? kGyr2000 : kGyr250);
        h.clearHistory();
        // The expected values are worked out here from the step sizes, independently of the
        // driver's decoder. The two passes pair 4 g with 2000 °/s and 16 g with 250 °/s.
        const double accStep = (accConfig == kAcc4g ? 4 : 16) / 512.0 * 9.80665;
        const double gyroStep = (accConfig == kAcc4g ? 1.0 : 0.125) * M_PI / 180;
        InterruptConfig config = everySourceOn();
        // The 0.5 rad/s of everySourceOn would be 229 steps at 250 °/s, beyond the largest code of
        // 127, and would be refused. 0.05 rad/s fits both ranges: 3 steps at 2000 °/s and 23 at
        // 250 °/s.
        config.gyroAnyMotion.threshold = 0.05f;
        if (accConfig == kAcc16g) {  // and 250 °/s: 4.36 rad/s at most, hysteresis 0.54
            config.gyroHighRate.threshold = 1.0f;
            config.gyroHighRate.hysteresis = 0.2f;
        }
        const double hrThreshold = config.gyroHighRate.threshold;
        const double hrHysteresis = config.gyroHighRate.hysteresis;
        ASSERT_TRUE(h.imu.setInterruptConfig(config));
        // Taken before getInterruptConfig, because reading the settings selects page 1 as well and
        // would add its page writes to the list.
        const auto written = page1Writes(h);

        InterruptConfig got;
        ASSERT_TRUE(h.imu.getInterruptConfig(got));
        EXPECT_TRUE(got.anyMotion.enabled && got.anyMotion.drivesPin);
        EXPECT_FLOAT_EQ(got.anyMotion.threshold, std::round(1.0 / accStep) * accStep);
        EXPECT_EQ(got.anyMotion.samples, 3);
        EXPECT_TRUE(got.anyMotion.axes.x && !got.anyMotion.axes.y && got.anyMotion.axes.z);
        EXPECT_TRUE(got.noMotion.enabled && !got.noMotion.drivesPin && !got.noMotion.slowMotion);
        EXPECT_FLOAT_EQ(got.noMotion.threshold, std::round(0.2 / accStep) * accStep);
        EXPECT_EQ(got.noMotion.duration, 28.0f);
        EXPECT_TRUE(!got.highG.enabled && got.highG.drivesPin);
        // Divided and multiplied by two because the high-g step is double the any-motion step.
        EXPECT_FLOAT_EQ(got.highG.threshold, std::round(9.80665 / accStep / 2) * accStep * 2);
        EXPECT_EQ(got.highG.duration, 102.0f);  // 101 ms: the higher of two as near
        EXPECT_TRUE(!got.highG.axes.x && got.highG.axes.y && !got.highG.axes.z);
        EXPECT_FLOAT_EQ(got.gyroAnyMotion.threshold, std::round(0.05 / gyroStep) * gyroStep);
        EXPECT_EQ(got.gyroAnyMotion.samples, 8);
        EXPECT_EQ(got.gyroAnyMotion.awakeSamples, 32);
        EXPECT_FALSE(got.gyroAnyMotion.filtered);
        const double hrStep = 62.5 * gyroStep, hrBase = 62.26 * gyroStep;
        // For 10 rad/s at 2000 °/s this is code 8: 62.26 + 8 · 62.5 = 562.26 °/s, or 9.813 rad/s.
        // The base must be taken off before rounding and added again after it.
        EXPECT_FLOAT_EQ(got.gyroHighRate.threshold,
                        hrBase + std::round((hrThreshold - hrBase) / hrStep) * hrStep);
        EXPECT_FLOAT_EQ(got.gyroHighRate.hysteresis,
                        hrBase + std::round((hrHysteresis - hrBase) / hrStep) * hrStep);
        EXPECT_EQ(got.gyroHighRate.duration, 20.0f);
        EXPECT_TRUE(got.gyroHighRate.filtered);

        // Setting what was read back writes the same bytes again.
        h.clearHistory();
        // Values that were read back already lie on the register grid, so encoding them must give
        // the same codes. Without this, a program that reads, changes one field and writes back
        // would shift the other settings.
        ASSERT_TRUE(h.imu.setInterruptConfig(got));
        EXPECT_EQ(page1Writes(h), written);
    }
}

TEST(InterruptSettings, ReadTheChipsResetSettingsWithoutLeavingTheMode) {
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    h.clearHistory();
    InterruptConfig got;
    ASSERT_TRUE(h.imu.getInterruptConfig(got));
    // Page 1 read once, then page 0 again; no mode switch.
    EXPECT_THAT(h.writes(), ElementsAreArray({W(reg::PAGE_ID, 0x01), W(reg::PAGE_ID, 0x00, 1)}));
    EXPECT_FALSE(got.anyMotion.enabled || got.anyMotion.drivesPin);
    EXPECT_FLOAT_EQ(got.anyMotion.threshold, 20 * 4 / 512.0 * 9.80665);  // 0x14
    EXPECT_EQ(got.anyMotion.samples, 4);                                 // ACC_INT_Settings 0x03
    // 0x0B has bit 0 set, hence no-motion, and the code above it is 5, which means 6 s.
    EXPECT_FALSE(got.noMotion.slowMotion);                               // ACC_NM_SET 0x0B
    EXPECT_EQ(got.noMotion.duration, 6.0f);
    EXPECT_EQ(got.highG.duration, 32.0f);  // 0x0F
    // 0x0A splits into code 2 for the samples, (2 + 1) · 4 = 12, and code 2 for the awake count,
    // 32.
    EXPECT_EQ(got.gyroAnyMotion.samples, 12);
    EXPECT_EQ(got.gyroAnyMotion.awakeSamples, 32);                     // 0x0A
    EXPECT_FLOAT_EQ(got.gyroHighRate.threshold, 124.76 * M_PI / 180);  // 0x01
    // 0x19 is 25, and (25 + 1) · 2.5 ms = 65 ms.
    EXPECT_EQ(got.gyroHighRate.duration, 65.0f);                       // 0x19

    // On a failed read the caller's record must stay as it was; the 7 ms is a marker that no
    // decoded duration could equal, since those are even.
    h.chip.setAbsent(true);
    InterruptConfig untouched;
    untouched.highG.duration = 7.0f;
    EXPECT_FALSE(h.imu.getInterruptConfig(untouched));
    EXPECT_EQ(untouched.highG.duration, 7.0f);
}

TEST(InterruptSettings, ARecordedConfigurationIsRestoredByBeginAndAfterAReconnect) {
    const InterruptConfig config = everySourceOn();
    const detail::InterruptRegisters expected =
        detail::encodeInterruptConfig(config, detail::SensorRanges{4, 2000});
    // The list has no switch to configuration mode in front: begin and the reconnect already work
    // in that mode, so the restore needs no window of its own.
    std::vector<Write> restored = {W(reg::PAGE_ID, 0x01)};
    for (const detail::InterruptRegister& r : detail::kInterruptWriteOrder)
        restored.push_back(W(r.reg, expected[r.reg - detail::kInterruptFirst], 1));
    restored.push_back(W(reg::PAGE_ID, 0x00, 1));
    restored.push_back(W(reg::OPR_MODE, 0x0C));
    auto holdsTheSettings = [&](SimHandle& h) {
        for (const detail::InterruptRegister& r : detail::kInterruptWriteOrder) {
            if (h.chip.peek(1, r.reg) != expected[r.reg - detail::kInterruptFirst]) return false;
        }
        return true;
    };
    // Compares only the end of the history, since the rest of the bring-up comes before it. The
    // minimum keeps the iterator in bounds when fewer writes were made than expected; the
    // comparison then fails instead.
    auto tail = [&](SimHandle& h) {
        const auto w = h.writes();
        return std::vector<Write>(w.end() - std::min(w.size(), restored.size()), w.end());
    };

    for (bool byBegin : {true, false}) {
        SCOPED_TRACE(byBegin ? "begin" : "reconnect");
        SimHandle h;
        ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
        ASSERT_TRUE(h.imu.setInterruptConfig(config));
        h.clearHistory();
        if (byBegin) {
            ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
        } else {
            h.chip.failNext(3);  // a read that keeps failing: the recovery step reconnects
            EXPECT_EQ(h.imu.getMode(), OpMode::NDOF);
            EXPECT_EQ(h.chip.resets(), 2u);
        }
        // In configuration mode, just before the final mode.
        EXPECT_THAT(tail(h), ElementsAreArray(restored));
        EXPECT_TRUE(holdsTheSettings(h));
    }

    // None recorded: begin leaves the chip's interrupt registers alone.
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    EXPECT_THAT(page1Writes(h), IsEmpty());
}

TEST(InterruptStatus, IsReadOnPageZeroAndThePinReleaseKeepsTheClockSource) {
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    // 0x40 is any-motion and 0x04 gyro any-motion. The reserved bits in 0x13 must be masked out,
    // so 0x57 in the register is reported as 0x44.
    h.chip.poke(0, reg::INT_STA, 0x40 | 0x04 | 0x13);  // reserved bits 0, 1 and 4 too
    h.clearHistory();
    const MotionSources fired = h.imu.readInterruptStatus();
    EXPECT_EQ(fired.bits, 0x44);
    EXPECT_TRUE(fired.contains(MotionSource::AnyMotion));
    EXPECT_TRUE(fired.contains(MotionSource::GyroAnyMotion));
    EXPECT_FALSE(fired.contains(MotionSource::NoMotion));
    const auto log = h.chip.transactions();
    // A single transaction means that page 0 was taken as already selected and no page write was
    // spent on the status read.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].page, 0);
    EXPECT_EQ(log[0].reg, reg::INT_STA);

    // The first release runs before the crystal is selected, the second after it, when the clock
    // bit has to be carried along.
    ASSERT_TRUE(h.imu.resetInterrupt());
    h.imu.setExtCrystalUse(true);
    h.clearHistory();
    ASSERT_TRUE(h.imu.resetInterrupt());
    // 0xC0 is the interrupt reset 0x40 together with the clock selection 0x80. Writing 0x40 alone
    // would put the chip back on its internal clock.
    EXPECT_THAT(h.writes(), ElementsAreArray({W(reg::SYS_TRIGGER, 0xC0)}));

    // With the chip gone, the status read throws, because a returned 0 would look like "nothing
    // fired". The pin release has a result of its own and returns false.
    h.chip.setAbsent(true);
    try {
        h.imu.readInterruptStatus();
        FAIL() << "expected IMUError";
    } catch (const IMUError& e) {
        EXPECT_STREQ(e.what(), "Failed to read INT_STA");
    }
    EXPECT_FALSE(h.imu.resetInterrupt());
    EXPECT_STREQ(motionSourceName(MotionSource::NoMotion), "no_motion");
    EXPECT_STREQ(motionSourceName(static_cast<MotionSource>(0x10)), "unknown");
}

TEST(InterruptSettings, WarnWhenASourceIsOnWhoseSensorTheModeDoesNotRun) {
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::AccOnly));
    // Drops the messages of begin, so the comparison below sees those of setInterruptConfig alone.
    h.takeMessages();
    InterruptConfig config;
    config.anyMotion.enabled = true;
    // Driving the pin is enough to earn the warning. Any-motion is on as well, but its
    // accelerometer runs in AccOnly, so exactly one message is expected, and the settings are
    // still written.
    config.gyroAnyMotion.drivesPin = true;
    ASSERT_TRUE(h.imu.setInterruptConfig(config));
    EXPECT_THAT(h.takeMessages(),
                ElementsAreArray({Message{LogLevel::Warning,
                                          "Motion source gyro_any_motion is on, but its sensor "
                                          "does not run in mode AccOnly: it will not fire"}}));
}

TEST(MotionReader, TheStatusRegisterIsNeverReachedWhileAnotherThreadRunsASequence) {
    SimDevice d;
    d.open();
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // The thread takes the sequence lock first and then waits on the condition variable, which
    // gives up m but not the sequence. The sequence therefore stays held until release is set.
    std::thread sequence([&] {
        std::lock_guard<SequenceLock> lock(d.impl.sequence);
        std::unique_lock<std::mutex> l(m);
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> l(m);
        // Without this wait the calls below could run before the other thread owns the sequence,
        // and would then succeed.
        cv.wait(l, [&] { return held; });
    }
    uint8_t value = 0;
    bool busy = false;
    // The call gives up at once with busy set instead of blocking, which tells a held sequence
    // apart from a failed transfer. These checks are EXPECT and not ASSERT: returning early with
    // the thread still joinable would terminate the process.
    EXPECT_FALSE(d.impl.read8OutsideSequences(reg::INT_STA, value, busy));
    EXPECT_TRUE(busy);
    EXPECT_FALSE(d.impl.write8OutsideSequences(reg::SYS_TRIGGER, 0x40, busy));
    EXPECT_TRUE(busy);
    EXPECT_THAT(d.chip.transactions(), IsEmpty());
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    // The sequence is released only when the thread function returns, so the join has to come
    // before the reads that expect it free.
    sequence.join();

    d.chip.poke(0, reg::INT_STA, 0x80);
    EXPECT_TRUE(d.impl.read8OutsideSequences(reg::INT_STA, value, busy));
    EXPECT_FALSE(busy);
    EXPECT_EQ(value, 0x80);
    // Within a sequence of the calling thread itself.
    std::lock_guard<SequenceLock> lock(d.impl.sequence);
    EXPECT_TRUE(d.impl.write8OutsideSequences(reg::SYS_TRIGGER, 0x40, busy));
    EXPECT_FALSE(busy);
}

TEST(MotionReader, PollingDeliversWhatFiredWithTheTimeItWasReadAndReleasesThePin) {
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    h.chip.poke(0, reg::INT_STA, 0x40 | 0x20);
    h.clearHistory();
    std::mutex m;
    std::vector<MotionEvent> events;
    // 50 Hz gives a look every 20 ms. No interrupt settings were recorded on this handle, and both
    // poked sources are reported.
    ASSERT_TRUE(h.imu.startMotionEventPolling(50.0, [&](const MotionEvent& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
        h.chip.poke(0, reg::INT_STA, 0x00);  // the chip clears INT_STA as it is read
    }));
    EXPECT_FALSE(h.imu.startMotionEventReading(17, nullptr));  // already running
    ASSERT_TRUE(eventually([&] { return h.count(sim::Op::Read, reg::INT_STA) >= 5; }));
    // Stopping from this thread waits for the reader to end, so the transaction log no longer
    // grows while it is examined.
    h.imu.stopMotionEventReading();

    std::vector<sim::Transaction> statusReads;
    for (const sim::Transaction& t : h.chip.transactions())
        if (t.op == sim::Op::Read && t.reg == reg::INT_STA) statusReads.push_back(t);
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(statusReads[i].time - statusReads[i - 1].time, 20ms) << i;
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sources.bits, 0x60);
    // Transaction times count microseconds, hence the factor of 1000. The event carries the time
    // of the status read, not that of the callback.
    EXPECT_EQ(events[0].timestamp_ns, statusReads[0].time.count() * 1000);
    // One release, right after the read that saw something.
    EXPECT_THAT(h.writes(), ElementsAreArray({W(reg::SYS_TRIGGER, 0x40)}));
    const auto log = h.chip.transactions();
    EXPECT_EQ(log[1].op, sim::Op::Write);
    // Equal virtual times show that no wait lies between the read and the release, so the pin is
    // free again before the next look.
    EXPECT_EQ(log[1].time, statusReads[0].time);
}

TEST(MotionReader, NamesOnlyTheSourcesTheRecordedSettingsEnable) {
    // Only high-g enabled: any other bit INT_STA shows (a leftover, a bit flipped on the bus) is
    // no event, and a look that finds nothing else neither reports nor releases anything.
    InterruptConfig highGOnly;
    highGOnly.highG = {true, true, 29.42f, 32.0f, {true, true, true}};
    // The callback shares ownership of the vector and its mutex, so they outlive any copy of it
    // the reader holds. EXPECT is used because ASSERT returns without a value and would not
    // compile in a lambda that returns events.
    auto run = [&](SimHandle& h, size_t looks) {
        auto events = std::make_shared<std::vector<MotionEvent>>();
        auto m = std::make_shared<std::mutex>();
        EXPECT_TRUE(h.imu.startMotionEventPolling(50.0, [events, m](const MotionEvent& e) {
            std::lock_guard<std::mutex> lock(*m);
            events->push_back(e);
        }));
        EXPECT_TRUE(eventually([&] { return h.count(sim::Op::Read, reg::INT_STA) >= looks; }));
        h.imu.stopMotionEventReading();
        return *events;
    };
    const struct {
        uint8_t status;
        uint8_t reported;  // 0: no event
    } cases[] = {{0x80 | 0x40 | 0x08 | 0x04, 0}, {0x20 | 0x80 | 0x04, 0x20}, {0x20, 0x20}};
    // 0xCC holds four sources that are not enabled, so nothing may be reported or released. 0xA4
    // also contains high-g and must be cut down to 0x20.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        SimHandle h;
        ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
        ASSERT_TRUE(h.imu.setInterruptConfig(highGOnly));
        h.chip.poke(0, reg::INT_STA, c.status);
        h.clearHistory();
        const std::vector<MotionEvent> events = run(h, 3);
        if (c.reported) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].sources.bits, c.reported);
            EXPECT_THAT(h.writes(), ElementsAreArray({W(reg::SYS_TRIGGER, 0x40)}));
        } else {
            EXPECT_THAT(events, IsEmpty());
            EXPECT_THAT(h.writes(), IsEmpty());
        }
    }

    // Bit 7 of INT_STA is no-motion's: a bus that flips it now and then must not make events.
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    ASSERT_TRUE(h.imu.setInterruptConfig(highGOnly));
    // Turned on after begin and the settings, so that the disturbance falls on the status reads
    // and not on the configuration being recorded.
    h.chip.setCorruptionRate(0.3);
    EXPECT_THAT(run(h, 200), IsEmpty());
}

TEST(MotionReader, FollowsTheReaderRulesAndMayStopFromItsOwnCallback) {
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    h.chip.poke(0, reg::INT_STA, 0x80);
    h.imu.stopMotionEventReading();  // never started: returns at once
    std::atomic<int> calls{0};
    // The callback runs on the reader's thread, which is why the counters in this test are atomic.
    ASSERT_TRUE(h.imu.startMotionEventPolling(100.0, [&](const MotionEvent&) {
        ++calls;
        h.imu.stopMotionEventReading();  // only asks: the thread cannot join itself
    }));
    const std::string stopped = "Background motion event thread stopped.";
    auto stops = [&] {
        // The logger adds the stop message from the reader's thread, so counting takes the same
        // mutex that guards the messages.
        std::lock_guard<std::mutex> lock(h.messagesMutex);
        return std::count(h.messages.begin(), h.messages.end(), Message{LogLevel::Info, stopped});
    };
    // The stop asked for in the callback returns before the thread has ended. The log message is
    // what shows the end, and waiting for it keeps the start below from meeting a running reader.
    ASSERT_TRUE(eventually([&] { return stops() == 1; }));
    EXPECT_EQ(calls, 1);
    // The ended thread is joined by the next start, which takes the new callback.
    std::atomic<int> again{0};
    h.chip.poke(0, reg::INT_STA, 0x80);
    ASSERT_TRUE(h.imu.startMotionEventPolling(100.0, [&](const MotionEvent&) {
        ++again;
        h.chip.poke(0, reg::INT_STA, 0x80);  // fires again before the next look
    }));
    ASSERT_TRUE(eventually([&] { return again > 2; }));
    h.imu.stopMotionEventReading();
    h.imu.stopMotionEventReading();
    EXPECT_EQ(calls, 1);
    // One message for each reader that ended. The second of the two stops above finds nothing
    // running and adds none.
    EXPECT_EQ(stops(), 2);
}

TEST(InterruptSettings, TheRangesAreTheChipsOutsideTheFusionModesAndAssumedInThem) {
    struct Case {
        OpMode mode;
        uint8_t accConfig, gyrConfig0;
        int accelG, gyroDps;
    };
    const Case cases[] = {
        {OpMode::AMG, 0x0C, 0x38, 2, 2000},    {OpMode::AMG, 0x0F, 0x3A, 16, 500},
        {OpMode::AccGyro, 0x0D, 0x04, 4, 125}, {OpMode::AccGyro, 0x0D, 0x07, 4, 125},  // reserved
        {OpMode::NDOF, 0x0F, 0x04, 4, 2000},   {OpMode::IMUPlus, 0x0C, 0x01, 4, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // The accelerometer range is in the low two bits: 0x0C gives 2 g, 0x0D 4 g and 0x0F 16 g.
        // The gyro range is in the low three: 0x38 gives 2000 °/s and 0x3A 500 °/s, so the
        // bandwidth bits above must be masked off. In NDOF and IMUPlus the register values passed
        // in have no effect.
        const detail::SensorRanges r = detail::rangesFor(c.mode, c.accConfig, c.gyrConfig0);
        EXPECT_EQ(r.accelG, c.accelG);
        EXPECT_EQ(r.gyroDps, c.gyroDps);
    }
}
