// The interrupt-driven reader against real kernel edge notifications, on the fake gpio tree of
// tests/support/fake_gpio.hpp.
#include "sim/chip.hpp"
#include "sim/transport.hpp"
#include "sim/virtual_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_gpio.hpp"
#include "tests/support/sim_device.hpp"

#include <orvane/bno055.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string namespaceError;  // why the fake gpio tree could not be set up, if it could not

using test::eventually;
using test::gpioValueFileOpen;
using test::kGpio;
using test::raiseGpioEdge;

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The first edge: an edge that falls before the reader's first read of the value file is
// swallowed by that read (it arms the notification), so on a slow machine it is sent again.
template <class Condition>
bool firstEdge(Condition seen) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        raiseGpioEdge();
        if (eventually(seen, 1s)) return true;
    }
    return false;
}

class GpioReader : public testing::Test {
  protected:
    void SetUp() override {
        if (!namespaceError.empty())
            GTEST_SKIP() << "GPIO edge tests need root: " << namespaceError;
        for (const char* file : {"export", "unexport", "gpio17/direction", "gpio17/edge"}) {
            std::ofstream(kGpio / file, std::ios::trunc).flush();
        }
        // No custom transport: the reader must wait on the GPIO line. The chip sits behind
        // the handle's I2C device, which does not exist, so reads fail; count the attempts
        // through the log instead of data.
        imu.setLogger([this](LogLevel, std::string_view m) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(m);
        });
    }

    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(messages.begin(), messages.end(), text));
    }

    sim::VirtualClock clock;
    sim::ScopedDriverClock installed{clock};
    std::mutex mutex;
    std::vector<std::string> messages;
    BNO055 imu{0x28, "/dev/i2c-absent"};
};

const std::string kOpenError = "Failed to open I2C device: /dev/i2c-absent";
const std::string kStopped = "Hardware interrupt waiting thread stopped.";

}  // namespace

