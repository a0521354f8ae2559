// Background readers on the simulated chip. Their pacing is asserted on the virtual clock:
// each reader sleeps through the driver's clock, so the time between deliveries is exact.
#include "tests/support/eventually.hpp"
#include "tests/support/fork_child.hpp"
#include "tests/support/recording_transport.hpp"
#include "tests/support/sim_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;
using detail::Micros;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Not;

namespace {

// Virtual times of the deliveries a callback received.
struct Deliveries {
    std::mutex mutex;
    std::vector<Micros> times;

    void add(Micros t) {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(t);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
    std::vector<Micros> intervals(size_t count) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Micros> out;
        for (size_t i = 1; i < times.size() && out.size() < count; ++i) {
            out.push_back(times[i] - times[i - 1]);
        }
        return out;
    }
};

struct ReaderBench : SimHandle {
    ReaderBench() { EXPECT_TRUE(imu.begin(OpMode::NDOF)); }

    size_t countMessage(const std::string& text) {
        std::lock_guard<std::mutex> lock(messagesMutex);
        return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                                 [&](const Message& m) { return m.text == text; }));
    }

    size_t bursts(size_t len) {
        size_t n = 0;
        for (const sim::Transaction& t : chip.transactions()) {
            n += t.op == sim::Op::Read && t.reg == reg::ACC_DATA_X_LSB && t.bytes.size() == len;
        }
        return n;
    }
};

// The simulated chip's transport, recording when it is closed and destroyed.
struct RecordedChipTransport final : Transport {
    sim::ChipTransport bus;
    std::shared_ptr<CallLog> events;
    RecordedChipTransport(sim::Chip& c, std::shared_ptr<CallLog> e)
        : bus(c), events(std::move(e)) {}
    ~RecordedChipTransport() override { events->add("~Transport"); }
    bool open() override { return bus.open(); }
    void close() override {
        events->add("close");
        bus.close();
    }
    bool write8(uint8_t r, uint8_t v) override { return bus.write8(r, v); }
    bool writeLen(uint8_t r, const uint8_t* d, uint8_t n) override { return bus.writeLen(r, d, n); }
    bool read8(uint8_t r, uint8_t& v) override { return bus.read8(r, v); }
    bool readLen(uint8_t r, uint8_t* b, uint8_t n) override { return bus.readLen(r, b, n); }
};

const std::string kAsyncStarted = "Starting background async reading thread...";
const std::string kAsyncStopped = "Background async reading thread stopped.";
const std::string kAsyncFailed = "Async burst read failed";
const std::string kAnnounce = "Sensor fully calibrated. Auto-saving calibration offsets...";

}  // namespace

TEST(Pacing, CyclesFollowAFixedScheduleThatAbsorbsWakeUpOvershoot) {
    struct Case {
        double rate;
        Micros period;
        Micros overshoot;  // how late every sleep wakes up
    };
    const Case cases[] = {
        {50.0, 20000us, 0us},    {100.0, 10000us, 0us},
        {3.0, 333333us, 0us},  // truncated, not rounded
        {100.0, 10000us, 300us}, {1000.0, 1000us, 80us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, overshoot " << c.overshoot.count());
        ReaderBench bench;
        bench.clock.setOvershoot(c.overshoot);
        Deliveries got;
        ASSERT_TRUE(bench.imu.startAsyncReading(
            c.rate, [&](const BNO055::AllData&) { got.add(bench.clock.now()); }));
        ASSERT_TRUE(eventually([&] { return got.size() > 12; }));
        bench.imu.stopAsyncReading();
        // Every cycle starts one period after the previous one was due: a late wake-up
        // delays the schedule once, and never accumulates.
        std::vector<Micros> expected(12, c.period);
        expected[0] += c.overshoot;
        EXPECT_THAT(got.intervals(12), ElementsAreArray(expected));
    }
}

TEST(Pacing, ARateWithoutAPositiveWholePeriodReadsBackToBack) {
    for (double rate : {0.0, -10.0, std::nan(""), 2e6}) {
        SCOPED_TRACE(rate);
        ReaderBench bench;
        bench.clearHistory();
        Deliveries got;
        ASSERT_TRUE(bench.imu.startRawAsyncReading(
            rate, [&](const BNO055::RawSensorData&) { got.add(bench.clock.now()); }));
        ASSERT_TRUE(eventually([&] { return got.size() > 20; }));
        bench.imu.stopRawAsyncReading();
        EXPECT_TRUE(bench.clock.waits().empty()) << "the reader waited between cycles";
    }
}

TEST(Pacing, ASlowCallbackRunsBackToBackWithoutCatchingUpAfterwards) {
    ReaderBench bench;
    Deliveries got;
    int calls = 0;
    ASSERT_TRUE(bench.imu.startAsyncReading(100.0, [&](const BNO055::AllData&) {
        got.add(bench.clock.now());
        if (++calls <= 3) bench.clock.advance(15ms);  // three cycles overrun their 10 ms
    }));
    ASSERT_TRUE(eventually([&] { return got.size() > 8; }));
    bench.imu.stopAsyncReading();
    EXPECT_THAT(got.intervals(7), ElementsAre(15ms, 15ms, 15ms, 10ms, 10ms, 10ms, 10ms));
}

// The real clock's absolute sleep: readers in production wake on it.
TEST(Pacing, TheSystemClockWakesNoEarlierThanTheDueTime) {
    detail::SystemClock clock;
    for (Micros ahead : {0us, 300us, 2500us, 20000us}) {
        SCOPED_TRACE(ahead.count());
        const Micros due = clock.now() + ahead;
        clock.sleepUntil(due);
        EXPECT_GE(clock.now(), due);
    }
    clock.sleepUntil(clock.now() - 1s);  // long past: returns at once rather than failing
}

TEST(Readers, AnEmptyCallbackStillReadsEveryCycle) {
    ReaderBench bench;
    bench.clearHistory();
    ASSERT_TRUE(bench.imu.startRawAsyncReading(100.0, nullptr));
    ASSERT_TRUE(eventually([&] { return bench.bursts(18) >= 5; }));
    bench.imu.stopRawAsyncReading();
    const auto log = bench.chip.transactions();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1].time - log[0].time, 10ms);
}

