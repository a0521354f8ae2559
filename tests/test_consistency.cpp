// Data bursts garbled on the bus: read again, dropped and counted, never delivered; and every
// frame the simulated chip produces passes at its first read.
#include "sim/transport.hpp"
#include "src/consistency.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
using Garble = std::function<void(Bytes&)>;

// The simulated chip behind a bus that garbles chosen data bursts (the n-th read from
// ACC_DATA_X_LSB, counted from 0) and passes everything else as it came.
class GarblingBus final : public Transport {
  public:
    explicit GarblingBus(sim::Chip& chip) : inner_(chip) {}

    void garble(int burst, Garble g) {
        std::lock_guard<std::mutex> lock(mutex_);
        garbles_[burst] = std::move(g);
    }
    int bursts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bursts_;
    }
    // Each data burst takes this long on `clock`, and the chip answers as the read ends.
    void takeTime(sim::VirtualClock& clock, detail::Micros perBurst) {
        std::lock_guard<std::mutex> lock(mutex_);
        clock_ = &clock;
        perBurst_ = perBurst;
    }

    bool open() override { return inner_.open(); }
    void close() override { inner_.close(); }
    bool write8(uint8_t reg, uint8_t value) override { return inner_.write8(reg, value); }
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t len) override {
        return inner_.writeLen(reg, data, len);
    }
    bool read8(uint8_t reg, uint8_t& value) override { return inner_.read8(reg, value); }
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t len) override {
        if (reg == reg::ACC_DATA_X_LSB) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (clock_) clock_->advance(perBurst_);
        }
        if (!inner_.readLen(reg, buffer, len)) return false;
        if (reg != reg::ACC_DATA_X_LSB) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto g = garbles_.find(bursts_++);
        if (g != garbles_.end()) {
            Bytes bytes(buffer, buffer + len);
            g->second(bytes);
            std::copy(bytes.begin(), bytes.end(), buffer);
        }
        return true;
    }

  private:
    sim::ChipTransport inner_;
    std::mutex mutex_;
    std::map<int, Garble> garbles_;
    int bursts_ = 0;
    sim::VirtualClock* clock_ = nullptr;
    detail::Micros perBurst_{0};
};

struct GarbleBench : SimBench {
    GarblingBus* bus;  // owned by imu
    BNO055 imu;

    explicit GarbleBench(OpMode mode, sim::ChipOptions options = {})
        : SimBench(options), bus(new GarblingBus(chip)), imu(std::unique_ptr<Transport>(bus)) {
        imu.setLogger(logger());
        EXPECT_TRUE(imu.begin(mode));
        clock.advance(1234ms);
        clearHistory();
    }

    // The chip's registers from ACC_DATA_X_LSB, as they are now.
    Bytes truth(size_t len) {
        Bytes out(len);
        for (size_t i = 0; i < len; ++i)
            out[i] = chip.peek(0, static_cast<uint8_t>(reg::ACC_DATA_X_LSB + i));
        return out;
    }
    uint32_t inconsistent() { return imu.getDiagnostics().inconsistent_frames; }
};

bool sameAs(const BNO055::AllData& d, const Bytes& b) {
    auto w = [&](size_t at) { return static_cast<int16_t>(b[at] | b[at + 1] << 8); };
    const float angle = static_cast<float>(3.14159265358979323846 / 2880.0);
    return d.accel.x == w(0) * 0.01f && d.accel.y == w(2) * 0.01f && d.accel.z == w(4) * 0.01f &&
           d.mag.x == w(6) * 0.0625f && d.mag.z == w(10) * 0.0625f && d.gyro.y == w(14) * angle &&
           d.euler.z == w(18) * angle && d.euler.x == w(20) * angle && d.euler.y == w(22) * angle &&
           d.quat.w == w(24) / 16384.0f && d.quat.x == w(26) / 16384.0f &&
           d.quat.y == w(28) / 16384.0f && d.quat.z == w(30) / 16384.0f &&
           d.linear_accel.x == w(32) * 0.01f && d.linear_accel.z == w(36) * 0.01f &&
           d.gravity.x == w(38) * 0.01f && d.gravity.y == w(40) * 0.01f &&
           d.gravity.z == w(42) * 0.01f && d.temp == static_cast<int8_t>(b[44]);
}

constexpr char kConfirmingMessage[] =
    "Data bursts come back corrupted on this bus: from now on each fusion frame is read again and "
    "delivered only when two reads agree";

