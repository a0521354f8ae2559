// The register layer: retries, counters, messages, pauses and recovery, asserted on the
// simulated chip's transaction log and the virtual clock.
#include "tests/support/eventually.hpp"
#include "tests/support/hooked_clock.hpp"
#include "tests/support/recording_transport.hpp"
#include "tests/support/sim_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// Drives the driver's register layer against a simulated chip whose bus can be made to fail, and
// checks what each failure costs in retries, counters, log messages and waits. A single-register
// access that runs out of attempts leads to a reconnect, which resets the chip and writes the
// recorded configuration back, while a failed block read only drops its frame. If a restore cannot
// finish, later accesses take it up again. Waits run on a virtual clock, so they can be compared
// exactly. Tests that call reconnect() directly hold busMutex while they do so.
const Message kReadRetry{LogLevel::Warning, "I2C/UART read failed, retrying..."};
const Message kReadFinal{LogLevel::Error, "I2C/UART read failed permanently"};
const Message kWriteRetry{LogLevel::Warning, "I2C/UART write failed, retrying..."};
const Message kWriteFinal{LogLevel::Error, "I2C/UART write failed permanently"};
const Message kWriteLenRetry{LogLevel::Warning, "I2C/UART writeLen failed, retrying..."};
const Message kReadLenDrop{LogLevel::Warning, "I2C/UART readLen drop (frame skipped)"};
const Message kReconnecting{LogLevel::Warning,
                            "Attempting to reconnect I2C and reinitialize BNO055..."};
const Message kReconnected{LogLevel::Info, "BNO055 reconnected successfully and state restored"};
const Message kNotDetected{LogLevel::Error,
                           "Reconnection failed: BNO055 not detected or failed to boot"};

// The waits of one successful reconnect (without cached offsets), chip found at once.
const std::vector<double> kReconnectWaits = {100, 600, 50, 10, 10, 10, 25, 10, 10, 30};

// The parentheses pick the constructor that takes a count and a value, giving n copies of the
// message.
std::vector<Message> repeat(const Message& m, int n) {
    return std::vector<Message>(n, m);
}

// Joins message lists so that a table row can put repeated retries in front of the recovery
// messages.
std::vector<Message> concat(std::initializer_list<std::vector<Message>> parts) {
    std::vector<Message> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The same for waits, used to put the retry pauses in front of those of a reconnect.
std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
    std::vector<double> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One failure scenario: the fault is applied to an open device, the operation runs, and its
// result, counters, messages and waits are compared.
struct Row {
    const char* name;
    std::function<void(SimDevice&)> fault;
    std::function<bool(SimDevice&)> operation;
    bool result;
    // Listed as write failures, read failures, reconnect attempts.
    Diagnostics added;
    std::vector<Message> messages;
    std::vector<double> waitsMs;
};

// Checks the value as well as the result, so a retry that succeeds with a wrong byte still fails
// the row.
bool read8(SimDevice& d) {
    uint8_t v = 0;
    return d.impl.read8(reg::CHIP_ID, v) && v == 0xA0;
}
// Reads 45 bytes, the size of the full data burst.
bool readLen(SimDevice& d) {
    uint8_t b[45];
    return d.impl.readLen(reg::ACC_DATA_X_LSB, b, 45);
}
bool write8(SimDevice& d) {
    return d.impl.write8(reg::PWR_MODE, 0x00);
}
// The initializer sets three bytes and the language zeroes the other nineteen.
bool writeLen(SimDevice& d) {
    const uint8_t offsets[22] = {1, 2, 3};
    return d.impl.writeLen(reg::ACC_OFFSET_X_LSB, offsets, 22);
}

void failOnce(SimDevice& d) {
    d.chip.failNext(1);
}
void absent(SimDevice& d) {
    d.chip.setAbsent(true);
}

}  // namespace

