// The serial bus through a real pseudo-terminal: the port's settings, the frames on the wire,
// the answers the driver accepts, and recovery when answers go missing or come late.
#include "sim_device.hpp"
#include "uart_bench.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <termios.h>

#include <chrono>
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

TEST(UartPort, AMissingPortLogsItsPathAndAPortWithoutSerialSettingsStillOpens) {
    BNO055::UARTConfig config;
    config.port = "/dev/ttyNoSuchPort";
    BNO055::Impl missing(BusType::UART, config, 0, "", nullptr);
    std::vector<Message> messages;
    missing.logger = [&](LogLevel l, std::string_view m) {
        messages.push_back({l, std::string(m)});
    };
    EXPECT_FALSE(missing.open_i2c());
    EXPECT_EQ(missing.fd, -1);
    EXPECT_THAT(messages, ElementsAre(Message{LogLevel::Error,
                                              "Failed to open UART port: /dev/ttyNoSuchPort"}));

    // A pseudo-terminal has no serial driver settings: the low-latency request fails with a
    // warning on every open, and the port works all the same.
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
        {"write answered with a bus over-run status", AnswerFault::ErrorStatus, 0x07, true, 0},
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

TEST(UartAnswers, ALateAnswerIsNeverTakenForTheAnswerToALaterRequest) {
    UartBench bench;
    ASSERT_TRUE(bench.open());
    bench.chip.poke(0, reg::TEMP, 20);
    // The answer to the next request (20 °C) arrives after the driver stopped waiting; the
    // temperature changes meanwhile, so a stale answer would show.
    bench.pty.inject(AnswerFault::Late, 1, 150);
    std::thread change([&] {
        std::this_thread::sleep_for(40ms);
        bench.chip.poke(0, reg::TEMP, 30);
    });
    uint8_t value = 0;
    EXPECT_FALSE(bench.impl.read8_raw(reg::TEMP, value));
    change.join();
    ASSERT_TRUE(bench.impl.read8_raw(reg::TEMP, value));
    EXPECT_EQ(value, 30);
    EXPECT_TRUE(bench.impl.read8_raw(reg::TEMP, value));
    EXPECT_EQ(value, 30);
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
    sim::VirtualClock clock;
    sim::ScopedDriverClock installed(clock);
    sim::Chip chip(clock, quickBootChip());
    sim::UartPty pty(chip);
    BNO055::UARTConfig config;
    config.port = pty.portPath();
    BNO055 imu(config);
    std::vector<std::string> messages;
    imu.setLogger([&](LogLevel, std::string_view m) { messages.emplace_back(m); });

    ASSERT_TRUE(imu.begin(OpMode::NDOF));
    EXPECT_EQ(chip.effectiveMode(), OpMode::NDOF);
    imu.setAxisRemap(AxisMapConfig::P3);
    EXPECT_EQ(chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);

    clock.advance(3s);
    const auto d = imu.getAllDataNoexcept();
    ASSERT_TRUE(d);
    const sim::Sample s = sim::motionSample(chip.currentSampleIndex());
    EXPECT_EQ(d->accel.x, s.acc[0] * 0.01f);
    EXPECT_EQ(d->quat.w, s.qua[0] / 16384.0f);
    EXPECT_EQ(d->temp, s.temp);
    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(imu.getDiagnostics().read_failures, 0u);
}