// Garbles, as a bus that mishandles clock stretching produces them.
Garble flip(size_t at, uint8_t bits) {
    return [=](Bytes& b) { b[at] ^= bits; };
}
Garble repeatAt(size_t at) {
    return [=](Bytes& b) { std::copy_backward(b.begin() + at, b.end() - 1, b.end()); };
}
Garble loseAt(size_t at) {
    return [=](Bytes& b) {
        std::copy(b.begin() + at + 1, b.end(), b.begin() + at);
        b.back() = 0x00;  // CALIB_STAT of an uncalibrated chip
    };
}
Garble ffFrom(size_t at, size_t count) {
    return [=](Bytes& b) { std::fill(b.begin() + at, b.begin() + at + count, 0xFF); };
}
Garble setTo(size_t at, uint8_t value) {
    return [=](Bytes& b) { b[at] = value; };
}

struct GarbleCase {
    const char* name;
    OpMode mode;
    size_t len;  // 45: all data, 18: the three sensors
    Garble garble;
};

bool read(GarbleBench& bench, size_t len, Bytes* decodedFrom = nullptr) {
    if (len == 45) {
        const auto d = bench.imu.getAllDataNoexcept();
        if (d && decodedFrom) {
            EXPECT_TRUE(sameAs(*d, *decodedFrom));
        }
        return d.has_value();
    }
    return bench.imu.getRawSensorDataNoexcept().has_value();
}

}  // namespace

// Each relation the chip's outputs keep catches its garble on the first read; the second read,
// clean, is what is delivered (in a fusion mode once a third repeats it, the bus having shown it
// garbles), and nothing counts as dropped.
TEST(Consistency, AGarbledBurstIsReadAgainAndTheCleanSecondReadDelivered) {
    const GarbleCase cases[] = {
        {"quaternion w sign (norm)", OpMode::NDOF, 45, flip(25, 0x80)},
        {"quaternion w low byte, bit 6 (norm)", OpMode::NDOF, 45, flip(24, 0x40)},
        {"heading low byte, bit 7 (Euler against quaternion)", OpMode::NDOF, 45, flip(18, 0x80)},
        {"pitch high byte, bit 0 (Euler against quaternion)", OpMode::IMUPlus, 45, flip(23, 0x01)},
        {"gravity z high byte (magnitude)", OpMode::Compass, 45, flip(43, 0x10)},
        {"acceleration x high byte, bit 2 (sum)", OpMode::NDOF, 45, flip(1, 0x04)},
        {"linear acceleration y sign (sum)", OpMode::M4G, 45, flip(35, 0x80)},
        {"gravity x low byte, bit 7 (sum)", OpMode::NDOF, 45, flip(38, 0x80)},
        {"gyroscope sign of a slow turn (beyond 2000 °/s)", OpMode::NDOF, 45, flip(17, 0x80)},
        {"a byte repeated in the magnetometer", OpMode::NDOF, 45, repeatAt(8)},
        {"a byte lost in the gyroscope", OpMode::NDOF_FMC_Off, 45, loseAt(14)},
        {"0xFF from the quaternion on", OpMode::NDOF, 45, ffFrom(30, 15)},
        {"temperature replaced by gravity's high byte", OpMode::NDOF, 45, repeatAt(43)},
        {"temperature bit 7", OpMode::AMG, 45, flip(44, 0x80)},
        {"a fusion output not zero in a sensor mode", OpMode::AMG, 45, setTo(30, 0x01)},
        {"0xFF in the fusion outputs of a sensor mode", OpMode::AccGyro, 45, ffFrom(40, 4)},
        {"a sensor the mode does not run not zero", OpMode::AccOnly, 18, setTo(13, 0x20)},
        {"acceleration sign flipped beyond 17 g", OpMode::AMG, 18, flip(5, 0x80)},
        {"acceleration sign flipped beyond 17 g, fusion", OpMode::NDOF, 18, flip(1, 0x80)},
    };
    for (const GarbleCase& c : cases) {
        SCOPED_TRACE(c.name);
        GarbleBench bench(c.mode);
        ASSERT_TRUE(read(bench, c.len));  // the temperature's reference
        bench.bus->garble(1, c.garble);
        Bytes truth = bench.truth(45);
        EXPECT_TRUE(read(bench, c.len, &truth));
        const bool fusion = c.mode >= OpMode::IMUPlus;
        EXPECT_EQ(bench.bus->bursts(), fusion ? 4 : 3) << "the garbled burst was not read again";
        EXPECT_EQ(bench.inconsistent(), 0u);
        EXPECT_EQ(bench.imu.getDiagnostics().read_failures, 0u);
    }
}