TEST(RegisterAccess, CountersMessagesAndPausesFollowEachFailure) {
    // A reconnect looks for the chip 100 times at 10 ms intervals, so it gives up after one second
    // of polling.
    const std::vector<double> absentChipPolls(100, 10);
    // Single-register accesses make three attempts with 5 ms after each, then try one reconnect.
    // With the chip absent the counter ends at 4: three failed attempts and the final failure. If
    // the reconnect succeeds, the access goes through and the counter stays at 3. A block read
    // never reconnects here. It fails six times, its pauses grow by 0.5 ms from 0.5 to 2.5, and it
    // logs one warning at the end.
    const Row rows[] = {
        {"read8, one failed attempt", failOnce, read8, true, {0, 1, 0}, {kReadRetry}, {5}},
        {"write8, one failed attempt", failOnce, write8, true, {1, 0, 0}, {kWriteRetry}, {5}},
        {"writeLen, one failed attempt",
         failOnce,
         writeLen,
         true,
         {1, 0, 0},
         {kWriteLenRetry},
         {5}},
        {"readLen, one failed attempt: quiet", failOnce, readLen, true, {0, 1, 0}, {}, {0.5}},
        {"write8, all attempts fail, reconnect saves it",
         [](SimDevice& d) { d.chip.failNext(3); },
         write8,
         true,
         {3, 0, 1},
         concat({repeat(kWriteRetry, 3), {kReconnecting, kReconnected}}),
         concat({{5, 5, 5}, kReconnectWaits})},
        {"read8, absent chip",
         absent,
         read8,
         false,
         {0, 4, 1},
         concat({repeat(kReadRetry, 3), {kReconnecting, kNotDetected, kReadFinal}}),
         concat({{5, 5, 5, 100}, absentChipPolls})},
        {"write8, absent chip",
         absent,
         write8,
         false,
         {4, 0, 1},
         concat({repeat(kWriteRetry, 3), {kReconnecting, kNotDetected, kWriteFinal}}),
         concat({{5, 5, 5, 100}, absentChipPolls})},
        {"readLen, absent chip: quiet until the drop, no reconnect",
         absent,
         readLen,
         false,
         {0, 6, 0},
         {kReadLenDrop},
         {0.5, 1.0, 1.5, 2.0, 2.5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimDevice d{quickBootChip()};
        // Opened before the fault is set, so the fault hits the operation and not the opening of
        // the bus.
        d.open();
        row.fault(d);
        EXPECT_EQ(row.operation(d), row.result);
        // These are totals since construction. They can be compared with the row directly because
        // opening the bus adds nothing to them.
        const Diagnostics diag = d.impl.getDiagnostics();
        EXPECT_EQ(diag.write_failures, row.added.write_failures);
        EXPECT_EQ(diag.read_failures, row.added.read_failures);
        EXPECT_EQ(diag.reconnect_attempts, row.added.reconnect_attempts);
        EXPECT_THAT(d.takeMessages(), ElementsAreArray(row.messages));
        // The clock records microseconds, so a wait of 500 becomes 0.5 ms.
        std::vector<double> waited;
        for (auto w : d.clock.waits())
            waited.push_back(w.count() / 1000.0);
        EXPECT_THAT(waited, ElementsAreArray(row.waitsMs));
    }
}

// A lost frame costs a few short pauses and one reopening of the bus, where a reconnect would stop
// everything for 855 ms and wipe the chip's settings.
TEST(RegisterAccess, ReadLenGivesUpAfterReopeningTheBusOnceWithoutResettingTheChip) {
    SimDevice d;
    d.open();
    d.chip.setAbsent(true);
    EXPECT_FALSE(readLen(d));
    EXPECT_EQ(d.bus->opens(), 2u);  // the initial open and the last-chance reopen
    EXPECT_EQ(d.bus->closes(), 1u);
    EXPECT_EQ(d.chip.resets(), 0u);  // never resets the chip
}

// An fd of -1 means closed. A transport has no device file, so kTransportOpenFd marks it as open.
TEST(RegisterAccess, AClosedBusIsOpenedByTheFirstAttempt) {
    SimDevice d;
    ASSERT_EQ(d.impl.fd, -1);
    EXPECT_TRUE(read8(d));
    EXPECT_EQ(d.impl.fd, kTransportOpenFd);
    EXPECT_EQ(d.bus->opens(), 1u);
    EXPECT_THAT(d.takeMessages(), IsEmpty());
}

TEST(RegisterAccess, ABusThatCannotOpenFailsEveryAttemptWithItsOpenError) {
    sim::VirtualClock clock;
    // Replaces the driver's clock for the length of the test, so the retry pauses take no real
    // time. It is declared after the clock it uses and is therefore destroyed before it.
    sim::ScopedDriverClock installed(clock);
    // With no transport passed in, the driver opens the device path itself, and that path does not
    // exist.
    Impl impl(BusType::I2C, BNO055::UARTConfig{}, 0x28, "/dev/i2c-missing", nullptr);
    std::vector<Message> messages;
    // The text is copied because a string_view need not stay valid after the callback returns.
    impl.logger = [&](LogLevel l, std::string_view m) { messages.push_back({l, std::string(m)}); };

    uint8_t v;
    EXPECT_FALSE(impl.read8(reg::CHIP_ID, v));
    const Message openError{LogLevel::Error, "Failed to open I2C device: /dev/i2c-missing"};
    // Each of the three attempts tries to open the bus again, so the open error comes before every
    // retry warning. The reconnect's own try adds the fourth open error, and the final message
    // closes the sequence.
    EXPECT_THAT(messages, ElementsAre(openError, kReadRetry, openError, kReadRetry, openError,
                                      kReadRetry, kReconnecting, openError, kReadFinal));
    EXPECT_EQ(impl.diag.read_failures, 4u);
    EXPECT_EQ(impl.diag.reconnect_attempts, 1u);
    EXPECT_EQ(impl.fd, -1);
}

// Compares the full list of writes in order, with and without cached calibration offsets.
TEST(Reconnect, ResetsTheChipAndWritesBackTheRecordedConfiguration) {
    for (bool cachedOffsets : {false, true}) {
        SCOPED_TRACE(cachedOffsets ? "with cached offsets" : "without cached offsets");
        SimDevice d{quickBootChip()};
        d.open();
        // The recorded state is set directly in the handle and not through its setters, so the
        // write log holds nothing but what the reconnect sends.
        d.impl.currentMode = OpMode::NDOF;
        d.impl.axisRemap = static_cast<uint8_t>(AxisMapConfig::P3);
        d.impl.axisSign = static_cast<uint8_t>(AxisMapSign::P3);
        d.impl.extCrystal = true;
        // The cache is filled in both rounds. When this flag is false its bytes must not reach the
        // chip.
        d.impl.offsetsCacheValid = cachedOffsets;
        for (size_t i = 0; i < 22; ++i)
            d.impl.offsetsCache[i] = static_cast<uint8_t>(0x10 + i);

        bool ok;
        {
            // reconnect() is called with busMutex already held. The scope releases it before the
            // checks.
            std::lock_guard<std::mutex> lock(d.impl.busMutex);
            ok = d.impl.reconnect();
        }
        ASSERT_TRUE(ok);

        // The reset comes first because it wipes everything written before it. Placement and
        // offsets must go out after the switch to configuration mode and before the final mode.
        std::vector<Write> expected = {
            W(reg::SYS_TRIGGER, 0x20),     W(reg::PWR_MODE, 0x00),      W(reg::PAGE_ID, 0x00),
            W(reg::SYS_TRIGGER, 0x80),     W(reg::UNIT_SEL, 0x00),      W(reg::OPR_MODE, 0x00),
            W(reg::AXIS_MAP_CONFIG, 0x21), W(reg::AXIS_MAP_SIGN, 0x02),
        };
        if (cachedOffsets) {
            // The offsets travel as one 22-byte block, not as separate register writes.
            expected.push_back({0,
                                reg::ACC_OFFSET_X_LSB,
                                {d.impl.offsetsCache.begin(), d.impl.offsetsCache.end()}});
        }
        // The operating mode is last: leaving configuration mode earlier would close the window in
        // which the chip accepts the settings.
        expected.push_back(W(reg::OPR_MODE, 0x0C));
        EXPECT_THAT(d.writes(), ElementsAreArray(expected));

        // The chip took every write: the configuration window was open long enough.
        EXPECT_EQ(d.chip.effectiveMode(), OpMode::NDOF);
        EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
        EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_SIGN), 0x02);
        EXPECT_EQ(d.chip.peek(0, reg::SYS_TRIGGER), 0x80);
        if (cachedOffsets) {
            EXPECT_EQ(d.chip.offsets(), d.impl.offsetsCache);
        }
        // The waits of a plain reconnect add up to 855 ms, and writing the offsets adds one more
        // pause of 10 ms.
        EXPECT_EQ(d.clock.totalWaited(), std::chrono::milliseconds(cachedOffsets ? 865 : 855));
        EXPECT_EQ(d.impl.diag.reconnect_attempts, 1u);
    }
}

