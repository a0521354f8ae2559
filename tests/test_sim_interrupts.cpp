// The simulated chip's interrupt controller: the motion engines against scripted motion, INT_STA,
// the latched INT pin and its edges (as real kernel POLLPRI events on the fake gpio tree), the
// interrupt registers' rules, and the motion script. Times are sensing time on a virtual clock
// unless a test says otherwise.
#include "sim/chip.hpp"
#include "sim/ticker.hpp"
#include "sim/virtual_clock.hpp"
#include "tests/support/fake_gpio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace orvane;
using namespace orvane::sim;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

std::string namespaceError;  // why the fake gpio tree could not be set up, if it could not

// Registers, as the datasheet places them. Page 0:
constexpr uint8_t INT_STA = 0x37;
// Page 1:
constexpr uint8_t ACC_Config = 0x08, GYR_Config_0 = 0x0A, INT_MSK = 0x0F, INT_EN = 0x10,
                  ACC_AM_THRES = 0x11, ACC_INT_Settings = 0x12, ACC_HG_DURATION = 0x13,
                  ACC_HG_THRES = 0x14, ACC_NM_THRES = 0x15, ACC_NM_SET = 0x16,
                  GYR_INT_SETTING = 0x17, GYR_HR_X_SET = 0x18, GYR_HR_Z_SET = 0x1C,
                  GYR_DUR_Z = 0x1D, GYR_AM_THRES = 0x1E, GYR_AM_SET = 0x1F;
// Source bits in INT_EN, INT_MSK and INT_STA.
constexpr uint8_t GYRO_AM = 0x04, GYR_HIGH_RATE = 0x08, ACC_HIGH_G = 0x20, ACC_AM = 0x40,
                  ACC_NM = 0x80;
// SYS_TRIGGER bits.
constexpr uint8_t RST_INT = 0x40, RST_SYS = 0x20;

using Settings = std::vector<std::pair<uint8_t, uint8_t>>;  // page-1 register, value

// A simulated chip on a virtual clock whose INT pin edges are recorded, in sensing time.
struct Bench {
    VirtualClock clock;
    Chip chip;
    Micros sensingFrom{0};      // clock time the chip started sensing
    std::vector<Micros> edges;  // sensing time of each rising edge of the pin

    explicit Bench(const std::string& script, Motion motion = Motion::Still)
        : chip(clock, options(script, motion)) {
        chip.onInterruptPin([this] { edges.push_back(sensingTime()); });
    }

    static ChipOptions options(const std::string& script, Motion motion) {
        ChipOptions o;
        o.motion = motion;
        o.script = MotionScript::parse(script);
        return o;
    }

    Micros sensingTime() { return clock.now() - sensingFrom; }
    bool write(uint8_t r, uint8_t v) { return chip.write(r, &v, 1); }
    uint8_t read(uint8_t r) {
        uint8_t v = 0;
        EXPECT_TRUE(chip.read(r, &v, 1)) << "register " << int(r);
        return v;
    }
    Outcome lastOutcome() { return chip.transactions().back().outcome; }

    // From configuration mode: page 1 set as given, then `mode`, sensing from now on.
    void start(const Settings& page1, OpMode mode = OpMode::AMG) {
        ASSERT_TRUE(write(reg::PAGE_ID, 1));
        for (const auto& [r, v] : page1) {
            ASSERT_TRUE(write(r, v));
            ASSERT_EQ(lastOutcome(), Outcome::Ok) << "page 1 register " << int(r);
        }
        ASSERT_TRUE(write(reg::PAGE_ID, 0));
        ASSERT_TRUE(write(reg::OPR_MODE, static_cast<uint8_t>(mode)));
        clock.advance(7ms);
        sensingFrom = clock.now();
        ASSERT_EQ(chip.effectiveMode(), mode);
    }

    // Lets time pass up to sensing time `until` without bus traffic, the chip following every
    // `step` (every sample time the tests expect an edge at is a multiple of the default).
    void runUntil(Micros until, Micros step = 500us) {
        while (sensingTime() < until) {
            clock.advance(std::min(step, until - sensingTime()));
            chip.advance();
        }
    }
};

// The first edge's sensing time in milliseconds, or -1 for none.
double firstEdgeMs(const Bench& b) {
    return b.edges.empty() ? -1.0 : static_cast<double>(b.edges[0].count()) / 1000.0;
}

constexpr double kNever = -1;