TEST(Readers, StartIsRefusedWhileRunningAndStopIsAlwaysSafe) {
    ReaderBench bench;
    bench.imu.stopAsyncReading();  // never started: returns at once
    bench.imu.stopAsyncReading();

    Deliveries first, second;
    ASSERT_TRUE(bench.imu.startAsyncReading(
        50.0, [&](const BNO055::AllData&) { first.add(bench.clock.now()); }));
    EXPECT_FALSE(bench.imu.startAsyncReading(
        10.0, [&](const BNO055::AllData&) { second.add(bench.clock.now()); }));
    const size_t before = first.size();
    ASSERT_TRUE(eventually([&] { return first.size() > before + 5; }));
    EXPECT_EQ(second.size(), 0u);
    EXPECT_THAT(first.intervals(5), testing::Each(Micros(20ms)));  // the first rate holds

    bench.imu.stopAsyncReading();
    bench.imu.stopAsyncReading();
    const size_t stopped = first.size();

    // Starting again takes the new rate and callback.
    ASSERT_TRUE(bench.imu.startAsyncReading(
        10.0, [&](const BNO055::AllData&) { second.add(bench.clock.now()); }));
    ASSERT_TRUE(eventually([&] { return second.size() > 4; }));
    bench.imu.stopAsyncReading();
    EXPECT_EQ(first.size(), stopped);
    EXPECT_THAT(second.intervals(3), testing::Each(Micros(100ms)));
    EXPECT_EQ(bench.countMessage(kAsyncStarted), 2u);
    EXPECT_EQ(bench.countMessage(kAsyncStopped), 2u);
}

TEST(Readers, KeepGoingThroughABusFailureAndResumeWhenItRecovers) {
    ReaderBench bench;
    bench.chip.setAbsent(true);
    Deliveries got;
    ASSERT_TRUE(bench.imu.startAsyncReading(
        100.0, [&](const BNO055::AllData&) { got.add(bench.clock.now()); }));
    ASSERT_TRUE(eventually([&] { return bench.countMessage(kAsyncFailed) >= 3; }));
    EXPECT_EQ(got.size(), 0u);
    bench.chip.setAbsent(false);
    ASSERT_TRUE(eventually([&] { return got.size() >= 3; }));
    bench.imu.stopAsyncReading();
    // One warning per failed cycle, after the register layer's own drop message.
    EXPECT_EQ(bench.countMessage(kAsyncFailed),
              bench.countMessage("I2C/UART readLen drop (frame skipped)"));
    EXPECT_EQ(bench.countMessage(kAsyncStopped), 1u);
}

TEST(AutoCalibration, TheAsyncReaderSavesOnceUntilTheNextBegin) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("orvane-auto-" + std::to_string(::getpid())))
            .string();
    std::filesystem::remove(path);
    ReaderBench bench;
    bench.imu.enableAutoCalibration(path);
    bench.chip.setCalibrationStatus(0xFF);
    bench.clearHistory();

    Deliveries got;
    auto count = [&](const BNO055::AllData&) { got.add(bench.clock.now()); };
    ASSERT_TRUE(bench.imu.startAsyncReading(100.0, count));
    ASSERT_TRUE(eventually([&] { return got.size() > 20; }));
    bench.imu.stopAsyncReading();
    EXPECT_EQ(bench.countMessage(kAnnounce), 1u);
    EXPECT_EQ(bench.countMessage("Successfully saved calibration to: " + path), 1u);
    EXPECT_EQ(bench.count(sim::Op::Read, reg::CALIB_STAT), 1u);  // no checks once saved
    EXPECT_TRUE(std::filesystem::exists(path));

    // enable again: still done. begin: loads the file and re-arms the save.
    bench.imu.enableAutoCalibration(path);
    ASSERT_TRUE(bench.imu.startAsyncReading(100.0, count));
    const size_t before = got.size();
    ASSERT_TRUE(eventually([&] { return got.size() > before + 10; }));
    bench.imu.stopAsyncReading();
    EXPECT_EQ(bench.countMessage(kAnnounce), 1u);
    ASSERT_TRUE(bench.imu.begin(OpMode::NDOF));
    bench.chip.setCalibrationStatus(0xFF);  // calibrated again after begin()'s reset
    ASSERT_TRUE(bench.imu.startAsyncReading(100.0, count));
    ASSERT_TRUE(eventually([&] { return bench.countMessage(kAnnounce) == 2; }));
    bench.imu.stopAsyncReading();
    std::filesystem::remove(path);
}

