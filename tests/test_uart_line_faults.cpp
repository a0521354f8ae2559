// The serial line's own errors: bus over-runs the chip reports, and answers sent twice. The
// simulator's line faults are checked with hand-built frames, the driver's handling through a
// handle on the pseudo-terminal.
#include "tests/support/uart_bench.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;
using sim::AnswerFault;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

const std::vector<uint8_t> kReadChipId{0xAA, 0x01, 0x00, 0x01};
const std::vector<uint8_t> kOverRun{0xEE, 0x07};

// The simulator answers in microseconds; the long wait only matters on a loaded machine, where
// its thread may not run for a while, and a missed answer would add a request to the counts.
// It is also how long the line must stay quiet after a failed exchange.
BNO055::UARTConfig patientPort() {
    BNO055::UARTConfig config;
    config.timeout = 0.5;
    return config;
}

}  // namespace

// A request answered "bus over-run" is sent again 2 ms later, up to five times, and counted;
// it is no read or write failure and logs nothing. A sixth over-run in a row fails the attempt
// as any refusal does, and the ordinary retry takes over.
TEST(UartOverRuns, ARequestAnsweredOverRunIsSentAgainAfterAPauseAndCounted) {
    struct Case {
        const char* name;
        std::function<bool(Impl&)> access;
        unsigned overRuns;
        std::vector<int> waitsMs;
        Diagnostics diag;  // write failures, read failures, reconnects, -, over-runs retried
    };
    uint8_t value = 0;
    std::array<uint8_t, 22> offsets{};
    offsets[3] = 0x44;
    std::array<uint8_t, 45> burst{};
    const Case cases[] = {
        {"one-byte write, once",
         [](Impl& d) { return d.write8(reg::UNIT_SEL, 0x01); },
         1,
         {2},
         {0, 0, 0, 0, 1}},
        {"offsets write, five times",
         [&](Impl& d) { return d.writeLen(reg::ACC_OFFSET_X_LSB, offsets.data(), 22); },
         5,
         {2, 2, 2, 2, 2},
         {0, 0, 0, 0, 5}},
        {"one-byte read, twice",
         [&](Impl& d) { return d.read8(reg::CHIP_ID, value) && value == 0xA0; },
         2,
         {2, 2},
         {0, 0, 0, 0, 2}},
        {"burst read, three times",
         [&](Impl& d) { return d.readLen(reg::ACC_DATA_X_LSB, burst.data(), 45); },
         3,
         {2, 2, 2},
         {0, 0, 0, 0, 3}},
        // Past the bound: the attempt fails after the 5 ms retry pause, the next goes through.
        {"one-byte write, six times",
         [](Impl& d) { return d.write8(reg::UNIT_SEL, 0x01); },
         6,
         {2, 2, 2, 2, 2, 5},
         {1, 0, 0, 0, 5}},
        {"one-byte read, six times",
         [&](Impl& d) { return d.read8(reg::CHIP_ID, value) && value == 0xA0; },
         6,
         {2, 2, 2, 2, 2, 5},
         {0, 1, 0, 0, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UartBench bench(patientPort());
        ASSERT_TRUE(bench.open());
        bench.clearHistory();
        bench.pty.clearWire();
        bench.pty.inject(AnswerFault::OverRun, c.overRuns);
        EXPECT_TRUE(c.access(bench.impl));

        const std::vector<std::vector<uint8_t>> requests = bench.frames(true);
        ASSERT_EQ(requests.size(), c.overRuns + 1);
        EXPECT_EQ(std::count(requests.begin(), requests.end(), requests.front()),
                  static_cast<long>(requests.size()));  // the same request each time
        const std::vector<std::vector<uint8_t>> answers = bench.frames(false);
        EXPECT_EQ(std::count(answers.begin(), answers.end(), kOverRun), c.overRuns);
        EXPECT_EQ(bench.waitsMs(), c.waitsMs);
        const Diagnostics diag = bench.impl.getDiagnostics();
        EXPECT_EQ(diag.overruns_retried, c.diag.overruns_retried);
        EXPECT_EQ(diag.write_failures, c.diag.write_failures);
        EXPECT_EQ(diag.read_failures, c.diag.read_failures);
        EXPECT_EQ(diag.reconnect_attempts, 0u);
        const std::vector<Message> messages = bench.takeMessages();
        EXPECT_EQ(messages.empty(), c.diag.write_failures + c.diag.read_failures == 0);
    }
    // What the writes carried landed.
    UartBench bench(patientPort());
    ASSERT_TRUE(bench.open());
    bench.pty.inject(AnswerFault::OverRun, 2);
    ASSERT_TRUE(bench.impl.writeLen(reg::ACC_OFFSET_X_LSB, offsets.data(), 22));
    EXPECT_EQ(bench.chip.offsets(), offsets);
}

// The chip's answer comes twice, the copy landing ahead of the next request's answer. Taken
// for that answer, it would hand a read the previous read's value, or a write that over-ran
// the previous write's success.
TEST(UartAnswers, AnAnswerSentTwiceIsNeverTakenForTheAnswerToTheNextRequest) {
    UartBench bench(patientPort());
    ASSERT_TRUE(bench.open());

    // A read, then a read of another register of the same length.
    bench.chip.poke(0, reg::TEMP, 20);
    uint8_t value = 0;
    bench.pty.inject(AnswerFault::Doubled);
    ASSERT_TRUE(bench.impl.read8(reg::TEMP, value));
    EXPECT_EQ(value, 20);
    ASSERT_TRUE(bench.impl.read8(reg::CHIP_ID, value));
    EXPECT_EQ(value, 0xA0);

    // A write, then a write the chip over-runs.
    bench.pty.inject(AnswerFault::Doubled);
    bench.pty.inject(AnswerFault::OverRun);
    ASSERT_TRUE(bench.impl.write8(reg::UNIT_SEL, 0x01));
    ASSERT_TRUE(bench.impl.write8(reg::AXIS_MAP_SIGN, 0x05));
    EXPECT_EQ(bench.chip.peek(0, reg::UNIT_SEL), 0x01);
    EXPECT_EQ(bench.chip.peek(0, reg::AXIS_MAP_SIGN), 0x05);

    // A burst read, then the same burst read after the registers changed.
    std::array<uint8_t, 22> read{};
    bench.pty.inject(AnswerFault::Doubled);
    ASSERT_TRUE(bench.impl.readLen(reg::ACC_OFFSET_X_LSB, read.data(), 22));
    EXPECT_EQ(read, bench.chip.offsets());
    for (uint8_t i = 0; i < 22; ++i)
        bench.chip.poke(0, reg::ACC_OFFSET_X_LSB + i, 0x22);
    ASSERT_TRUE(bench.impl.readLen(reg::ACC_OFFSET_X_LSB, read.data(), 22));
    EXPECT_EQ(read, bench.chip.offsets());
    EXPECT_EQ(read[0], 0x22);
    EXPECT_EQ(bench.impl.getDiagnostics().reconnect_attempts, 0u);
}

// The line faults as a generic client sees them: frames written by hand to the port. Each
// answer is awaited until it is complete (or 2 s have passed), never for a fixed time.
TEST(SimulatedLine, AnOverRunCarriesOutNothingAndADoubledAnswerComesAheadOfTheNext) {
    sim::VirtualClock clock;
    sim::Chip chip(clock, quickBootChip());
    sim::UartPty pty(chip);
    RawPort port(pty.portPath());

    sim::LineFaults overRuns;
    overRuns.overRunRate = 1;
    pty.setLineFaults(overRuns);
    EXPECT_EQ(port.request(kReadChipId, 2s, 2), kOverRun);
    EXPECT_EQ(port.request({0xAA, 0x00, 0x3B, 0x01, 0x01}, 2s, 2), kOverRun);  // UNIT_SEL
    EXPECT_THAT(chip.transactions(), IsEmpty());
    EXPECT_EQ(chip.peek(0, 0x3B), 0x80);

    // Late: nothing for the first 100 ms, then the answer.
    sim::LineFaults late;
    late.lateRate = 1;
    late.lateBy = 150ms;
    pty.setLineFaults(late);
    EXPECT_THAT(port.request(kReadChipId, 100ms), IsEmpty());
    EXPECT_THAT(port.collect(2s, 3), ElementsAre(0xBB, 0x01, 0xA0));

    sim::LineFaults doubled;
    doubled.doubledRate = 1;
    pty.setLineFaults(doubled);
    EXPECT_THAT(port.request(kReadChipId, 2s, 3), ElementsAre(0xBB, 0x01, 0xA0));
    chip.poke(0, 0x34, 21);  // TEMP
    EXPECT_THAT(port.request({0xAA, 0x01, 0x34, 0x01}, 2s, 6),
                ElementsAre(0xBB, 0x01, 0xA0, 0xBB, 0x01, 21));
}

// Over-runs at a rate: drawn from the seed, so the same seed over-runs the same requests.
TEST(SimulatedLine, LineFaultsAtARateAreDrawnFromTheSeed) {
    auto overRunsAt = [](uint64_t seed) {
        sim::VirtualClock clock;
        sim::Chip chip(clock, quickBootChip());
        sim::UartPty pty(chip);
        pty.setWireLog(false);
        RawPort port(pty.portPath());
        sim::LineFaults faults;
        faults.overRunRate = 0.05;
        faults.seed = seed;
        pty.setLineFaults(faults);
        std::vector<int> at;
        for (int i = 0; i < 400; ++i) {
            const std::vector<uint8_t> answer = port.request(kReadChipId, 5s, 2);
            EXPECT_GE(answer.size(), 2u);
            if (answer == kOverRun) at.push_back(i);
        }
        return at;
    };
    const std::vector<int> first = overRunsAt(5);
    EXPECT_EQ(overRunsAt(5), first);
    EXPECT_NE(overRunsAt(6), first);
    EXPECT_GE(first.size(), 8u);  // 20 expected
    EXPECT_LE(first.size(), 40u);
}