// With `page1` set and `source` enabled and routed, runs `script` in `mode` up to 2.5 s of
// sensing: the pin rises first at `edgeMs` (kNever: not at all) and INT_STA shows `source`.
void expectFirstEdge(const char* script, Settings page1, uint8_t source, double edgeMs,
                     OpMode mode = OpMode::AMG) {
    Bench b(script);
    page1.insert(page1.end(), {{INT_EN, source}, {INT_MSK, source}});
    b.start(page1, mode);
    b.runUntil(2500ms);
    EXPECT_EQ(firstEdgeMs(b), edgeMs);
    EXPECT_EQ(b.read(INT_STA), edgeMs == kNever ? 0 : source);
}

}  // namespace

// The shake's slope between accelerometer samples 1/(2·bw) apart is 400 m/s³ times that spacing:
// 3.2 m/s² at 62.5 Hz, 41.77 LSB of 7.81 mg at 4 g. Samples fall on multiples of the spacing in
// sensing time (at 31.25 Hz: 1.008 s, which has only 8 ms of the shake behind it, then 1.024 s).
// Any-motion and slow-motion fire on the same points: N consecutive slope points above the
// threshold on a watched axis.
TEST(SimInterrupts, AnyMotionAndSlowMotionFireOnNSlopePointsAboveTheirThreshold) {
    struct Case {
        const char* script;
        OpMode mode;
        uint8_t accConfig;  // range bits 1:0, bandwidth bits 4:2
        uint8_t axes;       // ACC_INT_Settings bits 4:2
        uint8_t threshold;
        unsigned n;     // consecutive points
        double edgeMs;  // sensing time of the edge
    };
    const Case cases[] = {
        {"shake@1s", OpMode::AMG, 0x0D, 0x1C, 41, 1, 1008},    // 4 g, 62.5 Hz: 3.14 < 3.2
        {"shake@1s", OpMode::AMG, 0x0D, 0x1C, 42, 1, kNever},  // 3.22 > 3.2
        {"shake@1s", OpMode::AMG, 0x0D, 0x1C, 41, 4, 1032},    // four samples 8 ms apart
        {"shake@1s", OpMode::AMG, 0x0C, 0x1C, 83, 1, 1008},    // 2 g: 3.91 mg
        {"shake@1s", OpMode::AMG, 0x0C, 0x1C, 84, 1, kNever},
        {"shake@1s", OpMode::AMG, 0x0F, 0x1C, 10, 1, 1008},  // 16 g: 31.25 mg
        {"shake@1s", OpMode::AMG, 0x0F, 0x1C, 11, 1, kNever},
        {"shake@1s", OpMode::AMG, 0x11, 0x1C, 20, 1, 1004},  // 125 Hz: 1.6 m/s² 4 ms apart
        {"shake@1s", OpMode::AMG, 0x11, 0x1C, 21, 1, kNever},
        {"shake@1s", OpMode::AMG, 0x09, 0x1C, 83, 1, 1024},  // 31.25 Hz: 6.4 m/s² 16 ms apart
        {"shake@1s", OpMode::AMG, 0x09, 0x1C, 84, 1, kNever},
        {"shake@1s", OpMode::AMG, 0x0D, 0x18, 20, 1, kNever},  // along X; Y and Z watched
        // Fusion: ACC_Config does not apply, the assumed 4 g at 62.5 Hz does.
        {"shake@1s", OpMode::NDOF, 0x11, 0x1C, 41, 1, 1008},
        {"shake@1s", OpMode::NDOF, 0x11, 0x1C, 42, 1, kNever},
        // The fall's start and the impact are one slope point each.
        {"drop@1s", OpMode::AMG, 0x0D, 0x1C, 100, 1, 1000},
        {"drop@1s", OpMode::AMG, 0x0D, 0x1C, 100, 2, kNever},
    };
    for (const Case& c : cases) {
        for (const bool slow : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.script << " mode " << int(c.mode) << " ACC_Config 0x" << std::hex
                         << int(c.accConfig) << " axes 0x" << int(c.axes) << std::dec
                         << " threshold " << int(c.threshold) << " N " << c.n
                         << (slow ? " slow-motion" : " any-motion"));
            const uint8_t n = static_cast<uint8_t>(c.n - 1);
            if (slow) {
                expectFirstEdge(c.script,
                                {{ACC_Config, c.accConfig},
                                 {ACC_INT_Settings, c.axes},
                                 {ACC_NM_THRES, c.threshold},
                                 {ACC_NM_SET, static_cast<uint8_t>(n << 1)}},
                                ACC_NM, c.edgeMs, c.mode);
            } else {
                expectFirstEdge(c.script,
                                {{ACC_Config, c.accConfig},
                                 {ACC_INT_Settings, static_cast<uint8_t>(c.axes | n)},
                                 {ACC_AM_THRES, c.threshold}},
                                ACC_AM, c.edgeMs, c.mode);
            }
        }
    }
}