TEST(AutoCalibration, ASaveThatKeepsFailingNeitherThinsTheStreamNorFloodsTheLog) {
    ReaderBench bench;
    bench.imu.enableAutoCalibration("/nonexistent-dir/cal.bin");
    bench.chip.setCalibrationStatus(0xFF);
    std::atomic<int> delivered{0};
    std::atomic<bool> minuteOver{false};
    const Micros start = bench.clock.now();
    ASSERT_TRUE(bench.imu.startAsyncReading(50.0, [&](const BNO055::AllData&) {
        if (bench.clock.now() - start >= 60s) {
            bench.imu.stopAsyncReading();  // from inside: the reader ends after this cycle
            minuteOver = true;
            return;
        }
        ++delivered;
    }));
    ASSERT_TRUE(eventually([&] { return minuteOver.load(); }, 60s));
    bench.imu.stopAsyncReading();
    // 3000 cycles in the minute; saves at 0, 10 and 30 s, each taking its cycles in
    // configuration mode.
    EXPECT_GE(delivered, 2980);
    EXPECT_EQ(bench.countMessage(kAnnounce), 3u);
    EXPECT_EQ(bench.countMessage("Failed to open calibration file for writing: "
                                 "/nonexistent-dir/cal.bin"),
              3u);
}

TEST(InterruptReader, OnAnOpenTransportDeliversRawDataEveryTenMilliseconds) {
    ReaderBench bench;
    Deliveries got;
    ASSERT_TRUE(bench.imu.startInterruptDrivenReading(
        17, [&](const BNO055::RawSensorData&) { got.add(bench.clock.now()); }));
    EXPECT_FALSE(bench.imu.startInterruptDrivenReading(17, nullptr));
    ASSERT_TRUE(eventually([&] { return got.size() > 6; }));
    bench.imu.stopInterruptDrivenReading();
    EXPECT_THAT(got.intervals(5), testing::Each(Micros(10ms)));
    const auto messages = bench.takeMessages();
    EXPECT_THAT(messages,
                Contains(Message{LogLevel::Info, "Mock hardware interrupt thread stopped."}));
    EXPECT_THAT(messages, Not(Contains(Message{LogLevel::Error,
                                               "Failed to open GPIO value sysfs file for "
                                               "interrupt monitoring"})));
}

TEST(Teardown, StopsTheRunningReadersInOrderThenClosesTheBusOnce) {
    sim::VirtualClock clock;
    sim::ScopedDriverClock installed(clock);
    sim::Chip chip(clock, quickBootChip());
    auto events = std::make_shared<CallLog>();

    auto imu = std::make_unique<BNO055>(std::make_unique<RecordedChipTransport>(chip, events));
    imu->setLogger([events](LogLevel, std::string_view m) {
        if (m.find("stopped") != std::string_view::npos) events->add(std::string(m));
    });
    ASSERT_TRUE(imu->begin(OpMode::NDOF));
    std::atomic<int> async{0}, raw{0}, irq{0}, motion{0};
    chip.poke(0, reg::INT_STA, 0x40);  // nothing clears it: every look sees any-motion
    ASSERT_TRUE(imu->startMotionEventPolling(100, [&](const MotionEvent&) { ++motion; }));
    ASSERT_TRUE(imu->startInterruptDrivenReading(5, [&](const BNO055::RawSensorData&) { ++irq; }));
    ASSERT_TRUE(imu->startRawAsyncReading(100, [&](const BNO055::RawSensorData&) { ++raw; }));
    ASSERT_TRUE(imu->startAsyncReading(50, [&](const BNO055::AllData&) { ++async; }));
    ASSERT_TRUE(eventually([&] { return async > 0 && raw > 0 && irq > 0 && motion > 0; }));

    imu.reset();
    EXPECT_THAT(events->snapshot(),
                ElementsAre(kAsyncStopped, "Background raw async reading thread stopped.",
                            "Mock hardware interrupt thread stopped.",
                            "Background motion event thread stopped.", "close", "~Transport"));
}