// The first write enters configuration mode for the restore, and the second restores the recorded
// mode, which on a fresh handle is configuration mode as well. The second is not skipped as
// redundant.
TEST(Reconnect, InConfigurationModeWritesModeZeroTwice) {
    SimDevice d;
    d.open();
    std::lock_guard<std::mutex> lock(d.impl.busMutex);
    ASSERT_TRUE(d.impl.reconnect());
    std::vector<Write> modeWrites;
    for (const Write& w : d.writes()) {
        if (w.reg == reg::OPR_MODE) modeWrites.push_back(w);
    }
    EXPECT_THAT(modeWrites, ElementsAre(W(reg::OPR_MODE, 0), W(reg::OPR_MODE, 0)));
}

TEST(Reconnect, WaitsForTheChipToBootAfterItsReset) {
    SimDevice d;  // a 650 ms boot: five polls after the 600 ms wait
    d.open();
    std::lock_guard<std::mutex> lock(d.impl.busMutex);
    ASSERT_TRUE(d.impl.reconnect());
    // The usual 855 ms plus five polls of 10 ms.
    EXPECT_EQ(d.clock.totalWaited(), std::chrono::milliseconds(855 + 50));
}

// With a transport in use, a reconnect must go through its operations alone: close if it was open,
// open, then register accesses.
TEST(Reconnect, OnATransportClosesThenOpensThenUsesOnlyRegisterOperations) {
    for (bool openFirst : {true, false}) {
        SCOPED_TRACE(openFirst ? "open transport" : "closed transport");
        sim::VirtualClock clock;
        sim::ScopedDriverClock installed(clock);
        auto calls = std::make_shared<CallLog>();
        Impl impl(BusType::I2C, BNO055::UARTConfig{}, 0, "",
                  std::make_unique<RecordingTransport>(calls));
        impl.logger = [](LogLevel, std::string_view) {};
        // Held to the end of the round because both open_i2c() and reconnect() are called
        // directly.
        std::lock_guard<std::mutex> lock(impl.busMutex);
        if (openFirst) {
            ASSERT_TRUE(impl.open_i2c());
        }
        ASSERT_TRUE(impl.reconnect());

        auto log = calls->snapshot();
        // Removes the open made by the test itself, leaving the calls made by the reconnect.
        if (openFirst) log.erase(log.begin());
        ASSERT_GE(log.size(), 3u);
        // A bus that was never opened must not be closed, so the first call is then "open".
        if (openFirst) {
            EXPECT_EQ(log[0], "close");
            log.erase(log.begin());
        }
        EXPECT_EQ(log[0], "open");
        for (size_t i = 1; i < log.size(); ++i) {
            // rfind() with position 0 works as a "starts with" test. Any other call, another open
            // or a readLen for instance, fails here and is printed.
            EXPECT_TRUE(log[i].rfind("read8 ", 0) == 0 || log[i].rfind("write8 ", 0) == 0 ||
                        log[i].rfind("writeLen ", 0) == 0)
                << log[i];
        }
    }
}