// Shaken for the first 2 s (slope points of 41.77 LSB), then still: no-motion after the delay.
TEST(SimInterrupts, NoMotionFiresAfterTheDelayWithNoSlopePointAboveItsThreshold) {
    struct Case {
        uint8_t threshold;
        uint8_t dur;  // ACC_NM_SET bits 6:1
        double edgeMs;
    };
    const Case cases[] = {
        {10, 0x00, 2000 + 1000},    // dur<5:4> = 00: dur<3:0> + 1 s
        {10, 0x05, 2000 + 6000},    // the reset value's 6 s
        {10, 0x0F, 2000 + 16000},   // the longest of them
        {10, 0x10, 2000 + 20000},   // 01: dur<3:0>·4 + 20 s
        {10, 0x1F, 2000 + 80000},   // the longest of them
        {10, 0x20, 2000 + 88000},   // 1x: dur<4:0>·8 + 88 s
        {10, 0x3F, 2000 + 336000},  // the longest of all
        {41, 0x01, 2000 + 2000},    // the shake is motion...
        {42, 0x01, 2000},           // ...or not, to this threshold: still from the start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "threshold " << int(c.threshold) << " dur 0x" << std::hex << int(c.dur));
        Bench b("shake@0s:2s");
        b.start({{ACC_INT_Settings, 0x1C},
                 {ACC_NM_THRES, c.threshold},
                 {ACC_NM_SET, static_cast<uint8_t>(c.dur << 1 | 1)},
                 {INT_EN, ACC_NM},
                 {INT_MSK, ACC_NM}});
        b.runUntil(Micros(static_cast<int64_t>(c.edgeMs * 1000)) + 1s, 8ms);
        EXPECT_THAT(b.edges, ElementsAre(Micros(static_cast<int64_t>(c.edgeMs * 1000))));
        EXPECT_EQ(b.read(INT_STA), ACC_NM);
    }
}

// The impact after a 300 ms fall: 10 g upward, along Z, from 1.3 s for 50 ms, in the samples
// of 1.304 to 1.344 s (8 ms apart).
TEST(SimInterrupts, HighGFiresOnAWatchedAxisAboveItsThresholdForTheDuration) {
    struct Case {
        uint8_t accConfig;
        uint8_t axes;  // ACC_INT_Settings bits 7:5
        uint8_t threshold;
        uint8_t duration;  // (d + 1)·2 ms
        double edgeMs;
    };
    const Case cases[] = {
        {0x0F, 0xE0, 159, 0x0F, 1328},     // 16 g: 9.94 g < 10 g, held 32 ms
        {0x0F, 0xE0, 161, 0x0F, kNever},   // 10.06 g
        {0x0E, 0xE0, 255, 0x0F, 1328},     // 8 g: the sensor clips at 8 g, above 7.97 g
        {0x0D, 0xE0, 0xC0, 0x00, 1304},    // 4 g, the reset 3 g, 2 ms
        {0x0D, 0xE0, 0xC0, 23, 1344},      // 48 ms: six samples
        {0x0D, 0xE0, 0xC0, 24, kNever},    // 50 ms
        {0x0D, 0x60, 0xC0, 0x00, kNever},  // X and Y watched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ACC_Config 0x" << std::hex << int(c.accConfig)
                                        << " axes 0x" << int(c.axes) << std::dec << " threshold "
                                        << int(c.threshold) << " duration " << int(c.duration));
        expectFirstEdge("drop@1s",
                        {{ACC_Config, c.accConfig},
                         {ACC_INT_Settings, c.axes},
                         {ACC_HG_THRES, c.threshold},
                         {ACC_HG_DURATION, c.duration}},
                        ACC_HIGH_G, c.edgeMs);
    }
}