// Garbled twice: nothing is delivered, and the frame counts as inconsistent (not as a failed
// read), even when both reads came back alike. Only a frame that fails nothing but the relations
// whose exact form the chip may not share (Euler angles against the quaternion, acceleration
// against its parts) is the chip's own when two reads agree on it byte for byte. Two reads
// garbled differently show a bus that garbles: a third read, clean, has none to agree with.
TEST(Consistency, AFrameGarbledOnBothReadsIsDroppedUnlessADoubtfulOneReadsAlikeTwice) {
    for (size_t len : {45u, 18u}) {
        SCOPED_TRACE(len);
        GarbleBench bench(OpMode::NDOF);
        bench.bus->garble(0, flip(1, 0x80));
        bench.bus->garble(1, flip(5, 0x80));
        EXPECT_FALSE(read(bench, len));
        EXPECT_EQ(bench.bus->bursts(), 3);
        EXPECT_EQ(bench.inconsistent(), 1u);
        EXPECT_EQ(bench.imu.getDiagnostics().read_failures, 0u);
        EXPECT_THAT(bench.takeMessages(),
                    testing::ElementsAre(Message{LogLevel::Warning, kConfirmingMessage}));

        int at = bench.bus->bursts();
        bench.bus->garble(at, flip(1, 0x80));
        bench.bus->garble(at + 1, flip(1, 0x80));
        EXPECT_FALSE(read(bench, len));
        EXPECT_EQ(bench.bus->bursts(), at + 3);
        EXPECT_EQ(bench.inconsistent(), 2u);

        if (len == 45) {
            for (const Garble& doubtful : {flip(18, 0x80), flip(0, 0x80)}) {
                at = bench.bus->bursts();
                bench.bus->garble(at, doubtful);
                bench.bus->garble(at + 1, doubtful);
                Bytes alike = bench.truth(45);
                doubtful(alike);
                EXPECT_TRUE(read(bench, len, &alike));
                EXPECT_EQ(bench.inconsistent(), 2u);
            }
        } else {
            // The accessor that throws reports a dropped frame as a failed read.
            at = bench.bus->bursts();
            bench.bus->garble(at, flip(1, 0x80));
            bench.bus->garble(at + 1, flip(3, 0x80));
            EXPECT_THROW(bench.imu.getRawSensorData(), IMUError);
            EXPECT_EQ(bench.inconsistent(), 3u);
        }
        EXPECT_THAT(bench.takeMessages(), testing::IsEmpty()) << "said more than once";
    }
}

// A temperature that jumps is confirmed by the second read: delivered, and from then on the one
// the next frames follow. A wrong reference therefore never locks the stream out.
TEST(Consistency, ATemperatureJumpIsDeliveredOnceTwoReadsAgreeOnIt) {
    GarbleBench bench(OpMode::NDOF);
    bench.bus->garble(0, setTo(44, 60));  // taken as it comes: nothing to follow yet
    EXPECT_EQ(bench.imu.getAllDataNoexcept()->temp, 60);
    const int8_t real = static_cast<int8_t>(bench.truth(45)[44]);
    // The chip moves on between the two reads, agreeing on the temperature only.
    bench.bus->garble(1, [&](Bytes&) { bench.clock.advance(10ms); });
    const uint64_t before = bench.chip.currentSampleIndex();
    const auto d = bench.imu.getAllDataNoexcept();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->temp, real);
    EXPECT_GT(bench.chip.currentSampleIndex(), before);
    EXPECT_EQ(bench.bus->bursts(), 3);
    ASSERT_TRUE(bench.imu.getAllDataNoexcept());
    EXPECT_EQ(bench.bus->bursts(), 4) << "the new temperature is the reference";
    EXPECT_EQ(bench.inconsistent(), 0u);
}