TEST(Reconnect, RestoresModePlacementAndOffsetsAfterASpontaneousChipReset) {
    SimDevice d;
    d.open();
    // A chip configured for NDOF with placement P3 and calibration offsets, as the handle
    // recorded it.
    std::array<uint8_t, 22> offsets;
    // Gives 1, 4, 7 and so on up to 64, all different, so a shifted or partly written block is
    // noticed.
    for (size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = static_cast<uint8_t>(3 * i + 1);
    d.impl.setAxisRemap(AxisMapConfig::P3);
    d.impl.setAxisSign(AxisMapSign::P3);
    // The cache is filled by hand next to the raw block write below, so that the handle and the
    // chip agree before the reset.
    d.impl.offsetsCache = offsets;
    d.impl.offsetsCacheValid = true;
    d.impl.writeLen(reg::ACC_OFFSET_X_LSB, offsets.data(), 22);
    // Comes last because the chip takes placement and offsets in configuration mode.
    d.impl.setMode(OpMode::NDOF);
    ASSERT_EQ(d.chip.offsets(), offsets);
    ASSERT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);

    d.chip.resetNow();
    d.clock.advance(std::chrono::seconds(1));  // booted again, with reset defaults
    // Shows that the placement really was lost. Without this the checks after the recovery would
    // prove nothing.
    ASSERT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x24);
    d.chip.failNext(3);  // the reset shows as a read that keeps failing

    uint8_t mode = 0;
    ASSERT_TRUE(d.impl.read8(reg::OPR_MODE, mode));
    // The read returns the restored mode. Had it been served before the restore, it would show
    // configuration mode, 0x00.
    EXPECT_EQ(mode, 0x0C);
    EXPECT_EQ(d.chip.effectiveMode(), OpMode::NDOF);
    EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_SIGN), 0x02);
    EXPECT_EQ(d.chip.offsets(), offsets);
    EXPECT_EQ(d.impl.getDiagnostics().reconnect_attempts, 1u);
}