// The shake's angular rate changes by 5000 dps/s: 12.5 dps between rates 1/(4·fs) = 2.5 ms
// apart at fs = 100 Hz (bandwidth 32 Hz), 3.125 dps 0.625 ms apart at 400 Hz (523 Hz).
TEST(SimInterrupts, GyroAnyMotionFiresOnNSlopePointsAboveItsThreshold) {
    struct Case {
        OpMode mode;
        uint8_t gyrConfig;  // range bits 2:0, bandwidth bits 5:3
        uint8_t axes;       // GYR_INT_SETTING bits 2:0
        uint8_t threshold;
        uint8_t slopeSamples;  // N = (s + 1)·4
        double edgeMs;
    };
    const Case cases[] = {
        {OpMode::AMG, 0x38, 0x07, 12, 0, 1040},  // 2000 dps: 1 dps; samples 10 ms apart
        {OpMode::AMG, 0x38, 0x07, 13, 0, kNever},
        {OpMode::AMG, 0x38, 0x07, 12, 3, 1160},  // N = 16
        {OpMode::AMG, 0x39, 0x07, 24, 0, 1040},  // 1000 dps: 0.5 dps
        {OpMode::AMG, 0x39, 0x07, 26, 0, kNever},
        {OpMode::AMG, 0x00, 0x07, 3, 0, 1010},  // fs 400 Hz: samples 2.5 ms apart
        {OpMode::AMG, 0x00, 0x07, 4, 0, kNever},
        {OpMode::AMG, 0x38, 0x06, 1, 0, kNever},  // about X; Y and Z watched
        {OpMode::NDOF, 0x00, 0x07, 12, 0, 1040},  // fusion: the assumed 2000 dps, 32 Hz
        {OpMode::NDOF, 0x00, 0x07, 13, 0, kNever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << int(c.mode) << " GYR_Config_0 0x" << std::hex << int(c.gyrConfig)
                     << " axes 0x" << int(c.axes) << std::dec << " threshold " << int(c.threshold)
                     << " samples " << int(c.slopeSamples));
        expectFirstEdge("shake@1s",
                        {{GYR_Config_0, c.gyrConfig},
                         {GYR_INT_SETTING, c.axes},
                         {GYR_AM_THRES, c.threshold},
                         {GYR_AM_SET, c.slopeSamples}},
                        GYRO_AM, c.edgeMs, c.mode);
    }
}

// A spin of 1200 dps about Z from 1 s; the rate is sampled every 10 ms.
TEST(SimInterrupts, GyroHighRateFiresOnAWatchedAxisAboveItsThresholdForItsDuration) {
    struct Case {
        uint8_t gyrConfig;
        uint8_t axes;       // GYR_INT_SETTING bits 5:3
        uint8_t zSet;       // GYR_HR_Z_SET: threshold bits 4:0, hysteresis bits 6:5
        uint8_t zDuration;  // (1 + d)·2.5 ms
        double edgeMs;
    };
    const Case cases[] = {
        {0x38, 0x20, 18, 0x00, 1000},    // 62.26 + 62.5·18 = 1187.26 dps
        {0x38, 0x20, 19, 0x00, kNever},  // 1249.76 dps
        {0x38, 0x20, 18, 0x19, 1060},    // the reset 65 ms: seven samples
        {0x39, 0x20, 31, 0x00, 1000},    // 1000 dps: clipped at 1000, above 999.87
        {0x38, 0x18, 18, 0x00, kNever},  // X and Y watched (thresholds 124.76 dps)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "GYR_Config_0 0x" << std::hex << int(c.gyrConfig)
                                        << " axes 0x" << int(c.axes) << " Z set 0x" << int(c.zSet)
                                        << " duration 0x" << int(c.zDuration));
        expectFirstEdge("spin@1s:1s",
                        {{GYR_Config_0, c.gyrConfig},
                         {GYR_INT_SETTING, c.axes},
                         {GYR_HR_Z_SET, c.zSet},
                         {GYR_DUR_Z, c.zDuration}},
                        GYR_HIGH_RATE, c.edgeMs);
    }
}

// Two spins with the pin released between them: the second fires only if the rate fell below
// the threshold less the hysteresis in between (at rest, 0 dps).
TEST(SimInterrupts, GyroHighRateClearsBelowTheThresholdLessTheHysteresis) {
    struct Case {
        unsigned threshold, hysteresis;  // settings: 62.26 + 62.5·k dps each
        size_t edges;
    };
    const Case cases[] = {
        {1, 0, 2},  // clears below 62.5 dps
        {0, 0, 1},  // below 0 dps: never
        {2, 1, 2},
        {1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "threshold " << c.threshold << " hysteresis " << c.hysteresis);
        Bench b("spin@1s:500ms,spin@2s:500ms");
        b.start({{GYR_INT_SETTING, 0x20},
                 {GYR_HR_Z_SET, static_cast<uint8_t>(c.hysteresis << 5 | c.threshold)},
                 {GYR_DUR_Z, 0},
                 {INT_EN, GYR_HIGH_RATE},
                 {INT_MSK, GYR_HIGH_RATE}});
        b.runUntil(1700ms);
        ASSERT_TRUE(b.write(reg::SYS_TRIGGER, RST_INT));
        b.runUntil(3000ms);
        EXPECT_EQ(b.edges.size(), c.edges);
    }
}