// A reader's dropped frame is a lost cycle like a failed read: the next sample counts it as
// missed and the sequence runs on; the counter says why, and the log stays quiet.
TEST(Consistency, AReaderCountsADroppedFrameAsMissedWithoutAWarning) {
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "all");
        std::mutex mutex;
        std::vector<uint32_t> missed;
        std::vector<uint64_t> sequences;
        GarbleBench bench(OpMode::NDOF);  // its reader stops before the vectors go
        bench.bus->garble(3, flip(1, 0x80));
        bench.bus->garble(4, flip(5, 0x80));
        auto collect = [&](uint64_t sequence, uint32_t m) {
            std::lock_guard<std::mutex> lock(mutex);
            sequences.push_back(sequence);
            missed.push_back(m);
        };
        auto count = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return missed.size();
        };
        if (raw) {
            ASSERT_TRUE(bench.imu.startRawAsyncReading(
                100.0, [&](const RawSample& s) { collect(s.sequence, s.missed); }));
        } else {
            ASSERT_TRUE(bench.imu.startAsyncReading(
                100.0, [&](const AllDataSample& s) { collect(s.sequence, s.missed); }));
        }
        ASSERT_TRUE(eventually([&] { return count() >= 6; }));
        raw ? bench.imu.stopRawAsyncReading() : bench.imu.stopAsyncReading();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_THAT(std::vector<uint32_t>(missed.begin(), missed.begin() + 6),
                    testing::ElementsAre(0u, 0u, 0u, 1u, 0u, 0u));
        EXPECT_THAT(std::vector<uint64_t>(sequences.begin(), sequences.begin() + 6),
                    testing::ElementsAre(0u, 1u, 2u, 3u, 4u, 5u));
        EXPECT_EQ(bench.inconsistent(), 1u);
        // The bus garbling is said once; the dropped frame itself is no failed read.
        for (const Message& m : bench.takeMessages()) {
            if (m.text != kConfirmingMessage) {
                EXPECT_NE(m.level, LogLevel::Warning) << m.text;
            }
        }
    }
}

// The chip's data bursts as they crossed the bus since the history was last cleared.
std::vector<Bytes> burstsOnTheBus(GarbleBench& bench) {
    std::vector<Bytes> out;
    for (const sim::Transaction& t : bench.chip.transactions()) {
        if (t.op == sim::Op::Read && t.page == 0 && t.reg == reg::ACC_DATA_X_LSB) {
            out.push_back(t.bytes);
        }
    }
    return out;
}

// A bus not seen garbling pays one read per frame, in every mode. Once a burst came back garbled
// (said once), a fusion frame costs two reads that agree byte for byte, and is what both carried;
// the non-fusion modes keep one.
TEST(Consistency, EachFrameIsReadOnceUntilTheBusGarblesThenTwiceInTheFusionModes) {
    for (OpMode mode : {OpMode::NDOF, OpMode::IMUPlus, OpMode::AMG}) {
        SCOPED_TRACE(modeName(mode));
        const bool fusion = mode != OpMode::AMG;
        GarbleBench bench(mode);
        for (int frame = 0; frame < 20; ++frame) {
            bench.clock.advance(10ms);
            Bytes truth = bench.truth(45);
            ASSERT_TRUE(read(bench, 45, &truth));
        }
        EXPECT_EQ(burstsOnTheBus(bench).size(), 20u);
        EXPECT_THAT(bench.takeMessages(), testing::IsEmpty());

        // The quaternion's sign in a fusion mode, a fusion output not zero in AMG.
        bench.bus->garble(bench.bus->bursts(), flip(25, 0x80));
        ASSERT_TRUE(read(bench, 45));
        EXPECT_THAT(bench.takeMessages(),
                    testing::ElementsAre(Message{LogLevel::Warning, kConfirmingMessage}));
        bench.clearHistory();
        for (int frame = 0; frame < 20; ++frame) {
            bench.clock.advance(10ms);
            Bytes truth = bench.truth(45);
            ASSERT_TRUE(read(bench, 45, &truth));
        }
        const std::vector<Bytes> bursts = burstsOnTheBus(bench);
        ASSERT_EQ(bursts.size(), fusion ? 40u : 20u);
        for (size_t i = 0; fusion && i < bursts.size(); i += 2)
            EXPECT_EQ(bursts[i], bursts[i + 1]) << "frame " << i / 2;
        EXPECT_THAT(bench.takeMessages(), testing::IsEmpty());
        EXPECT_EQ(bench.inconsistent(), 0u);
    }
}