TEST(Teardown, WorksFromInsideAReadersOwnCallback) {
    // A callback that drops the last owner of its handle, as a garbage collector running
    // during a delivery can: the reader must not join itself, and the state it still uses
    // after the callback returns must stay alive until it ends.
    enum Which { Async, Raw, Interrupt, Motion };
    for (Which which : {Async, Raw, Interrupt, Motion}) {
        SCOPED_TRACE(which);
        sim::VirtualClock clock;
        sim::ScopedDriverClock installed(clock);
        sim::Chip chip(clock, quickBootChip());
        auto events = std::make_shared<CallLog>();
        auto owner = std::make_shared<std::unique_ptr<BNO055>>(
            std::make_unique<BNO055>(std::make_unique<RecordedChipTransport>(chip, events)));
        BNO055& imu = **owner;
        imu.setLogger([events](LogLevel, std::string_view m) { events->add(std::string(m)); });
        ASSERT_TRUE(imu.begin(OpMode::NDOF));

        // The other readers keep running until the handle goes.
        std::atomic<int> others{0};
        auto countOthers = [&others](const auto&) { ++others; };
        std::atomic<bool> dropped{false};
        auto dropOwner = [owner, &dropped](const auto&) mutable {
            if (owner && *owner) {
                owner->reset();  // ~BNO055 on this reader's thread
                dropped = true;
            }
        };
        if (which == Async) {
            ASSERT_TRUE(imu.startRawAsyncReading(100, countOthers));
            ASSERT_TRUE(imu.startInterruptDrivenReading(3, countOthers));
            ASSERT_TRUE(eventually([&] { return others > 3; }));
            ASSERT_TRUE(imu.startAsyncReading(100, dropOwner));
        } else if (which == Raw) {
            ASSERT_TRUE(imu.startAsyncReading(100, countOthers));
            ASSERT_TRUE(eventually([&] { return others > 3; }));
            ASSERT_TRUE(imu.startRawAsyncReading(100, dropOwner));
        } else if (which == Interrupt) {
            ASSERT_TRUE(imu.startAsyncReading(100, countOthers));
            ASSERT_TRUE(eventually([&] { return others > 3; }));
            ASSERT_TRUE(imu.startInterruptDrivenReading(3, dropOwner));
        } else {
            ASSERT_TRUE(imu.startAsyncReading(100, countOthers));
            ASSERT_TRUE(imu.startInterruptDrivenReading(3, countOthers));
            ASSERT_TRUE(eventually([&] { return others > 3; }));
            chip.poke(0, reg::INT_STA, 0x80);
            ASSERT_TRUE(imu.startMotionEventPolling(100, dropOwner));
        }
        owner.reset();  // the callback now holds the last reference to the owner
        ASSERT_TRUE(eventually([&] { return dropped.load(); }));
        // The state is released by the ending reader thread: the bus closes, the transport goes.
        ASSERT_TRUE(eventually([&] {
            const auto log = events->snapshot();
            return std::find(log.begin(), log.end(), "~Transport") != log.end();
        }));
        const auto log = events->snapshot();
        EXPECT_EQ(std::count(log.begin(), log.end(), "close"), 1);
        EXPECT_EQ(log.back(), "~Transport");
    }
}

TEST(Concurrency, ReadersRunWhileTheCallerReconfigures) {
    ReaderBench bench;
    const std::string path =
        (std::filesystem::temp_directory_path() / ("orvane-tsan-" + std::to_string(::getpid())))
            .string();
    std::atomic<int> deliveries{0};
    ASSERT_TRUE(bench.imu.startAsyncReading(200, [&](const BNO055::AllData&) { ++deliveries; }));
    ASSERT_TRUE(
        bench.imu.startRawAsyncReading(200, [&](const BNO055::RawSensorData&) { ++deliveries; }));
    ASSERT_TRUE(bench.imu.startInterruptDrivenReading(
        1, [&](const BNO055::RawSensorData&) { ++deliveries; }));
    bench.chip.setCalibrationStatus(0xFF);
    for (int i = 0; i < 20; ++i) {
        bench.imu.setMode(i % 2 ? OpMode::NDOF : OpMode::IMUPlus);
        std::array<uint8_t, 22> offsets;
        bench.imu.getSensorOffsets(offsets);
        bench.imu.enableAutoCalibration(path);
        if (i % 5 == 0) bench.imu.disableAutoCalibration();
        (void)bench.imu.getDiagnostics();
    }
    EXPECT_TRUE(eventually([&] { return deliveries > 10; }));
    bench.imu.stopAsyncReading();
    bench.imu.stopRawAsyncReading();
    bench.imu.stopInterruptDrivenReading();
    std::filesystem::remove(path);
}

