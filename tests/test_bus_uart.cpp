// The serial bus through a real pseudo-terminal: the port's settings, the frames on the wire,
// the answers the driver accepts, and recovery when answers go missing or come late.
#include "tests/support/sim_device.hpp"
#include "tests/support/uart_bench.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;
using sim::AnswerFault;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++n;
        ::closedir(dir);
    }
    return n;
}

// A write request frame whose length byte says `len`, carrying `data` (which may disagree).
std::vector<uint8_t> writeFrame(uint8_t reg, uint8_t len, std::vector<uint8_t> data) {
    return concat({0xAA, 0x00, reg, len}, data);
}

// `n` bytes repeating `pattern`.
std::vector<uint8_t> repeated(const std::vector<uint8_t>& pattern, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = pattern[i % pattern.size()];
    return out;
}

}  // namespace

TEST(UartPort, OpensRawAtTheChosenSpeedWithTheTimeoutAsInterByteTimer) {
    struct Case {
        int baud;
        double timeout;
        speed_t speed;
        cc_t vtime;
    };
    const Case cases[] = {
        {9600, 0.1, B9600, 1},
        {115200, 0.1, B115200, 1},
        {0, 0.05, B115200, 0},  // any other value: 115200, without a message
        {57600, 0.25, B115200, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        BNO055::UARTConfig config;
        config.baud = c.baud;
        config.timeout = c.timeout;
        UartBench bench(config);
        ASSERT_TRUE(bench.open());
        const termios tty = bench.settings();
        EXPECT_EQ(::cfgetispeed(&tty), c.speed);
        EXPECT_EQ(::cfgetospeed(&tty), c.speed);
        EXPECT_EQ(tty.c_cc[VTIME], c.vtime);
        EXPECT_EQ(tty.c_cc[VMIN], 0);
        EXPECT_EQ(tty.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t{CS8});
        EXPECT_EQ(tty.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
        EXPECT_EQ(tty.c_lflag, 0u);
        EXPECT_EQ(tty.c_oflag, 0u);
        EXPECT_EQ(tty.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY | IGNBRK |
                                 BRKINT | PARMRK),
                  0u);
        EXPECT_THAT(bench.takeMessages(), IsEmpty());
    }
}

TEST(UartPort, APortThatCannotBeOpenedLogsItsPathAndOpensNothing) {
    UartBench bench;  // a port that opens, so a path cut short at a NUL would open it
    const std::string missing = "/dev/ttyNoSuchPort";
    const std::string withNul = bench.pty.portPath() + std::string("\0/elsewhere", 11);
    for (const std::string& path : {missing, withNul}) {
        SCOPED_TRACE(path.c_str());
        BNO055::UARTConfig config;
        config.port = path;
        Impl impl(BusType::UART, config, 0, "", nullptr);
        std::vector<Message> messages;
        impl.logger = [&](LogLevel l, std::string_view m) {
            messages.push_back({l, std::string(m)});
        };
        const size_t before = openDescriptors();
        EXPECT_FALSE(impl.open_i2c());
        EXPECT_EQ(impl.fd, -1);
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_THAT(messages,
                    ElementsAre(Message{LogLevel::Error, "Failed to open UART port: " + path}));
    }
}

TEST(UartPort, APortWithoutSerialDriverSettingsStillOpens) {
    // A pseudo-terminal has no serial driver settings: the low-latency request fails with a
    // warning on every open, and the port works all the same.
    BNO055::UARTConfig config;
    config.lowLatency = true;
    UartBench bench(config);
    const Message warning{LogLevel::Warning,
                          "Failed to enable UART Low Latency mode (TIOCGSERIAL failed)."};
    ASSERT_TRUE(bench.open());
    bench.impl.close_bus();
    ASSERT_TRUE(bench.open());
    EXPECT_THAT(bench.takeMessages(), ElementsAre(warning, warning));
    uint8_t id = 0;
    EXPECT_TRUE(bench.impl.read8_raw(reg::CHIP_ID, id));
    EXPECT_EQ(id, 0xA0);
}

TEST(UartPort, ChildProgramsDoNotInheritThePort) {
    UartBench bench;
    ASSERT_TRUE(bench.open());
    EXPECT_NE(::fcntl(bench.impl.fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(UartFrames, BurstReadAndOffsetsWriteLookAsTheChipExpects) {
    UartBench bench;
    ASSERT_TRUE(bench.open());

    uint8_t burst[45];
    ASSERT_TRUE(bench.impl.readLen_raw(reg::ACC_DATA_X_LSB, burst, 45));
    std::vector<uint8_t> registers(45);
    for (size_t i = 0; i < 45; ++i)
        registers[i] = bench.chip.peek(0, 0x08 + i);
    EXPECT_THAT(bench.frames(true), ElementsAre(std::vector<uint8_t>{0xAA, 0x01, 0x08, 0x2D}));
    EXPECT_THAT(bench.frames(false), ElementsAre(concat({0xBB, 0x2D}, registers)));

    bench.pty.clearWire();
    std::array<uint8_t, 22> offsets;
    for (size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = static_cast<uint8_t>(i * 11);
    ASSERT_TRUE(bench.impl.writeLen_raw(reg::ACC_OFFSET_X_LSB, offsets.data(), 22));
    ASSERT_TRUE(bench.impl.write8_raw(reg::UNIT_SEL, 0x00));
    EXPECT_THAT(bench.frames(true),
                ElementsAre(concat({0xAA, 0x00, 0x55, 0x16}, {offsets.begin(), offsets.end()}),
                            std::vector<uint8_t>{0xAA, 0x00, 0x3B, 0x01, 0x00}));
    EXPECT_THAT(bench.frames(false),
                ElementsAre(std::vector<uint8_t>{0xEE, 0x01}, std::vector<uint8_t>{0xEE, 0x01}));
    EXPECT_EQ(bench.chip.offsets(), offsets);

    bench.pty.clearWire();
    const uint8_t tooLong[32] = {};
    EXPECT_FALSE(bench.impl.writeLen_raw(reg::ACC_OFFSET_X_LSB, tooLong, 32));
    std::this_thread::sleep_for(20ms);
    EXPECT_THAT(bench.pty.wire(), IsEmpty());
}

TEST(UartFrames, EveryByteValueCrossesTheLineUnchangedBothWays) {
    UartBench bench;
    ASSERT_TRUE(bench.open());
    for (int first = 0; first < 256; first += 22) {
        std::array<uint8_t, 22> values;
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<uint8_t>(first + i);

        // Host to chip.
        ASSERT_TRUE(bench.impl.writeLen_raw(reg::ACC_OFFSET_X_LSB, values.data(), 22));
        EXPECT_EQ(bench.chip.offsets(), values) << "from " << first;

        // Chip to host.
        std::array<uint8_t, 22> back{};
        ASSERT_TRUE(bench.impl.readLen_raw(reg::ACC_OFFSET_X_LSB, back.data(), 22));
        EXPECT_EQ(back, values) << "from " << first;
    }
}

TEST(UartAnswers, OnlyTheExactAnswerIsAccepted) {
    struct Case {
        const char* name;
        AnswerFault fault;
        int param;
        bool write;         // a one-byte write, else a one-byte read
        int leftOnTheLine;  // bytes of the bad answer still unread after the failure
    };
    const Case cases[] = {
        {"write answered with a write failure status", AnswerFault::ErrorStatus, 0x03, true, 0},
        {"read answered with a status: fails on its first byte, status consumed",
         AnswerFault::ErrorStatus, 0x02, false, 0},
        {"read answered with the wrong length: two bytes consumed", AnswerFault::WrongLength, 0,
         false, 1},
        {"read answered with a wrong start byte", AnswerFault::WrongStart, 0, false, 1},
        {"write answered with a wrong start byte", AnswerFault::WrongStart, 0, true, 0},
        {"stray bytes before the answer", AnswerFault::Garbage, 2, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UartBench bench;
        ASSERT_TRUE(bench.open());
        bench.pty.inject(c.fault, 1, c.param);
        uint8_t value = 0;
        const bool ok = c.write ? bench.impl.write8_raw(reg::PWR_MODE, 0x00)
                                : bench.impl.read8_raw(reg::CHIP_ID, value);
        EXPECT_FALSE(ok);
        EXPECT_EQ(bench.pendingInput(), c.leftOnTheLine);
        // The next exchange is clean again.
        EXPECT_TRUE(bench.impl.read8_raw(reg::CHIP_ID, value));
        EXPECT_EQ(value, 0xA0);
        EXPECT_THAT(bench.takeMessages(), IsEmpty());  // raw operations never log
    }
}

TEST(UartAnswers, TheChipsOwnRefusalsFailTheExchangeAndLeaveTheLineInStep) {
    struct Case {
        const char* name;
        std::function<bool(Impl&)> exchange;
        std::vector<uint8_t> answer;
    };
    uint8_t buffer[255] = {};
    const uint8_t offsets[22] = {};
    const Case cases[] = {
        {"write of a read-only register",
         [&](Impl& d) { return d.write8_raw(reg::CHIP_ID, 0); },
         {0xEE, 0x05}},
        {"write beyond the register map",
         [&](Impl& d) { return d.write8_raw(0x80, 0); },
         {0xEE, 0x04}},
        {"offsets written past the end of the map",
         [&](Impl& d) { return d.writeLen_raw(0x75, offsets, 22); },
         {0xEE, 0x04}},
        {"write of no bytes",
         [&](Impl& d) { return d.writeLen_raw(reg::UNIT_SEL, offsets, 0); },
         {0xEE, 0x09}},
        {"read beyond the register map",
         [&](Impl& d) { return d.read8_raw(0x80, buffer[0]); },
         {0xEE, 0x04}},
        {"burst read past the end of the map",
         [&](Impl& d) { return d.readLen_raw(0x70, buffer, 45); },
         {0xEE, 0x04}},
        {"read of more than 128 bytes",
         [&](Impl& d) { return d.readLen_raw(0x00, buffer, 200); },
         {0xEE, 0x08}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UartBench bench;
        ASSERT_TRUE(bench.open());
        EXPECT_FALSE(c.exchange(bench.impl));
        EXPECT_THAT(bench.frames(false), ElementsAre(c.answer));
        EXPECT_EQ(bench.pendingInput(), 0);
        uint8_t value = 0;
        EXPECT_TRUE(bench.impl.read8_raw(reg::CHIP_ID, value));
        EXPECT_EQ(value, 0xA0);
        EXPECT_THAT(bench.takeMessages(), IsEmpty());
    }
}

TEST(UartAnswers, ARefusedAccessIsRetriedCountedAndLoggedAsAnyFailure) {
    // The chip refuses every attempt, the one after the reconnect included; the reconnect
    // itself goes through.
    const Message reconnecting{LogLevel::Warning,
                               "Attempting to reconnect I2C and reinitialize BNO055..."};
    const Message reconnected{LogLevel::Info, "BNO055 reconnected successfully and state restored"};
    auto retried = [&](const std::string& retry, const std::string& final) {
        const Message r{LogLevel::Warning, retry};
        return std::vector<Message>{r, r, r, reconnecting, reconnected, {LogLevel::Error, final}};
    };
    struct Case {
        const char* name;
        std::function<void(Impl&)> access;
        std::vector<uint8_t> answer;
        std::vector<Message> messages;
        Diagnostics diag;  // write failures, read failures, reconnects
        size_t refusals;   // answers `answer` on the line
    };
    uint8_t buffer[45] = {};
    const uint8_t offsets[22] = {};
    const Case cases[] = {
        {"write of a read-only register",
         [&](Impl& d) { d.write8(reg::CHIP_ID, 0x00); },
         {0xEE, 0x05},
         retried("I2C/UART write failed, retrying...", "I2C/UART write failed permanently"),
         {4, 0, 1},
         4},
        {"offsets written past the end of the map",
         [&](Impl& d) { d.writeLen(0x75, offsets, 22); },
         {0xEE, 0x04},
         retried("I2C/UART writeLen failed, retrying...", "I2C/UART writeLen failed permanently"),
         {4, 0, 1},
         4},
        {"read beyond the register map",
         [&](Impl& d) { EXPECT_FALSE(d.read8(0x80, buffer[0])); },
         {0xEE, 0x04},
         retried("I2C/UART read failed, retrying...", "I2C/UART read failed permanently"),
         {0, 4, 1},
         4},
        {"burst read past the end of the map",
         [&](Impl& d) { EXPECT_FALSE(d.readLen(0x70, buffer, 45)); },
         {0xEE, 0x04},
         {{LogLevel::Warning, "I2C/UART readLen drop (frame skipped)"}},
         {0, 6, 0},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UartBench bench;
        ASSERT_TRUE(bench.open());
        c.access(bench.impl);
        const Diagnostics diag = bench.impl.getDiagnostics();
        EXPECT_EQ(diag.read_failures, c.diag.read_failures);
        EXPECT_EQ(diag.write_failures, c.diag.write_failures);
        EXPECT_EQ(diag.reconnect_attempts, c.diag.reconnect_attempts);
        EXPECT_EQ(bench.takeMessages(), c.messages);
        const std::vector<std::vector<uint8_t>> answers = bench.frames(false);
        EXPECT_EQ(static_cast<size_t>(std::count(answers.begin(), answers.end(), c.answer)),
                  c.refusals);

        // The line is in step: the next access goes through at once.
        uint8_t value = 0;
        EXPECT_TRUE(bench.impl.read8(reg::CHIP_ID, value));
        EXPECT_EQ(value, 0xA0);
        EXPECT_EQ(bench.impl.getDiagnostics().read_failures, c.diag.read_failures);
        EXPECT_THAT(bench.takeMessages(), IsEmpty());
    }
}

TEST(UartAnswers, ASilentOrTruncatedAnswerTimesOutAfterTheConfiguredWait) {
    for (double timeout : {0.1, 0.05}) {
        for (AnswerFault fault : {AnswerFault::Silent, AnswerFault::Truncated}) {
            BNO055::UARTConfig config;
            config.timeout = timeout;
            UartBench bench(config);
            ASSERT_TRUE(bench.open());
            bench.pty.inject(fault, 1, 2);
            uint8_t buffer[6];
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(bench.impl.readLen_raw(reg::ACC_DATA_X_LSB, buffer, 6));
            EXPECT_GE(std::chrono::steady_clock::now() - start,
                      std::chrono::duration<double>(timeout));
        }
    }
}

TEST(UartAnswers, ALateAnswerIsNeverTakenForTheAnswerToADifferentRequest) {
    struct Case {
        const char* name;
        bool identicalRetry;  // the failed read is repeated before the different request
    };
    const Case cases[] = {
        {"a late answer to the failed read", false},
        // The repeat takes the late answer, so its own answer is the late one now.
        {"the late answer to a repeat of the failed read", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UartBench bench;
        ASSERT_TRUE(bench.open());
        bench.chip.poke(0, reg::TEMP, 20);
        // Answers 150 ms late, after the driver stopped waiting (100 ms); the repeat's answer
        // comes 60 ms after that.
        bench.pty.inject(AnswerFault::Late, 1, 150);
        bench.pty.inject(AnswerFault::Late, 1, 60);
        uint8_t value = 0;
        EXPECT_FALSE(bench.impl.read8_raw(reg::TEMP, value));
        if (c.identicalRetry) {
            EXPECT_TRUE(bench.impl.read8_raw(reg::TEMP, value));
            EXPECT_EQ(value, 20);  // a late answer to the same read is a right answer
        }
        // A one-byte read too: a stale temperature answer would pass for its answer.
        ASSERT_TRUE(bench.impl.read8_raw(reg::CHIP_ID, value));
        EXPECT_EQ(value, 0xA0);
    }
}

TEST(UartLine, ARepeatedRequestIsSentWithoutWaitingForTheLineToFallQuiet) {
    // A reconnect's 100 chip-ID polls on a silent line, with 20 ms waits: each poll waits once
    // for its answer; waiting for quiet before each repeat as well would double the time the
    // bus is held.
    BNO055::UARTConfig config;
    config.timeout = 0.02;
    UartBench bench(config);
    ASSERT_TRUE(bench.open());
    bench.chip.setAbsent(true);
    std::lock_guard<std::mutex> lock(bench.impl.busMutex);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(bench.impl.reconnect());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took.count(), 100 * 0.02);
    EXPECT_LT(took.count(), 100 * 0.02 * 1.5);
    EXPECT_EQ(bench.frames(true).size(), 100u);
}

TEST(UartLine, ARequestAfterAFailureWaitsForQuietAtMostThreeWaitLimits) {
    BNO055::UARTConfig config;
    config.timeout = 0.05;
    UartBench bench(config);
    ASSERT_TRUE(bench.open());
    bench.pty.setNoise(true);
    uint8_t value = 0;
    EXPECT_FALSE(bench.impl.read8_raw(reg::CHIP_ID, value));  // noise for an answer

    // The line never falls quiet: the next, different request fails unsent.
    const auto call = callWithin(
        5s, [&] { return bench.impl.read8_raw(reg::TEMP, value); },
        [&] { bench.pty.setNoise(false); });
    EXPECT_TRUE(call.inTime) << "still draining after 5 s of noise";
    EXPECT_FALSE(call.result);
    // It gives up once a quiet wait could no longer end within three waits: here as soon as
    // noise arrives after the second.
    EXPECT_GE(call.took.count(), 2 * 0.05);
    EXPECT_LT(call.took.count(), 1.0);
    EXPECT_THAT(bench.frames(true), ElementsAre(std::vector<uint8_t>{0xAA, 0x01, 0x00, 0x01}));

    // Once the noise stops, the same request goes out and gets its answer.
    bench.pty.setNoise(false);
    bench.chip.poke(0, reg::TEMP, 24);
    ASSERT_TRUE(bench.impl.read8_raw(reg::TEMP, value));
    EXPECT_EQ(value, 24);
}

TEST(UartLine, ARequestToAPortNobodyReadsFailsAfterTheWaitLimit) {
    UartBench bench;  // waits of 100 ms
    ASSERT_TRUE(bench.open());
    bench.pty.setListening(false);
    EXPECT_GT(bench.fillLine(), 0u);

    uint8_t value = 0;
    const auto call = callWithin(
        5s, [&] { return bench.impl.read8_raw(reg::CHIP_ID, value); },
        [&] { bench.pty.setListening(true); });
    EXPECT_TRUE(call.inTime) << "still writing after 5 s";
    EXPECT_FALSE(call.result);
    EXPECT_GE(call.took.count(), 0.1);
    EXPECT_LT(call.took.count(), 1.0);

    // The far end reads again: so does the port.
    bench.pty.setListening(true);
    ASSERT_TRUE(bench.impl.read8_raw(reg::CHIP_ID, value));
    EXPECT_EQ(value, 0xA0);
}

TEST(UartLine, StoppingAReaderTakesNoLongerDuringEndlessNoise) {
    UartHandle h;
    h.imu.setLogger([](LogLevel, std::string_view) {});
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));

    std::atomic<int> frames{0};
    ASSERT_TRUE(h.imu.startAsyncReading(100.0, [&](const BNO055::AllData&) { ++frames; }));
    while (frames < 3)
        std::this_thread::sleep_for(1ms);
    h.pty.setNoise(true);
    std::this_thread::sleep_for(300ms);
    const auto stop = callWithin(
        5s,
        [&] {
            h.imu.stopAsyncReading();
            return true;
        },
        [&] { h.pty.setNoise(false); });
    EXPECT_TRUE(stop.inTime) << "the reader was still draining the line after 5 s";
}

TEST(UartLine, BringUpOnAnEndlesslyNoisyLineGivesUp) {
    // 10100 chip-ID polls, every one answered by noise; on the virtual clock only the line's
    // own time counts (about 4 s here).
    UartHandle h;
    h.pty.setWireLog(false);
    std::mutex mutex;
    std::string last;
    h.imu.setLogger([&](LogLevel, std::string_view m) {
        std::lock_guard<std::mutex> lock(mutex);
        last = m;
    });
    h.pty.setNoise(true);
    const auto begin = callWithin(
        30s, [&] { return h.imu.begin(OpMode::NDOF); }, [&] { h.pty.setNoise(false); });
    EXPECT_TRUE(begin.inTime) << "bring-up still running after 30 s of noise";
    EXPECT_FALSE(begin.result);
    EXPECT_EQ(last, "BNO055 not detected. Found ID: 0x00");
}

TEST(SimulatedLine, NoiseDrownsTheAnswersAndListeningAgainStartsAfresh) {
    sim::VirtualClock clock;
    sim::Chip chip(clock, quickBootChip());
    sim::UartPty pty(chip);
    RawPort port(pty.portPath());
    const std::vector<uint8_t> readChipId{0xAA, 0x01, 0x00, 0x01};
    EXPECT_THAT(port.answer(readChipId), ElementsAre(0xBB, 0x01, 0xA0));

    // Noise: a steady stream of stray bytes and nothing else; the request still arrives.
    pty.setNoise(true);
    pty.clearWire();
    const std::vector<uint8_t> noise = port.request(readChipId);
    EXPECT_GT(noise.size(), 100u);  // about 8 bytes a millisecond for 100 ms
    EXPECT_THAT(noise, testing::Each(0x5A));
    EXPECT_THAT(pty.wire(), ElementsAre(testing::Field(&sim::WireRecord::bytes, readChipId)));
    pty.setNoise(false);
    port.collect(20ms);
    EXPECT_THAT(port.answer(readChipId), ElementsAre(0xBB, 0x01, 0xA0));

    // Not listening: the line fills and stays full; back, the piled-up bytes are gone.
    pty.setListening(false);
    EXPECT_GE(fillLineThrough(port.fd()), 4096u);
    pollfd out{port.fd(), POLLOUT, 0};
    EXPECT_EQ(::poll(&out, 1, 100), 0);
    pty.setListening(true);
    EXPECT_EQ(::poll(&out, 1, 1000), 1);
    EXPECT_THAT(port.answer(readChipId), ElementsAre(0xBB, 0x01, 0xA0));
}

TEST(SimulatedLine, EachRequestGetsTheAnswerTheChipGivesForIt) {
    enum class Before { Nothing, Sensing, FailNext, Absent, Booting };
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        std::vector<uint8_t> answer;  // the whole answer, or its start when answerSize is set
        bool reachesChip;             // the register map saw a transaction
        Before before = Before::Nothing;
        size_t answerSize = 0;  // 0: answer.size()
    };
    const std::vector<uint8_t> readChipId{0xAA, 0x01, 0x00, 0x01};
    // A register write to UNIT_SEL, repeated as the data of an over-long write: taken for a
    // request, it would be answered and applied.
    const std::vector<uint8_t> hiddenWrite{0xAA, 0x00, 0x3B, 0x01, 0x01};
    const std::vector<uint8_t> zeros(128);
    auto overLong = [&](uint8_t len) { return writeFrame(0x00, len, repeated(hiddenWrite, len)); };
    const Case cases[] = {
        {"one-byte read", readChipId, {0xBB, 0x01, 0xA0}, true},
        {"zero-length read", {0xAA, 0x01, 0x00, 0x00}, {0xEE, 0x09}, false},
        {"128-byte read", {0xAA, 0x01, 0x00, 0x80}, {0xBB, 0x80}, true, Before::Nothing, 130},
        {"129-byte read", {0xAA, 0x01, 0x00, 0x81}, {0xEE, 0x08}, false},
        {"255-byte read", {0xAA, 0x01, 0x00, 0xFF}, {0xEE, 0x08}, false},
        {"read beyond the map", {0xAA, 0x01, 0x80, 0x01}, {0xEE, 0x04}, true},
        {"read running past the map", {0xAA, 0x01, 0x7F, 0x02}, {0xEE, 0x04}, true},
        {"read of the last address", {0xAA, 0x01, 0xFF, 0x01}, {0xEE, 0x04}, true},
        {"read the chip fails", readChipId, {0xEE, 0x02}, true, Before::FailNext},
        {"write of a writable register", writeFrame(0x3B, 1, {0x01}), {0xEE, 0x01}, true},
        {"zero-length write", writeFrame(0x3B, 0, {}), {0xEE, 0x09}, false},
        // Passes the length check; covers CHIP_ID and the outputs.
        {"128-byte write", writeFrame(0x00, 128, zeros), {0xEE, 0x05}, true},
        {"129-byte write: data dropped", overLong(129), {0xEE, 0x08}, false},
        {"255-byte write: data dropped", overLong(255), {0xEE, 0x08}, false},
        {"write of CHIP_ID, read-only", writeFrame(0x00, 1, {0x00}), {0xEE, 0x05}, true},
        {"write of an output register", writeFrame(0x08, 1, {0x00}), {0xEE, 0x05}, true},
        {"write of a reserved register", writeFrame(0x70, 1, {0x00}), {0xEE, 0x05}, true},
        {"write beyond the map", writeFrame(0x80, 1, {0x00}), {0xEE, 0x04}, true},
        {"write running past the map", writeFrame(0x7F, 2, {0x00, 0x00}), {0xEE, 0x04}, true},
        // Ignored by the register map, yet acknowledged.
        {"offset while sensing", writeFrame(0x55, 1, {0x10}), {0xEE, 0x01}, true, Before::Sensing},
        {"a mode that does not exist", writeFrame(0x3D, 1, {0x0F}), {0xEE, 0x01}, true},
        {"write the chip fails", writeFrame(0x3B, 1, {0x01}), {0xEE, 0x03}, true, Before::FailNext},
        {"a stray byte", {0x55}, {0xEE, 0x06}, false},
        {"a stray byte, then a read",
         {0x00, 0xAA, 0x01, 0x00, 0x01},
         {0xEE, 0x06, 0xBB, 0x01, 0xA0},
         true},
        {"neither read nor write", {0xAA, 0x02}, {0xEE, 0x06, 0xEE, 0x06}, false},
        {"a frame left unfinished", {0xAA, 0x01, 0x00}, {0xEE, 0x0A}, false},
        // Nothing answers while the chip is absent or booting, not even the frame checks.
        {"a read to an absent chip", readChipId, {}, true, Before::Absent},
        {"129-byte read to an absent chip", {0xAA, 0x01, 0x00, 0x81}, {}, false, Before::Absent},
        {"a stray byte to a booting chip", {0x55}, {}, false, Before::Booting},
        {"zero-length write to a booting chip",
         writeFrame(0x3B, 0, {}),
         {},
         false,
         Before::Booting},
        // A reset is answered before the chip goes silent.
        {"a reset", writeFrame(0x3F, 1, {0x20}), {0xEE, 0x01}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::VirtualClock clock;
        sim::Chip chip(clock, quickBootChip());
        sim::UartPty pty(chip);
        RawPort port(pty.portPath());
        if (c.before == Before::Sensing) {
            ASSERT_THAT(port.answer(writeFrame(0x3D, 1, {0x0C})), ElementsAre(0xEE, 0x01));
            clock.advance(20ms);
            ASSERT_EQ(chip.effectiveMode(), OpMode::NDOF);
        }
        if (c.before == Before::FailNext) chip.failNext(1);
        if (c.before == Before::Absent) chip.setAbsent(true);
        if (c.before == Before::Booting) chip.resetNow();
        chip.clearTransactions();

        // Awaited until every byte expected has come, for up to 2 s (a time-out answer comes
        // 50 ms after the last byte; some frames are answered twice); no answer is a quiet
        // 100 ms.
        const size_t size = c.answerSize ? c.answerSize : c.answer.size();
        const std::vector<uint8_t> answer =
            size == 0 ? port.request(c.frame, 100ms) : port.request(c.frame, 2000ms, size);
        EXPECT_EQ(answer.size(), size);
        const std::vector<uint8_t> start(answer.begin(),
                                         answer.begin() + std::min(answer.size(), c.answer.size()));
        EXPECT_EQ(start, c.answer);
        EXPECT_EQ(chip.transactions().empty(), !c.reachesChip);
    }
}

// INT_STA clears when a read answered with its data covers it; a read the chip refuses leaves
// what fired for the next read to see.
TEST(SimulatedLine, OnlyAReadAnsweredWithDataClearsIntSta) {
    constexpr uint8_t kIntSta = 0x37, kAnyMotion = 0x40;
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        std::vector<uint8_t> answer;
        bool failNext = false;
    };
    const Case refused[] = {
        {"running past the map", {0xAA, 0x01, 0x30, 0x60}, {0xEE, 0x04}},
        {"longer than 128 bytes", {0xAA, 0x01, 0x00, 0x81}, {0xEE, 0x08}},
        {"no bytes", {0xAA, 0x01, kIntSta, 0x00}, {0xEE, 0x09}},
        {"failed", {0xAA, 0x01, kIntSta, 0x01}, {0xEE, 0x02}, true},
    };
    sim::VirtualClock clock;
    sim::Chip chip(clock);
    sim::UartPty pty(chip);
    RawPort port(pty.portPath());
    chip.poke(0, kIntSta, kAnyMotion);  // as if any-motion fired
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        if (c.failNext) chip.failNext(1);
        EXPECT_EQ(port.answer(c.frame), c.answer);
        EXPECT_EQ(chip.peek(0, kIntSta), kAnyMotion);
    }
    const std::vector<uint8_t> readIntSta{0xAA, 0x01, kIntSta, 0x01};
    EXPECT_THAT(port.answer(readIntSta), ElementsAre(0xBB, 0x01, kAnyMotion));
    EXPECT_THAT(port.answer(readIntSta), ElementsAre(0xBB, 0x01, 0x00));
}

// SYS_STATUS through a reset, as raw frames see it: the reset is answered, then silence while
// the chip boots, then system initialisation (3), peripheral initialisation (2) and idle (0).
TEST(SimulatedLine, AResetIsFollowedBySilenceThenTheInitialisingStates) {
    sim::VirtualClock clock;
    sim::Chip chip(clock);
    sim::UartPty pty(chip);
    RawPort port(pty.portPath());
    const sim::ChipOptions timing;
    const std::vector<uint8_t> readSysStatus{0xAA, 0x01, 0x39, 0x01};
    EXPECT_THAT(port.answer(writeFrame(0x3F, 1, {0x20})), ElementsAre(0xEE, 0x01));
    clock.advance(timing.bootTime - 1ms);
    EXPECT_THAT(port.request(readSysStatus), IsEmpty());
    clock.advance(1ms);
    EXPECT_THAT(port.answer(readSysStatus), ElementsAre(0xBB, 0x01, 0x03));
    clock.advance(timing.systemInitTime);
    EXPECT_THAT(port.answer(readSysStatus), ElementsAre(0xBB, 0x01, 0x02));
    clock.advance(timing.peripheralInitTime);
    EXPECT_THAT(port.answer(readSysStatus), ElementsAre(0xBB, 0x01, 0x00));
}

// A write covering a read-only register is answered 0x05, yet every writable byte of it lands:
// here the magnetometer radius (0x69, 0x6A) before the reserved 0x6B.
TEST(SimulatedLine, AWriteCoveringAReadOnlyRegisterAppliesTheWritableBytesAndAnswers05) {
    sim::VirtualClock clock;
    sim::Chip chip(clock);
    sim::UartPty pty(chip);
    RawPort port(pty.portPath());
    EXPECT_THAT(port.answer(writeFrame(0x69, 3, {0x11, 0x22, 0x33})), ElementsAre(0xEE, 0x05));
    EXPECT_THAT(port.answer({0xAA, 0x01, 0x69, 0x03}), ElementsAre(0xBB, 0x03, 0x11, 0x22, 0x00));
}

// The slow power modes' write gap as raw frames see it: a write within 450 µs of the last is
// answered write fail (0x03) and changes nothing; reads go on; the same write 450 µs on lands.
TEST(SimulatedLine, InLowPowerModeAWriteTooSoonAfterTheLastIsAnsweredWriteFail) {
    sim::VirtualClock clock;
    sim::Chip chip(clock);
    sim::UartPty pty(chip);
    RawPort port(pty.portPath());
    const std::vector<uint8_t> readUnitSel{0xAA, 0x01, 0x3B, 0x01};
    EXPECT_THAT(port.answer(writeFrame(0x3E, 1, {0x01})), ElementsAre(0xEE, 0x01));  // PWR_MODE
    clock.advance(449us);
    EXPECT_THAT(port.answer(writeFrame(0x3B, 1, {0x01})), ElementsAre(0xEE, 0x03));
    EXPECT_THAT(port.answer(readUnitSel), ElementsAre(0xBB, 0x01, 0x80));
    clock.advance(1us);
    EXPECT_THAT(port.answer(writeFrame(0x3B, 1, {0x01})), ElementsAre(0xEE, 0x01));
    EXPECT_THAT(port.answer(readUnitSel), ElementsAre(0xBB, 0x01, 0x01));
}

// Low-power mode as raw frames see it: set up for no-motion after 1 s (a threshold the slow
// turn stays under), the gyroscope's registers hold once the chip sleeps while the
// accelerometer's go on changing.
TEST(SimulatedLine, AsleepInLowPowerModeOnlyTheAccelerometerRegistersChange) {
    sim::VirtualClock clock;
    sim::Chip chip(clock);
    sim::UartPty pty(chip);
    RawPort port(pty.portPath());
    const std::vector<std::vector<uint8_t>> setup = {
        writeFrame(0x07, 1, {0x01}),  // PAGE_ID 1
        writeFrame(0x12, 1, {0x1C}),  // ACC_INT_Settings: X, Y, Z
        writeFrame(0x15, 1, {0xFF}),  // ACC_NM_THRES
        writeFrame(0x16, 1, {0x01}),  // ACC_NM_SET: no-motion, 1 s
        writeFrame(0x07, 1, {0x00}),  // PAGE_ID 0
        writeFrame(0x3E, 1, {0x01}),  // PWR_MODE: low power
        writeFrame(0x3D, 1, {0x07}),  // OPR_MODE: AMG
    };
    for (const std::vector<uint8_t>& frame : setup) {
        EXPECT_THAT(port.answer(frame), ElementsAre(0xEE, 0x01));
        clock.advance(450us);
    }
    const std::vector<uint8_t> readAccAndGyro{0xAA, 0x01, 0x08, 18};
    auto registers = [&] {
        std::vector<uint8_t> answer = port.answer(readAccAndGyro);
        EXPECT_EQ(answer.size(), 20u);
        answer.resize(20);
        return answer;
    };
    clock.advance(500ms);
    const std::vector<uint8_t> awake = registers();
    clock.advance(100ms);
    EXPECT_FALSE(std::equal(awake.begin() + 14, awake.end(), registers().begin() + 14))
        << "the gyroscope runs before the chip sleeps";
    clock.advance(1500ms);
    const std::vector<uint8_t> asleep = registers();
    clock.advance(100ms);
    const std::vector<uint8_t> later = registers();
    EXPECT_FALSE(std::equal(asleep.begin() + 2, asleep.begin() + 8, later.begin() + 2))
        << "the accelerometer";
    EXPECT_TRUE(std::equal(asleep.begin() + 14, asleep.end(), later.begin() + 14))
        << "the gyroscope";
}

// A write answered 0x05 may have applied none of its bytes or only some: either way the handle
// retries it, then reconnects and writes back what it recorded. Here another program left page
// 1 selected, where the mode, offset and trigger registers are read-only: the reconnect selects
// page 0 before it resets the chip.
TEST(UartRecovery, AWriteAnsweredWriteDisabledEndsWithTheRecordedConfiguration) {
    UartBench bench;
    ASSERT_TRUE(bench.impl.begin(OpMode::NDOF));
    std::array<uint8_t, 22> offsets{};
    offsets[0] = 0x12;
    offsets[21] = 0x03;
    bench.chip.poke(0, reg::PAGE_ID, 1);
    bench.pty.clearWire();

    bench.impl.setSensorOffsets(offsets);
    const std::vector<std::vector<uint8_t>> answers = bench.frames(false);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), std::vector<uint8_t>{0xEE, 0x05}), 3);
    EXPECT_EQ(bench.impl.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(bench.chip.peek(0, reg::PAGE_ID), 0);
    EXPECT_EQ(bench.chip.offsets(), offsets);
    EXPECT_EQ(bench.chip.effectiveMode(), OpMode::NDOF);
}

TEST(UartRecovery, ReadLenReopensThePortAndRead8Reconnects) {
    UartBench bench;
    ASSERT_TRUE(bench.open());

    // Five attempts go unanswered; the last-chance read after reopening the port succeeds.
    bench.pty.inject(AnswerFault::Silent, 5);
    uint8_t burst[45];
    const int before = bench.impl.fd;
    EXPECT_TRUE(bench.impl.readLen(reg::ACC_DATA_X_LSB, burst, 45));
    EXPECT_EQ(bench.impl.getDiagnostics().read_failures, 5u);
    EXPECT_GE(bench.impl.fd, 0);
    (void)before;

    // Three unanswered single reads: a full reconnect over the serial bus brings it back.
    bench.impl.currentMode = OpMode::NDOF;
    bench.pty.inject(AnswerFault::Silent, 3);
    uint8_t id = 0;
    EXPECT_TRUE(bench.impl.read8(reg::CHIP_ID, id));
    EXPECT_EQ(id, 0xA0);
    const Diagnostics diag = bench.impl.getDiagnostics();
    EXPECT_EQ(diag.read_failures, 8u);
    EXPECT_EQ(diag.reconnect_attempts, 1u);
    EXPECT_EQ(bench.chip.effectiveMode(), OpMode::NDOF);
    EXPECT_EQ(bench.takeMessages().back(),
              (Message{LogLevel::Info, "BNO055 reconnected successfully and state restored"}));
}

TEST(UartStack, BringsUpTheChipAndReadsEverythingOverTheSerialLine) {
    UartHandle h;
    std::vector<std::string> messages;
    h.imu.setLogger([&](LogLevel, std::string_view m) { messages.emplace_back(m); });

    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    EXPECT_EQ(h.chip.effectiveMode(), OpMode::NDOF);
    h.imu.setAxisRemap(AxisMapConfig::P3);
    EXPECT_EQ(h.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);

    h.clock.advance(3s);
    const auto d = h.imu.getAllDataNoexcept();
    ASSERT_TRUE(d);
    // Presented in placement P3's axes (its remap; the signs are still P1's).
    const sim::Sample s =
        sim::motionSample(h.chip.currentSampleIndex(), sim::Motion::Turning, {0x00, 0x21, 0x00});
    EXPECT_EQ(d->accel.x, s.acc[0] * 0.01f);
    EXPECT_EQ(d->quat.w, s.qua[0] / 16384.0f);
    EXPECT_EQ(d->temp, s.temp);
    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(h.imu.getDiagnostics().read_failures, 0u);
}