TEST_F(GpioReader, ConfiguresThePinReadsOncePerEdgeAndUnexportsOnStop) {
    ASSERT_TRUE(imu.startInterruptDrivenReading(17, [](const BNO055::RawSensorData&) {}));
    ASSERT_TRUE(eventually(gpioValueFileOpen));
    std::this_thread::sleep_for(20ms);  // past the read that arms the notification
    EXPECT_EQ(contents(kGpio / "export"), "17");
    EXPECT_EQ(contents(kGpio / "gpio17/direction"), "in");
    EXPECT_EQ(contents(kGpio / "gpio17/edge"), "rising");
    EXPECT_EQ(contents(kGpio / "unexport"), "");
    EXPECT_FALSE(imu.startInterruptDrivenReading(17, nullptr));  // already running

    // Every edge costs one raw read: with no bus, one burst read that fails after its retries
    // and reopen, ending in one drop message.
    const std::string drop = "I2C/UART readLen drop (frame skipped)";
    ASSERT_TRUE(firstEdge([&] { return count(drop) == 1; }));
    for (size_t edges = 2; edges <= 3; ++edges) {
        raiseGpioEdge();
        ASSERT_TRUE(eventually([&] { return count(drop) == edges; })) << edges;
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(count(drop), 3u);  // nothing without an edge

    const auto start = std::chrono::steady_clock::now();
    imu.stopInterruptDrivenReading();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // within one poll time-out
    EXPECT_EQ(contents(kGpio / "unexport"), "17");
    EXPECT_EQ(count(kStopped), 1u);
}

TEST_F(GpioReader, DeliversTheRawDataReadAfterEachEdge) {
    sim::Chip chip(clock);
    const uint8_t ndof = static_cast<uint8_t>(OpMode::NDOF);
    ASSERT_TRUE(chip.write(reg::OPR_MODE, &ndof, 1));  // outputs, not configuration mode's zeros
    clock.advance(7ms);
    // A transport that is not open: the reader still waits on the GPIO line.
    BNO055 device(std::make_unique<sim::ChipTransport>(chip));
    std::atomic<int> deliveries{0};
    ASSERT_TRUE(device.startInterruptDrivenReading(
        17, [&](const BNO055::RawSensorData&) { ++deliveries; }));
    ASSERT_TRUE(eventually(gpioValueFileOpen));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(firstEdge([&] { return deliveries == 1; }));
    for (int edges = 2; edges <= 3; ++edges) {
        raiseGpioEdge();
        ASSERT_TRUE(eventually([&] { return deliveries == edges; })) << edges;
    }
    device.stopInterruptDrivenReading();
    size_t rawReads = 0;
    for (const auto& t : chip.transactions())
        rawReads += t.bytes.size() == 18;
    EXPECT_EQ(rawReads, 3u);
}

TEST_F(GpioReader, MotionEventsAreReadOnEachEdgeAndEveryEdgeReleasesThePin) {
    // Written to hold even when other programs on the machine change the host name (each change
    // is an edge here): the assertions are per look, not per edge sent.
    sim::Chip chip(clock);
    const uint8_t ndof = static_cast<uint8_t>(OpMode::NDOF);
    ASSERT_TRUE(chip.write(reg::OPR_MODE, &ndof, 1));
    clock.advance(7ms);
    BNO055 device(std::make_unique<sim::ChipTransport>(chip));
    device.setLogger([](LogLevel, std::string_view) {});
    std::mutex m;
    std::vector<MotionEvent> events;
    chip.poke(0, reg::INT_STA, 0x80);
    chip.clearTransactions();
    ASSERT_TRUE(device.startMotionEventReading(17, [&](const MotionEvent& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
        chip.poke(0, reg::INT_STA, 0x00);  // the chip clears INT_STA as it is read
    }));
    EXPECT_FALSE(device.startMotionEventPolling(10, nullptr));  // already running
    ASSERT_TRUE(eventually(gpioValueFileOpen));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(contents(kGpio / "gpio17/edge"), "rising");

    auto count = [&](sim::Op op, uint8_t r) {
        size_t n = 0;
        for (const auto& t : chip.transactions())
            n += t.op == op && t.reg == r;
        return n;
    };
    auto delivered = [&] {
        std::lock_guard<std::mutex> lock(m);
        return events.size();
    };
    // An edge with no-motion recorded gives its event; one whose status was taken already (or
    // never set) gives none, yet the latched pin is released all the same.
    ASSERT_TRUE(firstEdge([&] { return delivered() == 1; }));
    const size_t releases = count(sim::Op::Write, reg::SYS_TRIGGER);
    raiseGpioEdge();
    ASSERT_TRUE(eventually([&] { return count(sim::Op::Write, reg::SYS_TRIGGER) > releases; }));
    std::this_thread::sleep_for(150ms);
    device.stopMotionEventReading();
    EXPECT_EQ(contents(kGpio / "unexport"), "17");

    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sources.bits, 0x80);
    // Every look reads INT_STA once and releases the pin once, right after.
    const auto log = chip.transactions();
    ASSERT_EQ(log.size() % 2, 0u);
    for (size_t i = 0; i < log.size(); i += 2) {
        EXPECT_EQ(log[i].op, sim::Op::Read);
        EXPECT_EQ(log[i].reg, reg::INT_STA);
        EXPECT_EQ(log[i + 1].op, sim::Op::Write);
        EXPECT_EQ(log[i + 1].reg, reg::SYS_TRIGGER);
        EXPECT_EQ(log[i + 1].bytes, std::vector<uint8_t>{0x40});
    }
}

TEST_F(GpioReader, APinWithoutAValueFileRefusesTheStartWithTheReason) {
    // Both readers open the line on the starting thread, so the caller learns it at once.
    EXPECT_FALSE(imu.startInterruptDrivenReading(5, [](const BNO055::RawSensorData&) {}));
    EXPECT_FALSE(imu.startMotionEventReading(5, [](const MotionEvent&) {}));
    EXPECT_EQ(count("Failed to open GPIO value sysfs file for interrupt monitoring: "
                    "/sys/class/gpio/gpio5/value: No such file or directory"),
              2u);
    EXPECT_EQ(contents(kGpio / "export"), "5");
    EXPECT_EQ(contents(kGpio / "unexport"), "");
    EXPECT_EQ(count("Starting background hardware interrupt (IRQ) waiting thread..."), 0u);
    EXPECT_EQ(count("Starting background motion event thread..."), 0u);

    // Nothing was left running: a usable pin starts each reader, and stop works as ever.
    ASSERT_TRUE(imu.startInterruptDrivenReading(17, nullptr));
    EXPECT_TRUE(gpioValueFileOpen());
    imu.stopInterruptDrivenReading();
    EXPECT_EQ(count(kStopped), 1u);
    ASSERT_TRUE(imu.startMotionEventReading(17, nullptr));
    imu.stopMotionEventReading();
    EXPECT_EQ(count("Background motion event thread stopped."), 1u);
    EXPECT_EQ(contents(kGpio / "unexport"), "17");
}