namespace {

// The raw vectors of every sample the motion model produced up to `last`, in register units,
// as the chip presents them with any of `placements`.
std::set<std::array<int, 9>> rawSamplesUpTo(uint64_t last,
                                            std::initializer_list<sim::Presentation> placements) {
    std::set<std::array<int, 9>> out;
    for (uint64_t k = 0; k <= last; ++k) {
        for (const sim::Presentation& how : placements) {
            const sim::Sample s = sim::motionSample(k, sim::Motion::Turning, how);
            out.insert({s.acc[0], s.acc[1], s.acc[2], s.mag[0], s.mag[1], s.mag[2], s.gyr[0],
                        s.gyr[1], s.gyr[2]});
        }
    }
    return out;
}

std::array<int, 9> registerUnits(const BNO055::RawSensorData& r) {
    constexpr float kRad = static_cast<float>(3.14159265358979323846 / 2880.0);
    auto lsb = [](float v, float scale) { return static_cast<int>(std::lround(v / scale)); };
    return {lsb(r.accel.x, 0.01f), lsb(r.accel.y, 0.01f), lsb(r.accel.z, 0.01f),
            lsb(r.mag.x, 0.0625f), lsb(r.mag.y, 0.0625f), lsb(r.mag.z, 0.0625f),
            lsb(r.gyro.x, kRad),   lsb(r.gyro.y, kRad),   lsb(r.gyro.z, kRad)};
}

}  // namespace

TEST(Readers, NeverDeliverAFrameReadWhileTheHandleReconfiguresTheChip) {
    ReaderBench bench;
    std::mutex mutex;
    std::vector<BNO055::RawSensorData> raw;
    std::vector<BNO055::AllData> all;
    ASSERT_TRUE(bench.imu.startRawAsyncReading(0, [&](const BNO055::RawSensorData& r) {
        std::lock_guard<std::mutex> lock(mutex);
        raw.push_back(r);
    }));
    ASSERT_TRUE(bench.imu.startAsyncReading(0, [&](const BNO055::AllData& a) {
        std::lock_guard<std::mutex> lock(mutex);
        all.push_back(a);
    }));
    // Every sequence that holds the chip in configuration mode, or on register page 1, with
    // a pause after each so the readers also read between them.
    std::array<uint8_t, 22> offsets{};
    auto pause = [] { std::this_thread::sleep_for(2ms); };
    for (int i = 0; i < 5; ++i) {
        bench.imu.setAxisRemap(i % 2 ? AxisMapConfig::P0 : AxisMapConfig::P1);
        pause();
        bench.imu.setAxisSign(AxisMapSign::P1);
        pause();
        bench.imu.setExtCrystalUse(i % 2 == 0);
        pause();
        ASSERT_TRUE(bench.imu.getSensorOffsets(offsets));
        pause();
        bench.imu.setSensorOffsets(offsets);
        pause();
        ASSERT_TRUE(bench.imu.begin(OpMode::AMG));  // page 1 holds the sensor settings
        pause();
        ASSERT_TRUE(bench.imu.reset());
        pause();
        bench.imu.setMode(OpMode::NDOF);
        pause();
    }
    bench.imu.stopAsyncReading();
    bench.imu.stopRawAsyncReading();

    // Every frame delivered is a whole sample of the motion model: no configuration mode's
    // zeros, no page-1 registers read as data.
    // The placements the loop switches between: P1 (the chip's own) and the remap of P0.
    const auto samples =
        rawSamplesUpTo(bench.chip.currentSampleIndex(), {{0x00, 0x24, 0x00}, {0x00, 0x21, 0x00}});
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GT(raw.size(), 100u);
    ASSERT_GT(all.size(), 100u);
    size_t bad = 0;
    for (const auto& r : raw)
        bad += samples.count(registerUnits(r)) == 0;
    for (const auto& a : all)
        bad += samples.count(registerUnits({a.accel, a.mag, a.gyro})) == 0;
    EXPECT_EQ(bad, 0u) << "of " << raw.size() + all.size() << " frames";
    EXPECT_EQ(bench.countMessage(kAsyncFailed), 0u);  // skipped quietly
}