// What no relation sees in a fusion frame: the gyroscope, the magnetometer, and errors inside
// the bounds. Once the bus has garbled, such a frame is not delivered, whichever of its reads
// the garble hits: the two reads that agree are the chip's. Garbled differently on two reads,
// the third has none to agree with, and the frame is dropped.
TEST(Consistency, OnABusSeenGarblingAFusionFrameWrongWhereNoRelationLooksIsNotDelivered) {
    const struct {
        const char* name;
        Garble garble;
    } garbles[] = {
        {"gyroscope x low byte, bit 7", flip(12, 0x80)},
        {"gyroscope z high byte, bit 0", flip(17, 0x01)},
        {"magnetometer x as 0xFF 0xFF", ffFrom(6, 2)},
        {"magnetometer z sign", flip(11, 0x80)},
        {"acceleration x by 0.64 m/s²", flip(0, 0x40)},
        {"quaternion x by 8 LSB", flip(26, 0x08)},
        {"temperature by 1 °C", flip(44, 0x01)},
    };
    for (const auto& g : garbles) {
        for (int hit : {0, 1}) {
            SCOPED_TRACE(std::string(g.name) + ", read " + std::to_string(hit));
            GarbleBench bench(OpMode::NDOF);
            ASSERT_TRUE(read(bench, 45));  // the temperature's reference
            bench.bus->garble(1, flip(25, 0x80));
            ASSERT_TRUE(read(bench, 45));
            bench.clock.advance(10ms);
            Bytes truth = bench.truth(45);
            Bytes garbled = truth;
            g.garble(garbled);
            ASSERT_NE(garbled, truth);
            ASSERT_EQ(detail::burstVerdict(garbled.data(), 45, OpMode::NDOF),
                      detail::Verdict::Holds)
                << "a relation sees it";
            const int at = bench.bus->bursts();
            bench.bus->garble(at + hit, g.garble);
            EXPECT_TRUE(read(bench, 45, &truth));
            EXPECT_EQ(bench.bus->bursts(), at + 3);
            EXPECT_EQ(bench.inconsistent(), 0u);
        }
    }
    // Garbled on two reads: differently, or alike in a doubtful relation (a heading's bit 7)
    // around a read that holds. A chip that keeps the relation differently fails it on every read.
    const struct {
        const char* name;
        int first, second;  // reads of the frame garbled
        Garble a, b;
    } twice[] = {
        {"gyroscope, then magnetometer", 0, 1, flip(12, 0x80), flip(11, 0x80)},
        {"heading alike on the first and third", 0, 2, flip(18, 0x80), flip(18, 0x80)},
    };
    for (const auto& t : twice) {
        SCOPED_TRACE(t.name);
        GarbleBench bench(OpMode::NDOF);
        bench.bus->garble(0, flip(25, 0x80));
        ASSERT_TRUE(read(bench, 45));
        const int at = bench.bus->bursts();
        bench.bus->garble(at + t.first, t.a);
        bench.bus->garble(at + t.second, t.b);
        EXPECT_FALSE(read(bench, 45));
        EXPECT_EQ(bench.bus->bursts(), at + 3);
        EXPECT_EQ(bench.inconsistent(), 1u);
    }
}

// Two reads agree only when both land in one output cycle (10 ms). A bus too slow for that
// cannot confirm a frame, and must not lose it: whatever a burst takes, every frame is
// delivered, the latest the chip showed, and none is dropped. A read that takes a cycle ends the
// attempt at the second read.
TEST(Consistency, OnABusSeenGarblingEveryFrameIsDeliveredWhateverTheBusSpeed) {
    const struct {
        const char* name;
        detail::Micros perBurst;
        int mostReads;
    } buses[] = {
        {"400 kHz", 1200us, 3}, {"100 kHz", 4300us, 3}, {"50 kHz", 8600us, 3},
        {"20 kHz", 21500us, 2}, {"10 kHz", 43000us, 2},
    };
    for (const auto& bus : buses) {
        SCOPED_TRACE(bus.name);
        GarbleBench bench(OpMode::NDOF);
        bench.bus->garble(0, flip(25, 0x80));
        ASSERT_TRUE(read(bench, 45));
        bench.bus->takeTime(bench.clock, bus.perBurst);
        int readAgain = 0;  // frames whose second read straddled an update
        for (int frame = 0; frame < 200; ++frame) {
            bench.clock.advance(3ms);
            const int at = bench.bus->bursts();
            const auto d = bench.imu.getAllDataNoexcept();
            ASSERT_TRUE(d) << "frame " << frame;
            EXPECT_TRUE(sameAs(*d, bench.truth(45))) << "frame " << frame;
            const int reads = bench.bus->bursts() - at;
            EXPECT_GE(reads, 2);
            EXPECT_LE(reads, bus.mostReads);
            readAgain += reads > 2;
        }
        if (bus.mostReads == 3) {
            EXPECT_GT(readAgain, 0) << "no read straddled an update";
        }
        EXPECT_EQ(bench.inconsistent(), 0u);
    }
}

