// Bad input at the boundaries: calibration files of every length, paths that are not files,
// serial settings at their extremes, GPIO pins that do not exist and out-of-range arguments on
// the C interface. Each fails clearly or is handled as documented; none crashes, hangs, or
// changes the chip for an argument it refused.
#include <orvane/bno055_c.h>

#include "tests/support/sim_device.hpp"
#include "tests/support/uart_bench.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <termios.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path scratchDir() {
    const fs::path dir = fs::temp_directory_path() / ("orvane-bad-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

}  // namespace

TEST(BadInput, CalibrationFilesOfEveryLengthFromNothingTo64Bytes) {
    const fs::path dir = scratchDir();
    const fs::path file = dir / "cal.bin";
    for (size_t length = 0; length <= 64; ++length) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> content(length);
        for (size_t i = 0; i < length; ++i)
            content[i] = static_cast<uint8_t>(0x80 + i);
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(length));

        SimHandle h;
        ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
        h.clearHistory();
        const bool loaded = h.imu.loadCalibrationFile(file.string());
        EXPECT_EQ(loaded, length >= 22);
        if (loaded) {
            const std::array<uint8_t, 22> onChip = h.chip.offsets();
            EXPECT_TRUE(std::equal(onChip.begin(), onChip.end(), content.begin()));
        } else {
            EXPECT_TRUE(h.writes().empty()) << "a refused file changed the chip";
            EXPECT_EQ(h.takeMessages().back().text,
                      "Invalid calibration file size (expected 22 bytes): " + file.string());
        }
    }
    fs::remove_all(dir);
}

TEST(BadInput, PathsThatAreNotCalibrationFiles) {
    const fs::path dir = scratchDir();
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    h.clearHistory();
    for (const std::string& path : {dir.string(), std::string(""), std::string("/proc/self/mem"),
                                    (dir / "missing" / "cal.bin").string()}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(h.imu.loadCalibrationFile(path));
    }
    EXPECT_TRUE(h.writes().empty());
    EXPECT_FALSE(h.imu.saveCalibrationFile(dir.string()));  // a directory is not replaced
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(h.imu.saveCalibrationFile(""));
    fs::remove_all(dir);
}

TEST(BadInput, SerialSettingsAtTheirExtremes) {
    struct Case {
        int baud;
        double timeout;
        speed_t speed;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {std::numeric_limits<int>::min(), 0.0, B115200},
        {-1, -1.0, B115200},  // a negative wait would block forever: it is no wait instead
        {9600, nan, B9600},
        {1234567, 1e12, B115200},
        {0, 1e-9, B115200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " baud, timeout " << c.timeout);
        BNO055::UARTConfig config;
        config.baud = c.baud;
        config.timeout = c.timeout;
        UartBench bench(config);
        ASSERT_TRUE(bench.open());
        const termios tty = bench.settings();
        EXPECT_EQ(::cfgetospeed(&tty), c.speed);

        uint8_t id = 0;
        if (c.timeout >= 1e-3) {
            EXPECT_TRUE(bench.impl.read8_raw(reg::CHIP_ID, id));
            EXPECT_EQ(id, 0xA0);
        } else {
            // No wait at all: an answer that has not arrived yet is a failed read, at once.
            bench.pty.inject(sim::AnswerFault::Silent);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(bench.impl.read8_raw(reg::CHIP_ID, id));
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        }
    }
}

TEST(BadInput, GpioPinsThatDoNotExistAreRefusedAtStart) {
    for (int pin : {-1, 99999, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(pin);
        sim::VirtualClock clock;
        sim::ScopedDriverClock installed(clock);
        BNO055 imu(0x28, "/nonexistent/i2c-1");  // no custom transport: the GPIO path
        std::atomic<int> errors{0};
        imu.setLogger(
            [&](LogLevel level, std::string_view) { errors += level == LogLevel::Error; });
        EXPECT_FALSE(imu.startInterruptDrivenReading(pin, nullptr));
        EXPECT_FALSE(imu.startMotionEventReading(pin, nullptr));
        EXPECT_EQ(errors.load(), 2);
        // Nothing was left running or half started: the polling form of the same reader starts.
        EXPECT_TRUE(imu.startMotionEventPolling(10.0, nullptr));
        imu.stopMotionEventReading();
    }
}

TEST(BadInput, ModeBytesTheChipDoesNotKnowLeaveItAsItWas) {
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    bno055_t* c = reinterpret_cast<bno055_t*>(&h.imu);
    for (int mode : {0xFF, 0x0D, -1, 0x10F}) {
        SCOPED_TRACE(mode);
        bno055_set_mode(c, mode);  // the low byte goes to the chip, which ignores it
        EXPECT_EQ(h.chip.effectiveMode(), OpMode::NDOF);
        EXPECT_EQ(h.chip.peek(0, reg::OPR_MODE), 0x0C);
    }
}