// Reading the counters of a new handle must not open the bus, so it works without a chip.
TEST(Diagnostics, AFreshHandleReportsZeroWithoutTouchingTheBus) {
    SimDevice d;
    const Diagnostics diag = d.impl.getDiagnostics();
    EXPECT_EQ(diag.write_failures, 0u);
    EXPECT_EQ(diag.read_failures, 0u);
    EXPECT_EQ(diag.reconnect_attempts, 0u);
    EXPECT_TRUE(d.chip.transactions().empty());
    EXPECT_EQ(d.bus->opens(), 0u);
}

TEST(Concurrency, RegisterOperationsFromSeveralThreadsStayConsistent) {
    SimDevice d;
    d.open();
    // About one transaction in twenty fails, so retries and reconnects mix with the concurrent
    // accesses.
    d.chip.setFailureRate(0.05);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    auto hammer = [&] {
        // Runs at least 200 rounds and goes on until the main thread has finished, so reads
        // overlap all of its configuration changes.
        for (int i = 0; i < 200 || !stop; ++i) {
            uint8_t b[45];
            if (d.impl.readLen(reg::ACC_DATA_X_LSB, b, 45)) ++reads;
            uint8_t v;
            d.impl.read8(reg::CALIB_STAT, v);
        }
    };
    std::thread a(hammer), b(hammer);
    while (reads == 0)
        std::this_thread::yield();  // the readers are on the bus
    for (int i = 0; i < 30; ++i) {
        // The mode changes every round and the placement follows a cycle of three, which gives
        // varying combinations.
        d.impl.setMode(i % 2 ? OpMode::NDOF : OpMode::AMG);
        d.impl.setAxisRemap(i % 3 ? AxisMapConfig::P1 : AxisMapConfig::P0);
        (void)d.impl.getDiagnostics();
    }
    // Must be set before the joins, or the readers would never leave their loop.
    stop = true;
    a.join();
    b.join();
    EXPECT_GT(reads.load(), 0);

    // The handle is still coherent: configuration lands as recorded.
    d.chip.setFailureRate(0);
    // The loop ends with i = 29, which asks for P1 (0x24). Finding 0x21 afterwards therefore
    // proves that this call took effect.
    d.impl.setAxisRemap(AxisMapConfig::P0);
    d.impl.setMode(OpMode::NDOF);
    EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(d.chip.effectiveMode(), OpMode::NDOF);
}

TEST(Reconnect, RestoresTheAmgSensorSettingsBeginWrote) {
    SimDevice d;
    ASSERT_TRUE(d.impl.begin(OpMode::AMG));
    d.clearHistory();
    d.chip.failNext(3);  // a read that keeps failing: the recovery step reconnects
    uint8_t mode = 0;
    ASSERT_TRUE(d.impl.read8(reg::OPR_MODE, mode));
    EXPECT_EQ(d.chip.resets(), 2u);  // begin's and the reconnect's
    // The same page-1 sequence as begin, between the recorded placement and the final mode.
    const std::vector<Write> writes = d.writes();
    ASSERT_GE(writes.size(), 6u);
    // The page-1 settings sit between two page switches, so a failure that left page 1 selected
    // would send the mode write to the wrong page.
    EXPECT_THAT(std::vector<Write>(writes.end() - 6, writes.end()),
                ElementsAre(W(reg::PAGE_ID, 0x01), W(reg::ACC_Config, 0x1D, 1),
                            W(reg::GYR_Config_0, 0x00, 1), W(reg::GYR_Config_1, 0x00, 1),
                            W(reg::PAGE_ID, 0x00, 1), W(reg::OPR_MODE, 0x07)));
    EXPECT_EQ(d.chip.peek(1, reg::ACC_Config), 0x1D);
    EXPECT_EQ(d.chip.peek(1, reg::GYR_Config_0), 0x00);
    EXPECT_EQ(d.chip.effectiveMode(), OpMode::AMG);

    // Any other begin leaves the page-1 settings at the chip's defaults, reconnect included.
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    d.clearHistory();
    d.chip.failNext(3);
    ASSERT_TRUE(d.impl.read8(reg::OPR_MODE, mode));
    // Checks that the AMG settings recorded by the first begin() do not outlast the second.
    EXPECT_EQ(d.count(sim::Op::Write, reg::ACC_Config), 0u);
}