// Each start opens the line and each ended thread unexports it, so starts and stops from
// several threads must not interleave: every granted start runs one thread that ends once, and
// the line is closed at the end.
TEST_F(GpioReader, BothLineReadersMayBeStartedAndStoppedFromSeveralThreads) {
    struct Kind {
        const char* name;
        std::function<bool()> start;
        std::function<void()> stop;
        std::string ended;
    };
    const Kind kinds[] = {
        {"interrupt-driven",
         [&] { return imu.startInterruptDrivenReading(17, [](const BNO055::RawSensorData&) {}); },
         [&] { imu.stopInterruptDrivenReading(); }, kStopped},
        {"motion events",
         [&] { return imu.startMotionEventReading(17, [](const MotionEvent&) {}); },
         [&] { imu.stopMotionEventReading(); }, "Background motion event thread stopped."},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                for (int n = 0; n < 20; ++n) {
                    if ((n + i) % 3 != 2 && kind.start()) ++started;
                    if ((n * (i + 1)) % 4 != 3) kind.stop();
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        kind.stop();
        EXPECT_GT(started, 0);
        EXPECT_EQ(count(kind.ended), size_t(started.load()));
        EXPECT_FALSE(gpioValueFileOpen());
        EXPECT_EQ(contents(kGpio / "unexport"), "17");
    }
}

TEST_F(GpioReader, ItsSysfsDescriptorsAreNotInheritedByChildPrograms) {
    // Pin 18's direction file is a full FIFO: the start's write of "in" waits there, its
    // descriptor open, until this test makes room.
    const fs::path pin = kGpio / "gpio18";
    const fs::path direction = pin / "direction";
    fs::create_directories(pin);
    ASSERT_EQ(::mkfifo(direction.c_str(), 0600), 0);
    fs::create_symlink("/proc/sys/kernel/hostname", pin / "value");
    const int fifo = ::open(direction.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    char fill[4096] = {};
    while (::write(fifo, fill, sizeof fill) > 0) {
    }

    // The library's descriptor on `file` (other than this test's), or -1.
    auto readersDescriptor = [&](const fs::path& file) {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const int fd = std::atoi(entry.path().filename().c_str());
            if (fd != fifo && fs::read_symlink(entry.path(), ec) == file) return fd;
        }
        return -1;
    };
    std::thread starting([&] { EXPECT_TRUE(imu.startInterruptDrivenReading(18, nullptr)); });
    int fd = -1;
    const bool opened = eventually([&] { return (fd = readersDescriptor(direction)) >= 0; });
    EXPECT_TRUE(opened);
    if (opened) {
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    while (::read(fifo, fill, sizeof fill) > 0) {
    }
    starting.join();

    ASSERT_TRUE(gpioValueFileOpen());
    fd = readersDescriptor("/proc/sys/kernel/hostname");
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    imu.stopInterruptDrivenReading();
    ::close(fifo);
    fs::remove_all(pin);
}

// The whole path: the simulated chip's interrupt engine, set up through setInterruptConfig, fires
// on a scripted event; its INT pin raises a kernel edge; the reader reads INT_STA and calls back.
// The test thread moves the chip's virtual clock and, after each edge, waits for the reader to
// release the pin, so no source fires between the reader's read of INT_STA and its release.
struct MotionPath : test::SimHandle {
    std::mutex m;
    std::vector<MotionEvent> events;

    MotionPath(const char* script, sim::Motion motion) : SimHandle(options(script, motion)) {
        imu.setLogger([](LogLevel, std::string_view) {});
    }
    static sim::ChipOptions options(const char* script, sim::Motion motion) {
        sim::ChipOptions o;
        o.motion = motion;
        o.script = sim::MotionScript::parse(script);
        return o;
    }

    size_t delivered() {
        std::lock_guard<std::mutex> lock(m);
        return events.size();
    }

    // Starts the edge reader and waits until it demonstrably watches the line: an edge of our
    // own makes it look at INT_STA (nothing there) and release the pin.
    void startReader() {
        ASSERT_TRUE(imu.startMotionEventReading(test::kFakeGpioPin, [this](const MotionEvent& e) {
            std::lock_guard<std::mutex> lock(m);
            events.push_back(e);
        }));
        ASSERT_TRUE(eventually(gpioValueFileOpen));
        ASSERT_TRUE(firstEdge([&] { return count(sim::Op::Write, reg::SYS_TRIGGER) > 0; }));
        test::wireInterruptPin(chip);
    }

    // Lets `duration` of virtual time pass without bus traffic of the test's own, stopping early
    // once `events` events arrived.
    void run(std::chrono::microseconds duration, size_t stopAt = ~size_t{0}) {
        for (auto t = 0us; t < duration && delivered() < stopAt; t += 500us) {
            clock.advance(500us);
            chip.advance();
            if (chip.interruptPinHigh()) {
                ASSERT_TRUE(eventually([&] { return !chip.interruptPinHigh(); }))
                    << "the reader did not release the pin";
            }
        }
    }

    // The names of every source delivered, and whether every event named one at least.
    std::set<std::string> sourcesSeen() {
        std::lock_guard<std::mutex> lock(m);
        std::set<std::string> out;
        for (const MotionEvent& e : events) {
            EXPECT_FALSE(e.sources.empty());
            for (MotionSource s :
                 {MotionSource::AnyMotion, MotionSource::NoMotion, MotionSource::HighG,
                  MotionSource::GyroAnyMotion, MotionSource::GyroHighRate}) {
                if (e.sources.contains(s)) out.insert(motionSourceName(s));
            }
        }
        return out;
    }
};

constexpr float kDegree = 3.14159265f / 180.0f;

// Every source on and routed, with thresholds the turning body's own motion stays inside.
InterruptConfig everySource() {
    InterruptConfig c;
    c.anyMotion = {true, true, 1.53f, 4, {}};             // 20 LSB at 4 g
    c.noMotion = {true, true, false, 0.0f, 2.0f, 1, {}};  // no-motion, 2 s
    c.highG = {true, true, 29.42f, 32.0f, {}};            // 3 g for 32 ms
    c.gyroAnyMotion = {true, true, 4 * kDegree, 12, 8, true, {}};
    c.gyroHighRate = {true, true, 999.76f * kDegree, 62.26f * kDegree, 65.0f, true, {}};
    return c;
}

TEST(MotionEventPath, EachScriptedEventDeliversItsSourcesFromARealEdge) {
    if (!namespaceError.empty()) GTEST_SKIP() << "GPIO edge tests need root: " << namespaceError;
    // The shake's slope between samples 8 ms apart (fusion: 62.5 Hz assumed) is 3.2 m/s²: an
    // any-motion threshold of 3.14 m/s² (41 LSB) sees it, 3.22 m/s² (42 LSB) does not.
    InterruptConfig below, above;
    below.anyMotion = {true, true, 3.14f, 1, {}};
    above.anyMotion = {true, true, 3.22f, 1, {}};
    const struct {
        const char* script;
        sim::Motion motion;
        InterruptConfig config;
        std::set<std::string> sources;  // none: no event at all
    } cases[] = {
        {"shake@1s:1s", sim::Motion::Turning, everySource(), {"any_motion", "gyro_any_motion"}},
        {"rest@1s:3s", sim::Motion::Turning, everySource(), {"no_motion"}},
        {"drop@1s", sim::Motion::Turning, everySource(), {"high_g"}},
        {"spin@1s:1s", sim::Motion::Turning, everySource(), {"gyro_high_rate"}},
        {"shake@1s:1s", sim::Motion::Still, below, {"any_motion"}},
        {"shake@1s:1s", sim::Motion::Still, above, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script + std::string(c.sources.empty() ? " (none)" : ""));
        MotionPath path(c.script, c.motion);
        ASSERT_TRUE(path.imu.begin(OpMode::NDOF));
        ASSERT_TRUE(path.imu.setInterruptConfig(c.config));
        path.startReader();
        path.run(4100ms);
        std::this_thread::sleep_for(50ms);  // an edge still on its way
        path.imu.stopMotionEventReading();
        EXPECT_EQ(path.sourcesSeen(), c.sources);
        path.chip.onInterruptPin(nullptr);
    }
}

TEST(MotionEventPath, TheSettingsComeBackAfterAChipResetAndTheSourceStillFires) {
    if (!namespaceError.empty()) GTEST_SKIP() << "GPIO edge tests need root: " << namespaceError;
    MotionPath path("shake@1s:1s,shake@3s:1s", sim::Motion::Still);
    ASSERT_TRUE(path.imu.begin(OpMode::NDOF));
    InterruptConfig config;
    config.anyMotion = {true, true, 3.14f, 1, {}};
    ASSERT_TRUE(path.imu.setInterruptConfig(config));
    path.startReader();
    path.run(2500ms, 1);
    ASSERT_EQ(path.delivered(), 1u);

    // A spontaneous reset wipes the interrupt registers; the next call finds the chip silent,
    // reconnects and writes the recorded settings back.
    path.chip.resetNow();
    EXPECT_EQ(path.imu.getMode(), OpMode::NDOF);
    EXPECT_EQ(path.chip.resets(), 3u);       // begin's, the spontaneous one, the reconnect's
    EXPECT_EQ(path.chip.peek(1, 0x11), 41);  // ACC_AM_THRES
    path.run(4000ms, 2);
    path.imu.stopMotionEventReading();
    path.chip.onInterruptPin(nullptr);
    EXPECT_EQ(path.delivered(), 2u);
    EXPECT_EQ(path.sourcesSeen(), std::set<std::string>{"any_motion"});
}

TEST(MotionEventPath, BothGpioReadersFindWithinASecondThatTheChipResetItselfWithoutAnEdge) {
    if (!namespaceError.empty()) GTEST_SKIP() << "GPIO edge tests need root: " << namespaceError;
    // A chip that reset itself has no interrupt settings left: no edge comes to show it.
    InterruptConfig config;
    config.anyMotion = {true, true, 3.14f, 1, {}};
    for (bool motion : {false, true}) {
        SCOPED_TRACE(motion ? "motion event reader" : "interrupt reader");
        sim::ChipOptions still;
        still.motion = sim::Motion::Still;
        test::SimHandle path(still);
        path.imu.setAxisRemap(AxisMapConfig::P3);
        ASSERT_TRUE(path.imu.begin(OpMode::NDOF));
        ASSERT_TRUE(path.imu.setInterruptConfig(config));
        const std::vector<uint8_t> settings = path.interruptRegisters();

        std::atomic<bool> reset{false};
        std::chrono::microseconds resetAt{0};
        auto resetOnce = [&] {
            if (reset) return;
            path.chip.clearTransactions();
            path.chip.resetNow();
            resetAt = path.clock.now();
            reset = true;
        };
        if (motion) {
            path.chip.poke(0, reg::INT_STA, 0x40);  // any-motion fired
            ASSERT_TRUE(path.imu.startMotionEventReading(test::kFakeGpioPin,
                                                         [&](const MotionEvent&) { resetOnce(); }));
        } else {
            path.imu.close();  // a closed bus: the reader waits on the line, not every 10 ms
            ASSERT_TRUE(path.imu.startInterruptDrivenReading(
                test::kFakeGpioPin, [&](const BNO055::RawSensorData&) { resetOnce(); }));
        }
        ASSERT_TRUE(eventually(gpioValueFileOpen));
        ASSERT_TRUE(firstEdge([&] { return reset.load(); }));
        path.clock.advance(1s);  // the chip boots meanwhile
        EXPECT_TRUE(eventually([&] {
            return path.chip.effectiveMode() == OpMode::NDOF &&
                   path.interruptRegisters() == settings;
        }));
        path.imu.stopMotionEventReading();
        path.imu.stopInterruptDrivenReading();

        const std::optional<std::chrono::microseconds> restoredAt = path.firstWriteTime();
        ASSERT_TRUE(restoredAt);
        EXPECT_LE((*restoredAt - resetAt).count(), std::chrono::microseconds(1s).count());
        EXPECT_EQ(path.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    }
}

int main(int argc, char** argv) {
    namespaceError = test::setUpFakeGpio();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