// A chip that reset itself shows configuration mode's zeros, but one that kept its temperature
// reading there is no all-zero frame: it contradicts itself on every read. A dropped frame
// therefore makes the reader look at the mode, and the recorded configuration comes back.
TEST(Consistency, AReaderLooksAtTheModeAfterADroppedFrameAndRestoresAChipThatReset) {
    std::atomic<int> delivered{0};
    GarbleBench bench(OpMode::NDOF, quickBootChip());
    ASSERT_TRUE(bench.imu.startAsyncReading(100.0, [&](const BNO055::AllData&) { ++delivered; }));
    ASSERT_TRUE(eventually([&] { return delivered >= 3; }));
    bench.chip.resetNow();
    bench.chip.poke(0, reg::TEMP, 25);
    const int before = delivered;
    EXPECT_TRUE(eventually([&] { return delivered >= before + 20; }));
    bench.imu.stopAsyncReading();
    EXPECT_EQ(bench.chip.effectiveMode(), OpMode::NDOF);
    EXPECT_GT(bench.inconsistent(), 0u);
}

// The simulated chip's own frames, in every sensing mode, placement and motion (fast spins,
// shakes, a drop's free fall and impact), all pass at their first read: a check that dropped
// good frames would be worse than none.
TEST(Consistency, EveryFrameTheSimulatedChipProducesPassesAtItsFirstRead) {
    // Each placement runs 10 s of sensing time, through every event.
    std::string events;
    for (int p = 0; p < 8; ++p) {
        auto at = [p](double s) { return std::to_string(10 * p + s) + "s"; };
        events += (p ? "," : "") + ("shake@" + at(0) + ":2s,spin@" + at(2.5) + ":1s,drop@" + at(4) +
                                    ",rest@" + at(5) + ":1s,spin@" + at(6.5) + ":1.5s");
    }
    const sim::MotionScript busy = sim::MotionScript::parse(events);
    struct Motion {
        const char* name;
        sim::Motion motion;
        sim::MotionScript script;
    };
    const Motion motions[] = {{"turning with events", sim::Motion::Turning, busy},
                              {"still", sim::Motion::Still, {}}};
    const AxisMapConfig placements[] = {AxisMapConfig::P0, AxisMapConfig::P1, AxisMapConfig::P2,
                                        AxisMapConfig::P3, AxisMapConfig::P4, AxisMapConfig::P5,
                                        AxisMapConfig::P6, AxisMapConfig::P7};
    const AxisMapSign signs[] = {AxisMapSign::P0, AxisMapSign::P1, AxisMapSign::P2,
                                 AxisMapSign::P3, AxisMapSign::P4, AxisMapSign::P5,
                                 AxisMapSign::P6, AxisMapSign::P7};
    for (const Motion& m : motions) {
        for (uint8_t code = 1; code <= static_cast<uint8_t>(OpMode::NDOF); ++code) {
            const auto mode = static_cast<OpMode>(code);
            sim::ChipOptions options;
            options.motion = m.motion;
            options.script = m.script;
            options.logTransactions = false;
            GarbleBench bench(mode, options);
            int reads = 0;
            for (size_t p = 0; p < std::size(placements); ++p) {
                SCOPED_TRACE(std::string(m.name) + ", mode " + std::to_string(code) +
                             ", placement P" + std::to_string(p));
                bench.imu.setAxisRemap(placements[p]);
                bench.imu.setAxisSign(signs[p]);
                for (int frame = 0; frame < 1000; ++frame) {
                    bench.clock.advance(10ms);
                    ASSERT_TRUE(bench.imu.getAllDataNoexcept()) << "frame " << frame;
                    ASSERT_TRUE(bench.imu.getRawSensorDataNoexcept()) << "frame " << frame;
                    reads += 2;
                    ASSERT_EQ(bench.bus->bursts(), reads) << "frame " << frame << " read again";
                }
            }
            const Diagnostics diag = bench.imu.getDiagnostics();
            EXPECT_EQ(diag.inconsistent_frames, 0u);
            EXPECT_EQ(diag.read_failures, 0u);
        }
    }
}