// A reconnect that breaks off after its reset leaves the chip with default settings. The handle
// must remember this and finish the job, whether the next access is a plain call or the background
// reader.
TEST(Reconnect, ARestoreThatFailsIsRetriedByLaterAccessesUntilTheChipHoldsItsConfiguration) {
    for (bool byReader : {false, true}) {
        SCOPED_TRACE(byReader ? "a reader's cycle" : "the next access");
        SimHandle h;
        h.imu.setAxisRemap(AxisMapConfig::P3);
        ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
        h.clearHistory();
        // The reconnect's own write of the axis remap fails: the chip, just reset, sits in
        // configuration mode with the default placement.
        h.chip.failNext(3);
        h.chip.failWritesTo(0, reg::AXIS_MAP_CONFIG, 1);
        EXPECT_THROW(h.imu.getMode(), IMUError);
        EXPECT_EQ(h.chip.effectiveMode(), OpMode::Config);
        const auto messages = h.takeMessages();
        EXPECT_THAT(messages,
                    testing::Contains(Message{
                        LogLevel::Error, "Reconnection failed: could not write AXIS_MAP_CONFIG"}));

        if (byReader) {
            std::atomic<int> delivered{0};
            ASSERT_TRUE(h.imu.startAsyncReading(100, [&](const BNO055::AllData&) { ++delivered; }));
            eventually([&] { return delivered >= 3; });
            // The callback refers to the local counter, so the reader has to stop before that
            // counter goes out of scope.
            h.imu.stopAsyncReading();
            // eventually() can give up waiting, so the count is checked again here.
            EXPECT_GE(delivered, 3);
        } else {
            EXPECT_EQ(h.imu.getMode(), OpMode::NDOF);
        }
        EXPECT_EQ(h.chip.effectiveMode(), OpMode::NDOF);
        EXPECT_EQ(h.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
        EXPECT_EQ(h.chip.resets(), 2u) << "restored without another reset";
        EXPECT_THAT(h.takeMessages(),
                    testing::Contains(Message{LogLevel::Info, "BNO055 configuration restored"}));
    }
}

namespace {

// The simulated chip's bus with a fault that, while on, refuses every write of the axis remap
// and every CHIP_ID read, so a reconnect cannot even find the chip.
class RemapOutage final : public Transport {
  public:
    explicit RemapOutage(sim::Chip& chip) : bus_(chip) {}
    bool open() override { return bus_.open(); }
    void close() override { bus_.close(); }
    bool write8(uint8_t r, uint8_t v) override {
        // A refused write is not forwarded, so the chip keeps its old value, as if the bytes had
        // been lost on the wire.
        return !(on && r == reg::AXIS_MAP_CONFIG) && bus_.write8(r, v);
    }
    bool writeLen(uint8_t r, const uint8_t* d, uint8_t n) override {
        return bus_.writeLen(r, d, n);
    }
    bool read8(uint8_t r, uint8_t& v) override {
        // Hiding the chip's ID makes the reconnect fail before it resets anything.
        return !(on && r == reg::CHIP_ID) && bus_.read8(r, v);
    }
    bool readLen(uint8_t r, uint8_t* b, uint8_t n) override { return bus_.readLen(r, b, n); }

    // Atomic, so a test may switch the fault while another thread is using the bus.
    std::atomic<bool> on{false};

  private:
    sim::ChipTransport bus_;
};

}  // namespace

// Here the reconnect fails before the chip is reset, so the chip keeps running with one outdated
// setting. The next access has to notice that and write it.
TEST(Reconnect, AWriteThatNeverLandedIsRestoredByTheNextAccess) {
    SimBench bench(sim::ChipOptions{});
    // The handle takes ownership on the next line. The raw pointer is kept to switch the fault and
    // is valid while impl lives.
    auto* bus = new RemapOutage(bench.chip);
    Impl impl(BusType::I2C, BNO055::UARTConfig{}, 0, "", std::unique_ptr<Transport>(bus));
    impl.logger = bench.logger();
    ASSERT_TRUE(impl.begin(OpMode::NDOF));

    bus->on = true;
    impl.setAxisRemap(AxisMapConfig::P3);  // its write fails, and so does the reconnect
    EXPECT_EQ(bench.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x24);
    // The requested value is recorded even though its write failed, and the later restore works
    // from this record.
    EXPECT_EQ(impl.axisRemap.load(), 0x21);
    bus->on = false;

    // Clears the messages of the outage, so the one found below must come from the restore.
    bench.takeMessages();
    EXPECT_EQ(impl.getMode(), OpMode::NDOF);  // restored before it is read
    EXPECT_EQ(bench.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(bench.chip.resets(), 1u) << "restored without resetting the chip";
    EXPECT_THAT(bench.takeMessages(),
                testing::Contains(Message{LogLevel::Info, "BNO055 configuration restored"}));
}

// A restore spends most of its time waiting. It must release the bus during those waits, or every
// other thread would stall with it.
TEST(Reconnect, ARestoreOutsideAReconnectLetsOtherTransactionsThroughDuringItsWaits) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void(SimDevice&)> restore;  // on a thread of its own
    };
    // The first check returns false because it found the chip in the wrong mode, even though the
    // mode is right again when it returns. The second sets the pending flag by hand, as a failed
    // restore would have left it.
    const Case cases[] = {
        {"a reader's check after an all-zero frame",
         [](SimDevice& d) { EXPECT_FALSE(d.impl.holdsRecordedMode()); }},
        {"the next access after a failed restore",
         [](SimDevice& d) {
             d.impl.restorePending = true;
             uint8_t mode = 0;
             EXPECT_TRUE(d.impl.read8(reg::OPR_MODE, mode));
             EXPECT_EQ(mode, 0x0C);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d;
        d.impl.setAxisRemap(AxisMapConfig::P3);
        ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
        d.chip.resetNow();  // a brown-out: configuration mode, the defaults
        // Longer than the 650 ms boot, so the chip answers again when the restore begins.
        d.clock.advance(700ms);
        d.clearHistory();

        // Held in the first wait of the restore, its thread lets a transaction of another
        // thread (a probe of the same handle) complete before it goes on.
        HookedClock clock(d.clock);
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> held{false}, probed{false}, probedDuringWait{false};
        std::thread other;
        clock.setHook([&](detail::Micros) {
            // Skips waits made by the main thread, and exchange() lets only the first other wait
            // through. The probing thread is therefore not caught by the hook itself.
            if (std::this_thread::get_id() == caller || held.exchange(true)) return;
            other = std::thread([&] {
                EXPECT_EQ(d.impl.probe(), kChipId);
                probed = true;
            });
            // The wait is bounded: if the restore kept the bus locked, the probe could not finish,
            // and this would yield false instead of hanging.
            probedDuringWait = eventually([&] { return probed.load(); });
        });
        // Runs on its own thread so that the hook can tell its waits from those of the main
        // thread.
        std::thread restoring([&] { c.restore(d); });
        restoring.join();
        // If the restore never waited, the hook started no thread, and joining one would throw.
        ASSERT_TRUE(other.joinable());
        other.join();
        clock.setHook(nullptr);

        EXPECT_TRUE(probedDuringWait) << "the probe waited for the restore to end";
        EXPECT_EQ(d.chip.effectiveMode(), OpMode::NDOF);
        EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
        // One reset comes from begin() and one from the brown-out.
        EXPECT_EQ(d.chip.resets(), 2u) << "restored without resetting the chip";
        // The probe's read lies between the restore's writes.
        const auto log = d.chip.transactions();
        const auto probe = std::find_if(log.begin(), log.end(), [](const sim::Transaction& t) {
            return t.op == sim::Op::Read && t.reg == reg::CHIP_ID;
        });
        // Without a probe in the log, the searches on either side of it would mean nothing.
        ASSERT_NE(probe, log.end());
        EXPECT_TRUE(std::any_of(log.begin(), probe,
                                [](const sim::Transaction& t) { return t.op == sim::Op::Write; }));
        // The final mode write must follow the probe, which together with the check above places
        // the probe inside the restore.
        EXPECT_TRUE(std::any_of(probe, log.end(), [](const sim::Transaction& t) {
            return t.op == sim::Op::Write && t.reg == reg::OPR_MODE && t.bytes[0] == 0x0C;
        }));
    }
}