TEST(SimInterrupts, StatusRecordsEveryEnabledSourceAndClearsOnReadThePinOnlyRoutedOnes) {
    Bench b("shake@1s:1s,shake@3s:1s");
    // Any-motion and gyroscope any-motion both fire on the shake; only any-motion is routed.
    b.start({{ACC_INT_Settings, 0x1C},
             {ACC_AM_THRES, 20},
             {GYR_INT_SETTING, 0x07},
             {INT_EN, ACC_AM | GYRO_AM},
             {INT_MSK, ACC_AM | GYR_HIGH_RATE}});
    EXPECT_FALSE(b.chip.interruptPinHigh());
    b.runUntil(1500ms);
    EXPECT_THAT(b.edges, ElementsAre(1008ms));
    EXPECT_TRUE(b.chip.interruptPinHigh());
    EXPECT_EQ(b.read(INT_STA), ACC_AM | GYRO_AM);
    EXPECT_EQ(b.read(INT_STA), 0);           // cleared by the read...
    EXPECT_TRUE(b.chip.interruptPinHigh());  // ...which leaves the pin latched

    // Latched through the rest of the shake and after it; RST_INT releases it and clears
    // INT_STA, without an edge.
    b.runUntil(2500ms);
    EXPECT_EQ(b.edges.size(), 1u);
    EXPECT_TRUE(b.chip.interruptPinHigh());
    ASSERT_TRUE(b.write(reg::SYS_TRIGGER, RST_INT));
    EXPECT_FALSE(b.chip.interruptPinHigh());
    EXPECT_EQ(b.read(INT_STA), 0);

    // The next shake rises it again. Released in the middle of it, it stays low: a source that
    // is still active fires again only once it has cleared.
    b.runUntil(3500ms);
    EXPECT_THAT(b.edges, ElementsAre(1008ms, 3008ms));
    ASSERT_TRUE(b.write(reg::SYS_TRIGGER, RST_INT));
    b.runUntil(3990ms);
    EXPECT_FALSE(b.chip.interruptPinHigh());
    EXPECT_EQ(b.read(INT_STA), 0);

    // Neither a source enabled but not routed nor one routed but not enabled moves the pin.
    Bench quiet("shake@1s:1s,spin@1s:1s");
    quiet.start({{ACC_INT_Settings, 0x1C},
                 {ACC_AM_THRES, 20},
                 {GYR_INT_SETTING, 0x20},
                 {INT_EN, ACC_AM},
                 {INT_MSK, GYR_HIGH_RATE}});
    quiet.runUntil(2500ms);
    EXPECT_THAT(quiet.edges, IsEmpty());
    EXPECT_EQ(quiet.read(INT_STA), ACC_AM);

    // INT_STA is the chip's to write.
    EXPECT_TRUE(quiet.write(INT_STA, 0xFF));
    EXPECT_EQ(quiet.lastOutcome(), Outcome::NotWritable);
}

TEST(SimInterrupts, ASystemResetReleasesThePinAndRestoresTheInterruptRegisters) {
    Bench b("shake@1s:1s");
    const Settings changed{
        {INT_MSK, ACC_AM},        {INT_EN, ACC_AM},        {ACC_AM_THRES, 20},
        {ACC_INT_Settings, 0x1C}, {ACC_HG_DURATION, 0x01}, {ACC_HG_THRES, 0x02},
        {ACC_NM_THRES, 0x03},     {ACC_NM_SET, 0x04},      {GYR_INT_SETTING, 0x05},
        {GYR_HR_X_SET, 0x06},     {GYR_DUR_Z, 0x07},       {GYR_AM_THRES, 0x08},
        {GYR_AM_SET, 0x09}};
    b.start(changed);
    b.runUntil(1500ms);
    ASSERT_TRUE(b.chip.interruptPinHigh());

    ASSERT_TRUE(b.write(reg::SYS_TRIGGER, RST_SYS));
    EXPECT_FALSE(b.chip.interruptPinHigh());
    b.clock.advance(650ms);
    EXPECT_EQ(b.read(INT_STA), 0);
    const Settings atReset{
        {INT_MSK, 0x00},          {INT_EN, 0x00},          {ACC_AM_THRES, 0x14},
        {ACC_INT_Settings, 0x03}, {ACC_HG_DURATION, 0x0F}, {ACC_HG_THRES, 0xC0},
        {ACC_NM_THRES, 0x0A},     {ACC_NM_SET, 0x0B},      {GYR_INT_SETTING, 0x00},
        {GYR_HR_X_SET, 0x01},     {GYR_DUR_Z, 0x19},       {GYR_AM_THRES, 0x04},
        {GYR_AM_SET, 0x0A}};
    ASSERT_TRUE(b.write(reg::PAGE_ID, 1));
    for (const auto& [r, v] : atReset)
        EXPECT_EQ(b.read(r), v) << "page 1 register 0x" << std::hex << int(r);
    EXPECT_EQ(b.edges.size(), 1u);
}