TEST(Readers, RestoreTheRecordedConfigurationWhenTheChipResetsItself) {
    enum Which { Async, Raw, Interrupt };
    for (Which which : {Async, Raw, Interrupt}) {
        SCOPED_TRACE(which);
        SimHandle h;
        h.imu.setAxisRemap(AxisMapConfig::P3);
        h.imu.setAxisSign(AxisMapSign::P3);
        ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
        std::array<uint8_t, 22> offsets{};
        offsets[3] = 0x42;
        h.imu.setSensorOffsets(offsets);
        std::atomic<int> delivered{0}, zeros{0};
        Deliveries got;
        auto count = [&](const auto& r) {
            got.add(h.clock.now());
            ++delivered;
            zeros += r.accel.x == 0 && r.accel.y == 0 && r.accel.z == 0;
        };
        const bool started = which == Async ? h.imu.startAsyncReading(100, count)
                             : which == Raw ? h.imu.startRawAsyncReading(100, count)
                                            : h.imu.startInterruptDrivenReading(4, count);
        ASSERT_TRUE(started);
        ASSERT_TRUE(eventually([&] { return delivered > 5; }));

        h.takeMessages();
        h.chip.resetNow();  // a brown-out: back in configuration mode, with the defaults
        const Micros reset = h.clock.now();
        const int before = delivered;
        ASSERT_TRUE(eventually([&] { return delivered > before + 5; }));
        h.imu.stopAsyncReading();
        h.imu.stopRawAsyncReading();
        h.imu.stopInterruptDrivenReading();
        {
            // The stream resumes within about a second: the chip's boot, then the restore.
            std::lock_guard<std::mutex> lock(got.mutex);
            const auto next = std::find_if(got.times.begin(), got.times.end(),
                                           [&](Micros t) { return t > reset; });
            ASSERT_NE(next, got.times.end());
            EXPECT_LT(*next - reset, 1s);
        }

        EXPECT_EQ(zeros, 0);
        EXPECT_EQ(h.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
        EXPECT_EQ(h.chip.peek(0, reg::AXIS_MAP_SIGN), 0x02);
        EXPECT_EQ(h.chip.offsets(), offsets);
        EXPECT_EQ(h.chip.resets(), 2u) << "restored without resetting it again";
        size_t restores = 0;
        for (const Message& m : h.takeMessages())
            restores += m.text.find("restoring the recorded configuration") != std::string::npos;
        EXPECT_EQ(restores, 1u);
    }
}

TEST(Readers, EveryReaderFindsWithinASecondThatTheChipResetItselfWhateverItsRate) {
    // Slow enough that the chip has booted again before the reader's next cycle: only a look at
    // the chip's state shows the reset. The motion event reader sees no frames at any rate.
    enum Which { Async, Raw, Motion };
    const struct {
        Which which;
        double rate;
    } cases[] = {{Async, 0.2}, {Raw, 0.2}, {Motion, 0.2}, {Motion, 1.25}};
    InterruptConfig config;
    config.anyMotion = {true, false, 3.14f, 1, {}};
    config.highG = {true, true, 29.42f, 32.0f, {true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.which << " at " << c.rate << " Hz");
        SimHandle h;
        h.imu.setAxisRemap(AxisMapConfig::P3);
        ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
        ASSERT_TRUE(h.imu.setInterruptConfig(config));
        std::array<uint8_t, 22> offsets{};
        offsets[3] = 0x42;
        h.imu.setSensorOffsets(offsets);
        const std::vector<uint8_t> settings = h.interruptRegisters();

        // A brown-out right after the reader's first look: configuration mode, the defaults.
        std::atomic<bool> reset{false};
        Micros resetAt{0};
        auto resetOnce = [&] {
            if (reset) return;
            h.chip.clearTransactions();
            h.chip.resetNow();
            resetAt = h.clock.now();
            reset = true;
        };
        h.takeMessages();
        if (c.which == Async) {
            ASSERT_TRUE(
                h.imu.startAsyncReading(c.rate, [&](const BNO055::AllData&) { resetOnce(); }));
        } else if (c.which == Raw) {
            ASSERT_TRUE(h.imu.startRawAsyncReading(
                c.rate, [&](const BNO055::RawSensorData&) { resetOnce(); }));
        } else {
            h.chip.poke(0, reg::INT_STA, 0x20);  // high-g fired
            ASSERT_TRUE(
                h.imu.startMotionEventPolling(c.rate, [&](const MotionEvent&) { resetOnce(); }));
        }
        ASSERT_TRUE(eventually([&] { return reset && h.clock.now() > resetAt + 6s; }));
        h.imu.stopAsyncReading();
        h.imu.stopRawAsyncReading();
        h.imu.stopMotionEventReading();

        // The restore, the first write since the reset, starts within a second of it.
        const std::optional<Micros> restoredAt = h.firstWriteTime();
        ASSERT_TRUE(restoredAt);
        EXPECT_LE((*restoredAt - resetAt).count(), Micros(1s).count());
        EXPECT_EQ(h.chip.effectiveMode(), OpMode::NDOF);
        EXPECT_EQ(h.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
        EXPECT_EQ(h.chip.offsets(), offsets);
        EXPECT_EQ(h.interruptRegisters(), settings);
        EXPECT_EQ(h.chip.resets(), 2u) << "restored without resetting it again";
        EXPECT_THAT(h.takeMessages(),
                    Contains(Message{LogLevel::Warning,
                                     "BNO055 found in mode 0x00 instead of 0x0C (it may have reset "
                                     "itself); restoring the recorded configuration"})
                        .Times(1));
    }
}

TEST(Readers, StopEndsTheWaitBetweenCyclesAtOnceAtAnyRate) {
    // Real time: the system clock's wait is what a stop has to cut short.
    sim::SystemClock clock;
    sim::Chip chip(clock);
    const uint8_t ndof = static_cast<uint8_t>(OpMode::NDOF);
    ASSERT_TRUE(chip.write(reg::OPR_MODE, &ndof, 1));
    std::this_thread::sleep_for(10ms);
    for (double rate : {0.2, 0.001, 1e-310}) {
        SCOPED_TRACE(rate);
        BNO055 imu(std::make_unique<sim::ChipTransport>(chip));
        imu.setLogger([](LogLevel, std::string_view) {});
        std::atomic<int> delivered{0};
        ASSERT_TRUE(
            imu.startRawAsyncReading(rate, [&](const BNO055::RawSensorData&) { ++delivered; }));
        ASSERT_TRUE(eventually([&] { return delivered == 1; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(delivered, 1) << "a positive rate, however small, waits between cycles";
        const auto start = std::chrono::steady_clock::now();
        imu.stopRawAsyncReading();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

TEST(Readers, MayStopEachOtherFromTheirCallbacks) {
    ReaderBench bench;
    // Each callback, once both are inside, stops the other reader: neither may join the other.
    std::atomic<int> inside{0};
    std::atomic<bool> asyncDone{false}, rawDone{false};
    auto meet = [&] {
        ++inside;
        eventually([&] { return inside >= 2; }, 2s);
    };
    withinTime(20s, "readers stopping each other", [&] {
        ASSERT_TRUE(bench.imu.startAsyncReading(0, [&](const BNO055::AllData&) {
            if (asyncDone.exchange(true)) return;
            meet();
            bench.imu.stopRawAsyncReading();
        }));
        ASSERT_TRUE(bench.imu.startRawAsyncReading(0, [&](const BNO055::RawSensorData&) {
            if (rawDone.exchange(true)) return;
            meet();
            bench.imu.stopAsyncReading();
        }));
        ASSERT_TRUE(eventually([&] { return asyncDone && rawDone; }));
        bench.imu.stopAsyncReading();
        bench.imu.stopRawAsyncReading();
    });
    EXPECT_EQ(bench.countMessage(kAsyncStopped), 1u);
    EXPECT_EQ(bench.countMessage("Background raw async reading thread stopped."), 1u);
}

TEST(Teardown, ACallbackInFlightMayUseTheHandleWhileItIsDestroyed) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        sim::VirtualClock clock;
        sim::ScopedDriverClock installed(clock);
        sim::Chip chip(clock);
        const uint8_t ndof = static_cast<uint8_t>(OpMode::NDOF);
        ASSERT_TRUE(chip.write(reg::OPR_MODE, &ndof, 1));
        clock.advance(10ms);
        auto imu = std::make_unique<BNO055>(std::make_unique<sim::ChipTransport>(chip));
        imu->setLogger([](LogLevel, std::string_view) {});
        BNO055* handle = imu.get();
        std::atomic<int> calls{0};
        ASSERT_TRUE(imu->startRawAsyncReading(0, [&, handle](const BNO055::RawSensorData&) {
            ++calls;
            (void)handle->getDiagnostics();  // the rest of the handle is the callback's to use
            std::this_thread::yield();
            (void)handle->getDiagnostics();
        }));
        ASSERT_TRUE(eventually([&] { return calls > 2; }));
        imu.reset();
    }
}

namespace {

// Every kind of reader that needs no GPIO line, started and stopped through the public calls,
// with the message its thread logs as it ends (the readers on a line: test_gpio_reader.cpp).
struct ReaderKind {
    const char* name;
    std::function<bool(BNO055&)> start;
    std::function<void(BNO055&)> stop;
    std::string ended;
};

std::vector<ReaderKind> readerKinds() {
    const std::string asyncStopped = kAsyncStopped;
    const std::string rawStopped = "Background raw async reading thread stopped.";
    const std::string motionStopped = "Background motion event thread stopped.";
    auto stopAsync = [](BNO055& imu) { imu.stopAsyncReading(); };
    auto stopRaw = [](BNO055& imu) { imu.stopRawAsyncReading(); };
    auto stopMotion = [](BNO055& imu) { imu.stopMotionEventReading(); };
    return {
        {"async",
         [](BNO055& imu) { return imu.startAsyncReading(200, [](const BNO055::AllData&) {}); },
         stopAsync, asyncStopped},
        {"raw",
         [](BNO055& imu) {
             return imu.startRawAsyncReading(200, [](const BNO055::RawSensorData&) {});
         },
         stopRaw, rawStopped},
        {"timestamped",
         [](BNO055& imu) { return imu.startAsyncReading(200, [](const AllDataSample&) {}); },
         stopAsync, asyncStopped},
        {"timestamped raw",
         [](BNO055& imu) { return imu.startRawAsyncReading(0, [](const RawSample&) {}); }, stopRaw,
         rawStopped},
        {"interrupt-driven",
         [](BNO055& imu) {
             return imu.startInterruptDrivenReading(5, [](const BNO055::RawSensorData&) {});
         },
         [](BNO055& imu) { imu.stopInterruptDrivenReading(); },
         "Mock hardware interrupt thread stopped."},
        {"motion events polling",
         [](BNO055& imu) { return imu.startMotionEventPolling(200, [](const MotionEvent&) {}); },
         stopMotion, motionStopped},
    };
}

// Releases every waiting thread at once, so that their calls overlap.
class StartingLine {
  public:
    explicit StartingLine(int threads) : waiting_(threads) {}
    void arriveAndWait() {
        --waiting_;
        while (waiting_ > 0)
            std::this_thread::yield();
    }

  private:
    std::atomic<int> waiting_;
};

}  // namespace

TEST(Concurrency, StopsFromSeveralThreadsAtOnceEachReturnOnceTheReaderHasEnded) {
    for (const ReaderKind& kind : readerKinds()) {
        SCOPED_TRACE(kind.name);
        ReaderBench bench;
        withinTime(60s, kind.name, [&] {
            for (int round = 0; round < 20; ++round) {
                ASSERT_TRUE(kind.start(bench.imu));
                constexpr int kThreads = 4;
                StartingLine line(kThreads);
                std::atomic<int> endedBeforeReturn{0};
                std::vector<std::thread> stoppers;
                for (int i = 0; i < kThreads; ++i) {
                    stoppers.emplace_back([&] {
                        line.arriveAndWait();
                        kind.stop(bench.imu);
                        endedBeforeReturn += bench.countMessage(kind.ended) == size_t(round) + 1;
                    });
                }
                for (std::thread& t : stoppers)
                    t.join();
                EXPECT_EQ(endedBeforeReturn, kThreads) << "round " << round;
            }
        });
        EXPECT_EQ(bench.countMessage(kind.ended), 20u);
    }
}

TEST(Concurrency, AnyNumberOfThreadsMayStartAndStopOneReaderInAnyOrder) {
    for (const ReaderKind& kind : readerKinds()) {
        SCOPED_TRACE(kind.name);
        ReaderBench bench;
        constexpr int kThreads = 4;
        std::atomic<int> started{0};
        withinTime(60s, kind.name, [&] {
            StartingLine line(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    line.arriveAndWait();
                    for (int n = 0; n < 150; ++n) {
                        // Each thread its own mix of starts, stops and starts that are refused.
                        if ((n + i) % 3 != 2 && kind.start(bench.imu)) ++started;
                        if ((n * (i + 1)) % 4 != 3) kind.stop(bench.imu);
                    }
                });
            }
            for (std::thread& t : threads)
                t.join();
            kind.stop(bench.imu);
        });
        // Every start that was granted ran one thread, and every one of them ended.
        EXPECT_GT(started, 0);
        EXPECT_EQ(bench.countMessage(kind.ended), size_t(started.load()));
        // The last call was a stop: the reader starts again.
        ASSERT_TRUE(kind.start(bench.imu));
        kind.stop(bench.imu);
        EXPECT_EQ(bench.countMessage(kind.ended), size_t(started.load()) + 1);
    }
}

namespace {

// The handle a child leaves to be destroyed as its process exits.
BNO055* leftForExit = nullptr;

size_t count(const std::vector<Message>& messages, const std::string& text) {
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                             [&](const Message& m) { return m.text == text; }));
}

}  // namespace

// The reader's thread stayed in the parent: in the child a stop returns at once, and neither
// destroying the handle nor the process's exit waits for it. The parent's reader runs on.
TEST(Fork, AChildNeverWaitsForTheReaderThreadsItDoesNotHave) {
    for (const ReaderKind& kind : readerKinds()) {
        for (bool stopFirst : {true, false}) {
            SCOPED_TRACE(testing::Message() << kind.name << (stopFirst ? ", stopped" : ""));
            SimBench bench(quickBootChip());
            auto imu = std::make_unique<BNO055>(std::make_unique<sim::ChipTransport>(bench.chip));
            imu->setLogger(bench.logger());
            ASSERT_TRUE(imu->begin(OpMode::NDOF));
            ASSERT_TRUE(kind.start(*imu));
            const std::optional<int> status = exitStatusOfChild(20s, [&] {
                if (stopFirst) {
                    kind.stop(*imu);
                    kind.stop(*imu);
                    imu.reset();
                } else {  // left running, as a handle with static storage is
                    leftForExit = imu.release();
                    std::atexit([] { delete leftForExit; });
                }
                return 0;
            });
            EXPECT_EQ(status, std::optional<int>(0)) << "the child failed or did not exit in time";
            // The parent's reader thread ends once, when the parent stops it.
            kind.stop(*imu);
            EXPECT_EQ(count(bench.takeMessages(), kind.ended), 1u);
        }
    }
}

// A thread of the parent was stopping the reader when another forked, so the child inherits
// the reader in the middle of that stop: the child's own stop and teardown do not wait for it.
TEST(Fork, AChildIsNotHeldUpByAStopThatAThreadOfTheParentWasMaking) {
    ReaderBench bench;
    std::atomic<bool> inCallback{false}, release{false};
    ASSERT_TRUE(bench.imu.startAsyncReading(100, [&](const BNO055::AllData&) {
        inCallback = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    }));
    ASSERT_TRUE(eventually([&] { return inCallback.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        bench.imu.stopAsyncReading();  // waits for the callback
        stopped = true;
    });
    std::this_thread::sleep_for(50ms);  // the stop is under way, or about to be: either holds
    const std::optional<int> status = exitStatusOfChild(20s, [&] {
        bench.imu.stopAsyncReading();
        bench.imu.stopAsyncReading();
        return 0;
    });
    EXPECT_EQ(status, std::optional<int>(0)) << "the child failed or did not exit in time";
    EXPECT_FALSE(stopped);
    release = true;
    stopper.join();
    EXPECT_EQ(bench.countMessage(kAsyncStopped), 1u);
}