// INT_EN and INT_MSK take writes in every mode and act at once; the interrupt settings only in
// configuration mode: elsewhere a write is acknowledged, logged as ignored, and changes nothing.
TEST(SimInterrupts, InASensingModeOnlyEnableAndMaskTakeWrites) {
    Bench b("shake@1s:1s");
    b.start({{ACC_INT_Settings, 0x1C}, {ACC_AM_THRES, 41}});  // fires on the shake once enabled
    ASSERT_TRUE(b.write(reg::PAGE_ID, 1));
    for (uint8_t r = ACC_AM_THRES; r <= GYR_AM_SET; ++r) {
        const uint8_t before = b.chip.peek(1, r);
        EXPECT_TRUE(b.write(r, r == ACC_AM_THRES ? 42 : static_cast<uint8_t>(~before)));
        EXPECT_EQ(b.lastOutcome(), Outcome::Ignored) << "register 0x" << std::hex << int(r);
        EXPECT_EQ(b.chip.peek(1, r), before) << "register 0x" << std::hex << int(r);
    }
    for (uint8_t r : {INT_EN, INT_MSK}) {
        EXPECT_TRUE(b.write(r, ACC_AM));
        EXPECT_EQ(b.lastOutcome(), Outcome::Ok);
    }
    ASSERT_TRUE(b.write(reg::PAGE_ID, 0));
    b.runUntil(1500ms);
    EXPECT_THAT(b.edges, ElementsAre(1008ms));  // with the threshold of 41 still in force
}

// UNCONFIRMED, as modelled: the accelerometer's engines run wherever the accelerometer does, the
// gyroscope's wherever the gyroscope does.
TEST(SimInterrupts, EachModeRunsTheEnginesOfTheSensorsItUses) {
    const std::pair<OpMode, uint8_t> cases[] = {
        {OpMode::AccOnly, ACC_AM},
        {OpMode::MagOnly, 0},
        {OpMode::GyroOnly, GYRO_AM},
        {OpMode::AccMag, ACC_AM},
        {OpMode::AccGyro, ACC_AM | GYRO_AM},
        {OpMode::MagGyro, GYRO_AM},
        {OpMode::AMG, ACC_AM | GYRO_AM},
        {OpMode::IMUPlus, ACC_AM | GYRO_AM},
        {OpMode::Compass, ACC_AM},
        {OpMode::M4G, ACC_AM},
        {OpMode::NDOF_FMC_Off, ACC_AM | GYRO_AM},
        {OpMode::NDOF, ACC_AM | GYRO_AM},
    };
    for (const auto& [mode, fired] : cases) {
        SCOPED_TRACE(static_cast<int>(mode));
        Bench b("shake@1s");
        b.start({{ACC_INT_Settings, 0x1C},
                 {GYR_INT_SETTING, 0x07},
                 {INT_EN, ACC_AM | GYRO_AM},
                 {INT_MSK, ACC_AM | GYRO_AM}},
                mode);
        b.runUntil(2500ms);
        EXPECT_EQ(b.read(INT_STA), fired);
        EXPECT_EQ(b.edges.size(), fired ? 1u : 0u);
    }
}

// A callback that handles the event at once, as an event reader on the same thread would: it
// reads INT_STA and releases the pin from inside the edge's delivery.
TEST(SimInterrupts, ThePinCallbackMayReadAndReleaseThroughTheBus) {
    Bench b("shake@1s:500ms,shake@2s:500ms");
    b.start({{ACC_INT_Settings, 0x1C}, {INT_EN, ACC_AM}, {INT_MSK, ACC_AM}});
    std::vector<uint8_t> handled;
    b.chip.onInterruptPin([&] {
        handled.push_back(b.read(INT_STA));
        EXPECT_TRUE(b.write(reg::SYS_TRIGGER, RST_INT));
    });
    b.runUntil(3000ms);
    EXPECT_THAT(handled, ElementsAre(ACC_AM, ACC_AM));
    EXPECT_FALSE(b.chip.interruptPinHigh());
}

// Every source enabled, on the turning body: each scripted event fires what it is meant to and
// nothing else. No-motion at a threshold of 0 sees the turning body's vibration as motion, and a
// rest as none.
TEST(SimInterrupts, EachScriptedEventFiresItsSources) {
    const std::pair<const char*, uint8_t> cases[] = {
        {"shake@1s:1s", ACC_AM | GYRO_AM},
        {"rest@1s:3s", ACC_NM},
        {"drop@1s", ACC_HIGH_G},
        {"spin@1s:1s", GYR_HIGH_RATE},
    };
    for (const auto& [script, fired] : cases) {
        SCOPED_TRACE(script);
        Bench b(script, Motion::Turning);
        b.start({{ACC_AM_THRES, 0x14},  // 1.53 m/s², four points
                 {ACC_INT_Settings, 0xFF},
                 {ACC_NM_THRES, 0},
                 {ACC_NM_SET, 0x03},       // no-motion, 2 s
                 {ACC_HG_THRES, 0xC0},     // 3 g for 32 ms
                 {GYR_INT_SETTING, 0x3F},  // any-motion: 4 dps, twelve points
                 {GYR_HR_X_SET, 15},       // 999.76 dps for 65 ms
                 {GYR_HR_X_SET + 2, 15},
                 {GYR_HR_Z_SET, 15},
                 {INT_EN, 0xEC},
                 {INT_MSK, 0xEC}},
                OpMode::NDOF);
        b.runUntil(900ms);
        EXPECT_EQ(b.read(INT_STA), 0);
        b.runUntil(4100ms);
        EXPECT_EQ(b.read(INT_STA), fired);
    }
}

// What the driver reads while the events happen.
TEST(SimInterrupts, TheOutputsShowTheScriptedEvents) {
    Bench b("drop@1s,spin@2s:1s");
    b.start({}, OpMode::AMG);
    auto vector = [&](uint8_t first) {
        std::array<uint8_t, 6> raw{};
        EXPECT_TRUE(b.chip.read(first, raw.data(), raw.size()));
        return std::array<int, 3>{int16_t(raw[0] | raw[1] << 8), int16_t(raw[2] | raw[3] << 8),
                                  int16_t(raw[4] | raw[5] << 8)};
    };
    using V = std::array<int, 3>;
    b.runUntil(1100ms);
    EXPECT_EQ(vector(reg::ACC_DATA_X_LSB), (V{0, 0, 0}));  // falling: 0.01 m/s² per LSB
    b.runUntil(1320ms);
    EXPECT_EQ(vector(reg::ACC_DATA_X_LSB), (V{0, 0, 9807}));  // the impact, 10 g
    b.runUntil(1500ms);
    EXPECT_EQ(vector(reg::ACC_DATA_X_LSB), (V{0, 0, 981}));
    b.runUntil(2500ms);
    EXPECT_EQ(vector(reg::GYR_DATA_X_LSB), (V{0, 0, 1200 * 16}));  // 16 LSB per dps
}

TEST(SimInterrupts, AMotionScriptReadsEventsAtTimesWithDurations) {
    const MotionScript script =
        MotionScript::parse("shake@2s,rest@4s:6s,drop@12s,spin@15500ms:1.5s,drop@0ms:100ms");
    ASSERT_EQ(script.events.size(), 5u);
    const std::tuple<ScriptedMotion, Micros, Micros> expected[] = {
        {ScriptedMotion::Shake, 2s, 1s},    {ScriptedMotion::Rest, 4s, 6s},
        {ScriptedMotion::Drop, 12s, 300ms}, {ScriptedMotion::Spin, 15500ms, 1500ms},
        {ScriptedMotion::Drop, 0s, 100ms},
    };
    for (size_t i = 0; i < script.events.size(); ++i) {
        const ScriptedEvent& e = script.events[i];
        EXPECT_EQ(std::make_tuple(e.kind, e.start, e.duration), expected[i]) << i;
    }
    EXPECT_EQ(defaultDuration(ScriptedMotion::Rest), 10s);

    const std::pair<const char*, const char*> refused[] = {
        {"", "no start time in '': write EVENT@START[:DURATION]"},
        {"shake", "no start time in 'shake': write EVENT@START[:DURATION]"},
        {"wobble@2s", "unknown event in 'wobble@2s': the events are shake, rest, drop and spin"},
        {"shake@2", "bad start in 'shake@2': give a time such as 2s or 500ms"},
        {"shake@-1s", "bad start in 'shake@-1s': give a time such as 2s or 500ms"},
        {"shake@2 s", "bad start in 'shake@2 s': give a time such as 2s or 500ms"},
        {"rest@4s:0s", "bad duration in 'rest@4s:0s': give a positive time such as 6s or 500ms"},
        {"rest@4s:", "bad duration in 'rest@4s:': give a positive time such as 6s or 500ms"},
        {"shake@1s,,spin@2s", "no start time in '': write EVENT@START[:DURATION]"},
        {"spin@1e30s", "bad start in 'spin@1e30s': give a time such as 2s or 500ms"},
    };
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(text);
        try {
            MotionScript::parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// The pin wired to the fake gpio tree: each rising edge is one POLLPRI on the value file, as a
// sysfs GPIO raises it, and a release raises none.
TEST(SimInterrupts, EachRisingEdgeOfThePinIsOneKernelEdgeEvent) {
    if (!namespaceError.empty()) GTEST_SKIP() << "GPIO edge tests need root: " << namespaceError;
    Bench b("shake@1s:500ms,shake@2s:500ms");
    b.start({{ACC_INT_Settings, 0x1C}, {INT_EN, ACC_AM}, {INT_MSK, ACC_AM}});
    test::wireInterruptPin(b.chip);
    const int fd = ::open((test::kGpio / "gpio17/value").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto edgeSeen = [&] {  // and re-armed, as a GPIO reader does
        pollfd p{fd, POLLPRI, 0};
        const bool seen = ::poll(&p, 1, 0) == 1 && (p.revents & POLLPRI);
        char buffer[64];
        ::lseek(fd, 0, SEEK_SET);
        EXPECT_GT(::read(fd, buffer, sizeof buffer), 0);
        return seen;
    };
    edgeSeen();  // arms the notification

    b.runUntil(1500ms);
    EXPECT_TRUE(edgeSeen());
    EXPECT_FALSE(edgeSeen());
    ASSERT_TRUE(b.write(reg::SYS_TRIGGER, RST_INT));
    EXPECT_FALSE(edgeSeen());
    b.runUntil(2500ms);
    EXPECT_TRUE(edgeSeen());
    EXPECT_FALSE(edgeSeen());
    ::close(fd);
}

// On a real-time clock with nobody on the bus, a ticker keeps the engines running: the pin rises
// when the shake comes, on the ticker's thread.
TEST(SimInterrupts, ATickerRaisesThePinOfARealTimeChipWithoutBusTraffic) {
    SystemClock clock;
    ChipOptions options;
    options.script = MotionScript::parse("shake@100ms");
    Chip chip(clock, options);
    uint8_t v = 1;
    ASSERT_TRUE(chip.write(reg::PAGE_ID, &v, 1));
    for (const auto& [r, value] :
         Settings{{ACC_INT_Settings, 0x1C}, {INT_EN, ACC_AM}, {INT_MSK, ACC_AM}}) {
        ASSERT_TRUE(chip.write(r, &value, 1));
    }
    v = 0;
    ASSERT_TRUE(chip.write(reg::PAGE_ID, &v, 1));
    v = static_cast<uint8_t>(OpMode::AccOnly);
    ASSERT_TRUE(chip.write(reg::OPR_MODE, &v, 1));
    chip.clearTransactions();

    std::mutex mutex;
    std::condition_variable risen;
    std::optional<std::thread::id> raisedOn;
    chip.onInterruptPin([&] {
        std::lock_guard<std::mutex> lock(mutex);
        raisedOn = std::this_thread::get_id();
        risen.notify_all();
    });
    {
        ChipTicker ticker(chip);
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(risen.wait_for(lock, 5s, [&] { return raisedOn.has_value(); }));
    }
    EXPECT_NE(raisedOn, std::this_thread::get_id());
    EXPECT_TRUE(chip.interruptPinHigh());
    EXPECT_THAT(chip.transactions(), IsEmpty());
}

int main(int argc, char** argv) {
    namespaceError = test::setUpFakeGpio();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
