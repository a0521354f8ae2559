// The C interface's rules: NULL arguments, out-parameters written only on success, failure
// values on a failing bus, defaults, and the interrupt callback bridge.
#include <orvane/bno055_c.h>

#include "sim/uart_pty.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

// Bytes no successful call would write.
template <class T>
T sentinel() {
    // T must be trivially copyable, since it is filled and later compared as raw bytes. The memset
    // covers padding as well as fields, which lets untouched compare whole objects.
    T value;
    std::memset(&value, 0x5C, sizeof value);
    return value;
}

// Comparing bytes rather than fields catches a partial write to any field of the record. A written
// value that happens to equal the pattern would pass as untouched: for an int8_t that is 0x5C, a
// temperature of 92.
template <class T>
bool untouched(const T& value) {
    const T s = sentinel<T>();
    return std::memcmp(&value, &s, sizeof value) == 0;
}

// One named check that takes the handle as its argument, so the same case can run with a NULL
// handle and with a handle whose bus fails. The name is printed when the check fails.
struct CApiCase {
    const char* name;
    std::function<bool(bno055_t*)> call;  // true when the call returned its failure value
};

// Every getter, with an out-parameter that must stay untouched when it fails.
std::vector<CApiCase> gettersLeavingOutUntouched() {
    // Turns a getter with the common vector signature into a case. The function pointer is
    // captured by value because the inner lambda lives on in the returned vector after vec is
    // gone.
    auto vec = [](bool (*f)(bno055_t*, bno055_vector3_t*)) {
        return [f](bno055_t* h) {
            bno055_vector3_t out = sentinel<bno055_vector3_t>();
            // Both halves must hold: a getter that returns false after writing half of the vector
            // still fails the case.
            return !f(h, &out) && untouched(out);
        };
    };
    // The last two entries have no out-parameter, so their return value alone is judged: false for
    // the calibration question, and 0 for the mode, which is also the code of the Config mode.
    return {
        {"accelerometer", vec(bno055_get_accelerometer)},
        {"magnetometer", vec(bno055_get_magnetometer)},
        {"gyroscope", vec(bno055_get_gyroscope)},
        {"euler angles", vec(bno055_get_euler_angles)},
        {"linear acceleration", vec(bno055_get_linear_acceleration)},
        {"gravity", vec(bno055_get_gravity)},
        {"quaternion",
         [](bno055_t* h) {
             auto out = sentinel<bno055_quaternion_t>();
             return !bno055_get_quaternion(h, &out) && untouched(out);
         }},
        {"temperature",
         [](bno055_t* h) {
             auto out = sentinel<int8_t>();
             return !bno055_get_temperature(h, &out) && untouched(out);
         }},
        {"raw sensor data",
         [](bno055_t* h) {
             auto out = sentinel<bno055_raw_sensor_data_t>();
             return !bno055_get_raw_sensor_data(h, &out) && untouched(out);
         }},
        {"calibration status",
         [](bno055_t* h) {
             auto out = sentinel<bno055_calibration_status_t>();
             return !bno055_get_calibration_status(h, &out) && untouched(out);
         }},
        {"fully calibrated", [](bno055_t* h) { return !bno055_is_fully_calibrated(h); }},
        {"mode", [](bno055_t* h) { return bno055_get_mode(h) == 0; }},
    };
}

// What a C interrupt callback saw.
struct Seen {
    // The counters are atomic because the callback updates them on the reader's thread while the
    // test thread polls them.
    std::atomic<int> calls{0};
    std::atomic<int> wrongUserData{0};
    // Starts true and is only ever cleared, so a single bad record is remembered however many good
    // ones follow it.
    std::atomic<bool> plausible{true};
};

// A C handle on the simulated chip behind a serial pseudo-terminal.
struct CBench : SimBench {
    // Declared before the handle because members are initialised in order and the handle's
    // constructor call needs the port's path. The chip it serves belongs to the base class, which
    // is built earlier still.
    sim::UartPty pty{chip};
    bno055_t* handle;

    // Only creates the handle. Each test calls bno055_begin itself, so it can also look at the
    // handle before the chip has been started.
    explicit CBench(int baud = 115200)
        : SimBench(quickBootChip()), handle(bno055_create_uart(pty.portPath().c_str(), baud)) {}
    // The destructor's body runs before the members and the base are torn down, so the driver is
    // gone while the pseudo-terminal and the chip still exist.
    ~CBench() { bno055_destroy(handle); }
};

}  // namespace

TEST(CInterface, ANullHandleMakesEveryFunctionReturnItsFailureValue) {
    // The getters' cases are shared with the failing-bus test. The ones added below are checked
    // with a NULL handle only.
    std::vector<CApiCase> cases = gettersLeavingOutUntouched();
    // The failure value depends on the return type: false for a bool, -1 for an int that carries a
    // value, NULL for a stream, and 0 for the drop counter.
    const std::vector<CApiCase> more = {
        {"begin", [](bno055_t* h) { return !bno055_begin(h, 12); }},
        {"reset", [](bno055_t* h) { return !bno055_reset(h); }},
        {"probe", [](bno055_t* h) { return bno055_probe(h) == -1; }},
        {"diagnostics",
         [](bno055_t* h) {
             auto out = sentinel<bno055_diagnostics_t>();
             return !bno055_get_diagnostics(h, &out) && untouched(out);
         }},
        {"save", [](bno055_t* h) { return !bno055_save_calibration_file(h, "/tmp/x.bin"); }},
        {"load", [](bno055_t* h) { return !bno055_load_calibration_file(h, "/tmp/x.bin"); }},
        {"start interrupt reader",
         [](bno055_t* h) {
             // A real callback is passed so that the NULL handle is the one reason left to refuse.
             // The cases below give valid configurations, options and callbacks for the same
             // purpose.
             return !bno055_start_interrupt_driven_reading(
                 h, 17, [](const bno055_raw_sensor_data_t*, void*) {}, nullptr);
         }},
        {"interrupt settings",
         [](bno055_t* h) {
             const bno055_interrupt_config_t in{};
             auto out = sentinel<bno055_interrupt_config_t>();
             return !bno055_set_interrupt_config(h, &in) && !bno055_get_interrupt_config(h, &out) &&
                    untouched(out);
         }},
        {"interrupt status", [](bno055_t* h) { return bno055_read_interrupt_status(h) == -1; }},
        {"interrupt reset", [](bno055_t* h) { return !bno055_reset_interrupt(h); }},
        {"start motion event readers",
         [](bno055_t* h) {
             auto cb = [](const bno055_motion_event_t*, void*) {};
             return !bno055_start_motion_event_reading(h, 17, cb, nullptr) &&
                    !bno055_start_motion_event_polling(h, 10.0, cb, nullptr);
         }},
        {"timestamped readers and streams",
         [](bno055_t* h) {
             // The open functions return a pointer, so the negation here means that no stream was
             // created. The four calls are joined with &&, and a single one that succeeds fails
             // the case.
             return !bno055_start_async_reading_timestamped(
                        h, 10.0, [](const bno055_all_data_sample_t*, void*) {}, nullptr) &&
                    !bno055_start_raw_async_reading_timestamped(
                        h, 10.0, [](const bno055_raw_sample_t*, void*) {}, nullptr) &&
                    !bno055_open_stream(h, 10.0, 8) && !bno055_open_raw_stream(h, 10.0, 8);
         }},
        {"a null stream",
         [](bno055_t*) {
             // These functions take a stream and not a handle, so the case ignores its argument
             // and passes NULL itself.
             auto all = sentinel<bno055_all_data_sample_t>();
             auto raw = sentinel<bno055_raw_sample_t>();
             // Some of these calls pass a time-out of -1, which elsewhere waits until a sample or
             // the end arrives. With a NULL stream they must return at once, or the test would
             // hang here.
             const bool refused = bno055_stream_pop(nullptr, &all, 0) == -1 &&
                                  bno055_raw_stream_pop(nullptr, &raw, -1) == -1 &&
                                  bno055_stream_pop_batch(nullptr, &all, 1, -1, 10) == -1 &&
                                  bno055_raw_stream_pop_batch(nullptr, &raw, 1, 0, 0) == -1 &&
                                  bno055_stream_fd(nullptr) == -1 &&
                                  bno055_stream_dropped(nullptr) == 0;
             // Closing NULL has no result to check; the case passes by getting past this line.
             bno055_stream_close(nullptr);
             return refused && untouched(all) && untouched(raw);
         }},
        {"reader options",
         [](bno055_t* h) {
             const bno055_reader_options_t o{0, -1, -1};
             return !bno055_set_reader_options(h, &o);
         }},
        {"the calls without a result",
         [](bno055_t* h) {
             // None of these functions reports anything, so the case returns true if all of them
             // come back without crashing on the NULL handle.
             bno055_set_mode(h, 12);
             bno055_set_ext_crystal_use(h, true);
             bno055_enter_suspend_mode(h);
             bno055_enter_low_power_mode(h);
             bno055_enter_normal_mode(h);
             bno055_enable_auto_calibration(h, "/tmp/x.bin");
             bno055_disable_auto_calibration(h);
             bno055_stop_interrupt_driven_reading(h);
             bno055_stop_motion_event_reading(h);
             bno055_stop_async_reading(h);
             bno055_stop_raw_async_reading(h);
             bno055_destroy(h);
             return true;
         }},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    // Standard error is captured around the whole loop because a NULL handle must be refused
    // silently: one logged line from any case fails the comparison after it.
    testing::internal::CaptureStderr();
    for (const CApiCase& c : cases)
        EXPECT_TRUE(c.call(nullptr)) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CInterface, NullArgumentsAreRefusedBeforeTheChipIsTouched) {
    CBench bench;
    // The handle has to be working here. Otherwise the calls below could fail because of the bus
    // and not because of their NULL argument.
    ASSERT_TRUE(bno055_begin(bench.handle, 12));
    // Starting the chip causes traffic of its own, so the chip's history and the record of the
    // serial line are emptied before the refusals are tried.
    bench.clearHistory();
    bench.pty.clearWire();
    EXPECT_FALSE(bno055_get_accelerometer(bench.handle, nullptr));
    EXPECT_FALSE(bno055_get_quaternion(bench.handle, nullptr));
    EXPECT_FALSE(bno055_get_temperature(bench.handle, nullptr));
    EXPECT_FALSE(bno055_get_raw_sensor_data(bench.handle, nullptr));
    EXPECT_FALSE(bno055_get_calibration_status(bench.handle, nullptr));
    EXPECT_FALSE(bno055_get_diagnostics(bench.handle, nullptr));
    EXPECT_FALSE(bno055_save_calibration_file(bench.handle, nullptr));
    EXPECT_FALSE(bno055_load_calibration_file(bench.handle, nullptr));
    // This call has no result to test. If it started work in spite of the NULL path, the traffic
    // checks at the end would be the place where it shows.
    bno055_enable_auto_calibration(bench.handle, nullptr);
    EXPECT_FALSE(bno055_start_interrupt_driven_reading(bench.handle, 17, nullptr, nullptr));
    EXPECT_FALSE(bno055_set_interrupt_config(bench.handle, nullptr));
    EXPECT_FALSE(bno055_get_interrupt_config(bench.handle, nullptr));
    EXPECT_FALSE(bno055_start_motion_event_reading(bench.handle, 17, nullptr, nullptr));
    EXPECT_FALSE(bno055_start_motion_event_polling(bench.handle, 10.0, nullptr, nullptr));
    EXPECT_FALSE(bno055_start_async_reading_timestamped(bench.handle, 10.0, nullptr, nullptr));
    EXPECT_FALSE(bno055_start_raw_async_reading_timestamped(bench.handle, 10.0, nullptr, nullptr));
    EXPECT_FALSE(bno055_set_reader_options(bench.handle, nullptr));
    // Real time, not virtual: a reader thread started by mistake gets a chance to talk to the chip
    // before the logs are inspected.
    std::this_thread::sleep_for(20ms);
    // Both ends are checked, the transactions the chip recorded and the bytes that crossed the
    // line.
    EXPECT_TRUE(bench.chip.transactions().empty());
    EXPECT_TRUE(bench.pty.wire().empty());
}

TEST(CInterface, AFailingBusGivesFailureValuesAndLeavesOutParametersAlone) {
    // The clock is declared before the object that installs it, so it is destroyed after it and
    // the driver is never left with a dead clock.
    sim::VirtualClock clock;
    sim::ScopedDriverClock installed(clock);
    bno055_t* h = bno055_create_i2c(0x28, "/dev/i2c-missing");
    // Creation succeeds although the device does not exist, because the path is merely stored. The
    // failure first shows in the calls that need the bus.
    ASSERT_NE(h, nullptr);
    // Keeps the driver's error messages out of the test output. The text is thrown away when the
    // capture ends, since this test judges return values and counters.
    testing::internal::CaptureStderr();
    for (const CApiCase& c : gettersLeavingOutUntouched())
        EXPECT_TRUE(c.call(h)) << c.name;
    bno055_set_mode(h, 12);  // setters just return
    bno055_enter_suspend_mode(h);
    EXPECT_FALSE(bno055_begin(h, 12));
    testing::internal::GetCapturedStderr();
    bno055_diagnostics_t diag{};
    // Diagnostics come through even though the bus is dead, which is why they are not in the list
    // of getters that fail with it.
    ASSERT_TRUE(bno055_get_diagnostics(h, &diag));
    // The counters are only required to be above zero, so the test does not depend on how often
    // the driver retries.
    EXPECT_GT(diag.read_failures, 0u);
    EXPECT_GT(diag.write_failures, 0u);
    bno055_destroy(h);
}

// Over the serial line: the page-1 writes of a configuration in low-power mode come 450 µs
// apart, so the chip takes every one of them.
TEST(CInterface, LowPowerModeIsEnteredAndKeepsTheChipsWriteGap) {
    CBench bench;
    ASSERT_TRUE(bno055_begin(bench.handle, 12));
    bno055_enter_low_power_mode(bench.handle);
    EXPECT_EQ(bench.chip.peek(0, reg::PWR_MODE), 0x01);
    // Zero-initialised, so any-motion is the one source switched on and INT_EN must read exactly
    // 0x40 afterwards.
    bno055_interrupt_config_t config{};
    config.any_motion.enabled = true;
    config.any_motion.threshold = 1.0f;
    config.any_motion.samples = 1;
    config.any_motion.axes.x = config.any_motion.axes.y = config.any_motion.axes.z = true;
    // Drops the traffic of begin and of the mode change, leaving the configuration's own
    // transactions for the loop below to judge.
    bench.chip.clearTransactions();
    EXPECT_TRUE(bno055_set_interrupt_config(bench.handle, &config));
    EXPECT_EQ(bench.chip.peek(1, 0x10), 0x40);  // INT_EN: any-motion
    for (const sim::Transaction& t : bench.chip.transactions())
        EXPECT_EQ(t.outcome, sim::Outcome::Ok) << "the chip refused a write";
    bno055_diagnostics_t diag{};
    // The driver's view is checked next to the chip's: no transaction was refused there, and no
    // write was counted as failed here.
    ASSERT_TRUE(bno055_get_diagnostics(bench.handle, &diag));
    EXPECT_EQ(diag.write_failures, 0u);
    bno055_enter_normal_mode(bench.handle);
    EXPECT_EQ(bench.chip.peek(0, reg::PWR_MODE), 0x00);
}

TEST(CInterface, GettersCopyTheDriversRecords) {
    CBench bench;
    // Probing works before begin. The ID comes back as a non-negative int, 0xA0 or 160, which
    // leaves -1 free to mean failure.
    EXPECT_EQ(bno055_probe(bench.handle), 0xA0);
    ASSERT_TRUE(bno055_begin(bench.handle, 12));
    EXPECT_EQ(bno055_get_mode(bench.handle), 12);
    // 0x100 | 8 is 264. Cut to eight bits it is 8, and the getter reports that value rather than
    // the one passed in.
    bno055_set_mode(bench.handle, 0x100 | 8);  // only the low byte reaches the chip
    EXPECT_EQ(bno055_get_mode(bench.handle), 8);
    bno055_set_mode(bench.handle, 12);

    // Lets virtual time pass so that the simulated chip has moved on to a later sample before the
    // records are read.
    bench.clock.advance(2s);
    bno055_raw_sensor_data_t raw;
    ASSERT_TRUE(bno055_get_raw_sensor_data(bench.handle, &raw));
    // The expected sample is looked up by the chip's current index after the read, so both must
    // fall within the same sample. Time that passed in between could select the next one.
    const sim::Sample s = sim::motionSample(bench.chip.currentSampleIndex());
    // Exact comparison works because the expectation repeats the scaling in float: a raw 981
    // becomes about 9.81 m/s², at 100 steps per m/s².
    EXPECT_EQ(raw.accel.z, s.acc[2] * 0.01f);
    EXPECT_EQ(raw.mag.x, s.mag[0] / 16.0f);
    int8_t temp = 0;
    ASSERT_TRUE(bno055_get_temperature(bench.handle, &temp));
    EXPECT_EQ(temp, 25);
    bno055_quaternion_t q;
    ASSERT_TRUE(bno055_get_quaternion(bench.handle, &q));
    // A quaternion component is scaled by 2 to the power 14, so a raw 16384 is 1.0 and a raw 8192
    // is 0.5.
    EXPECT_EQ(q.w, s.qua[0] / 16384.0f);
}

TEST(CInterface, IsFullyCalibratedOnlyWhenAllFourLevelsAreThree) {
    CBench bench;
    ASSERT_TRUE(bno055_begin(bench.handle, 12));
    struct Case {
        uint8_t calibStat;
        bool full;
    };
    // Each level takes two bits, from the top sys, gyro, accel and mag. Every case after the first
    // lowers one level to 1: 0x7F is 01 11 11 11 and lowers sys, 0xDF gyro, 0xF7 accel and 0xFD
    // mag.
    for (const Case c : {Case{0xFF, true}, Case{0x7F, false}, Case{0xDF, false}, Case{0xF7, false},
                         Case{0xFD, false}}) {
        bench.chip.setCalibrationStatus(c.calibStat);
        // The cast makes a failure print the byte as a number and not as a character.
        EXPECT_EQ(bno055_is_fully_calibrated(bench.handle), c.full) << int(c.calibStat);
    }
    bno055_calibration_status_t status;
    // 0xE4 is 11 10 01 00 in binary. The four levels all differ, so two swapped fields cannot go
    // unnoticed.
    bench.chip.setCalibrationStatus(0xE4);
    ASSERT_TRUE(bno055_get_calibration_status(bench.handle, &status));
    EXPECT_EQ(status.sys, 3);
    EXPECT_EQ(status.gyro, 2);
    EXPECT_EQ(status.accel, 1);
    EXPECT_EQ(status.mag, 0);
}

TEST(CInterface, CreateFunctionsStoreTheirDefaultsAndTouchNothing) {
    testing::internal::CaptureStderr();
    // A NULL path asks for the default device. Which one was stored is not visible here; it
    // appears in the error messages when begin fails to open it.
    bno055_t* i2c = bno055_create_i2c(0x28, nullptr);
    bno055_t* uart = bno055_create_uart(nullptr, 115200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no I/O, no message
    ASSERT_NE(i2c, nullptr);
    ASSERT_NE(uart, nullptr);

    sim::VirtualClock clock;
    sim::ScopedDriverClock installed(clock);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bno055_begin(i2c, 12));
    EXPECT_FALSE(bno055_begin(uart, 12));
    const std::string log = testing::internal::GetCapturedStderr();
    // Searched for rather than compared, because the captured text holds the output of both
    // handles and may contain further lines.
    EXPECT_NE(log.find("[ERROR] Failed to open I2C device: /dev/i2c-1\n"), std::string::npos);
    EXPECT_NE(log.find("[ERROR] Failed to open UART port: /dev/ttyUSB0\n"), std::string::npos);
    bno055_destroy(i2c);
    bno055_destroy(uart);

    // A baud rate of 0 is kept as given, and the line runs at 115200.
    CBench bench(0);
    ASSERT_TRUE(bno055_begin(bench.handle, 12));
    // Line settings belong to the terminal and not to a descriptor, so a second open of the port
    // sees the speed the driver set. O_NOCTTY keeps the port from becoming the test's controlling
    // terminal.
    const int fd = ::open(bench.pty.portPath().c_str(), O_RDONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tty{};
    ASSERT_EQ(::tcgetattr(fd, &tty), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetospeed(&tty), B115200);
}

TEST(CInterface, TheInterruptCallbackGetsEachRecordAndItsUserData) {
    sim::VirtualClock clock;
    sim::ScopedDriverClock installed(clock);
    sim::Chip chip(clock, quickBootChip());
    // A handle on a custom transport, which the C interface cannot create itself: its
    // interrupt reader then delivers every 10 ms without a GPIO line.
    bno055_t* h =
        reinterpret_cast<bno055_t*>(new BNO055(std::make_unique<sim::ChipTransport>(chip)));
    // Mode 7 is AMG, which delivers the raw sensors without fusion. The raw records checked here
    // need nothing more.
    ASSERT_TRUE(bno055_begin(h, 7));

    // A lambda that converts to a C function pointer cannot capture, so the callback reaches this
    // object through static storage. The same object is passed as user data to prove that the
    // pointer is handed through.
    static Seen seen;
    auto callback = [](const bno055_raw_sensor_data_t* data, void* userData) {
        if (userData != &seen) {
            ++seen.wrongUserData;
            return;
        }
        ++seen.calls;
        // At rest the z axis shows about 9.8 m/s², so 5 is far enough below to allow for the
        // simulated motion and still catch a record that is empty or wrongly scaled.
        if (std::fabs(data->accel.z) < 5.0f) seen.plausible = false;  // gravity along z
    };
    ASSERT_TRUE(bno055_start_interrupt_driven_reading(h, 4, callback, &seen));
    // A second start is refused while the first reader runs, even with identical arguments.
    EXPECT_FALSE(bno055_start_interrupt_driven_reading(h, 4, callback, &seen));
    // The result is ignored on purpose: if the five seconds run out, the check of the count below
    // reports how many calls did arrive.
    eventually([&] { return seen.calls >= 10; }, 5s);
    bno055_stop_interrupt_driven_reading(h);
    EXPECT_GE(seen.calls.load(), 10);
    EXPECT_EQ(seen.wrongUserData.load(), 0);
    EXPECT_TRUE(seen.plausible.load());
    bno055_destroy(h);
}

// The C stream pops the driver's samples: their burst's virtual time, the sequence, and the
// drops of a full queue in the next sample's missed count; it outlives its handle.
TEST(CInterface, StreamsPopTheDriversSamplesAndOutliveTheirHandle) {
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "all");
        SimBench bench(quickBootChip());
        // The opaque handle is a BNO055 behind a cast, so a driver built here can be used through
        // the C functions, and bno055_destroy takes over its ownership.
        bno055_t* h = reinterpret_cast<bno055_t*>(
            new BNO055(std::make_unique<sim::ChipTransport>(bench.chip)));
        ASSERT_TRUE(bno055_begin(h, 12));
        bench.clearHistory();
        // The queue holds just two samples and nobody pops yet, so at 100 Hz it overflows after
        // the second one and the drop counter starts to climb.
        bno055_stream_t* stream =
            raw ? bno055_open_raw_stream(h, 100.0, 2) : bno055_open_stream(h, 100.0, 2);
        ASSERT_NE(stream, nullptr);
        eventually([&] { return bno055_stream_dropped(stream) >= 5; });
        // The reader is stopped before the counter is read, because a running reader would go on
        // dropping samples and the exact expectations below would no longer fit. The samples
        // already queued stay.
        raw ? bno055_stop_raw_async_reading(h) : bno055_stop_async_reading(h);
        const uint64_t dropped = bno055_stream_dropped(stream);
        ASSERT_GE(dropped, 5u);

        // A NULL record is refused before anything is popped.
        EXPECT_EQ(
            raw ? bno055_raw_stream_pop(stream, nullptr, 0) : bno055_stream_pop(stream, nullptr, 0),
            -1);
        std::vector<int64_t> times;
        std::vector<uint64_t> sequences;
        std::vector<uint32_t> missed;
        // Each pop waits without a limit, and the loop ends because a stopped reader ends its
        // stream. Were the end not signalled, the third pop would hang.
        for (;;) {
            bno055_all_data_sample_t all = sentinel<bno055_all_data_sample_t>();
            bno055_raw_sample_t r = sentinel<bno055_raw_sample_t>();
            const int got =
                raw ? bno055_raw_stream_pop(stream, &r, -1) : bno055_stream_pop(stream, &all, -1);
            if (got != 1) {
                EXPECT_EQ(got, -1);  // ended, never a time-out
                EXPECT_TRUE(raw ? untouched(r) : untouched(all));
                break;
            }
            times.push_back(raw ? r.timestamp_ns : all.timestamp_ns);
            sequences.push_back(raw ? r.sequence : all.sequence);
            missed.push_back(raw ? r.missed : all.missed);
        }
        ASSERT_EQ(times.size(), 2u);
        // A full queue drops its oldest sample. With 5 dropped, numbers 0 to 4 are gone and 5 and
        // 6 remain; the first reports 5 missed and the second, which follows it directly, reports
        // 0.
        EXPECT_EQ(sequences, (std::vector<uint64_t>{dropped, dropped + 1}));
        EXPECT_EQ(missed, (std::vector<uint32_t>{uint32_t(dropped), 0u}));
        const auto log = bench.chip.transactions();
        // The length tells the reader's data burst from any other transaction in the chip's log.
        const size_t len = raw ? 18 : 45;
        for (int64_t t : times) {
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const sim::Transaction& x) {
                // The chip's log counts microseconds and the samples nanoseconds: a burst at
                // 2,000,000 µs must carry the timestamp 2,000,000,000. The match is exact, so the
                // stamp is the time of the burst and not of its delivery.
                return x.time.count() * 1000 == t && x.bytes.size() == len;
            })) << t;
        }
        // The other kind of pop refuses the stream and leaves its record alone.
        bno055_all_data_sample_t all = sentinel<bno055_all_data_sample_t>();
        bno055_raw_sample_t r = sentinel<bno055_raw_sample_t>();
        // A stream knows its kind. The pop for the other record type returns -1 instead of filling
        // a record with the wrong layout.
        EXPECT_EQ(raw ? bno055_stream_pop(stream, &all, 0) : bno055_raw_stream_pop(stream, &r, 0),
                  -1);
        EXPECT_TRUE(untouched(all) && untouched(r));

        // Polled with a time-out of 0 on a stream that is empty and ended. It has to be readable
        // at once, or a program waiting on the descriptor would never learn of the end.
        pollfd p{bno055_stream_fd(stream), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 1) << "an ended stream is readable";
        // The handle goes first and the stream after it: destroying the handle does not free the
        // stream, which the caller still has to close.
        bno055_destroy(h);
        bno055_stream_close(stream);
    }
}

// A batch fills the caller's records, oldest first, and returns as the pops do: how many, 0 on
// time-out, -1 once ended and empty or for what it refuses; records it did not fill stay as
// they were.
TEST(CInterface, StreamBatchesFillTheRecordsAndReturnAsThePopsDo) {
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "all");
        SimBench bench(quickBootChip());
        auto* imu = new BNO055(std::make_unique<sim::ChipTransport>(bench.chip));
        imu->setLogger(bench.logger());
        bno055_t* h = reinterpret_cast<bno055_t*>(imu);
        ASSERT_TRUE(bno055_begin(h, 12));
        bno055_stream_t* stream =
            raw ? bno055_open_raw_stream(h, 100.0, 4) : bno055_open_stream(h, 100.0, 4);
        ASSERT_NE(stream, nullptr);
        // A single drop is enough to prove that all four places of the queue are taken.
        ASSERT_TRUE(eventually([&] { return bno055_stream_dropped(stream) > 0; }));
        raw ? bno055_stop_raw_async_reading(h) : bno055_stop_async_reading(h);
        const uint64_t dropped = bno055_stream_dropped(stream);

        std::vector<bno055_all_data_sample_t> all(4, sentinel<bno055_all_data_sample_t>());
        std::vector<bno055_raw_sample_t> r(4, sentinel<bno055_raw_sample_t>());
        // Picks the batch call and its buffer by kind, so that one helper covers the valid call,
        // NULL records and the wrong kind. The time-out of -1 sets no limit either, so a call that
        // waited for more samples would be stuck for the hour.
        auto batch = [&](bool rawCall, bool toNull, size_t max) {
            // An hour of latency: only what is queued and the end may decide.
            return rawCall ? bno055_raw_stream_pop_batch(stream, toNull ? nullptr : r.data(), max,
                                                         -1, 3600000)
                           : bno055_stream_pop_batch(stream, toNull ? nullptr : all.data(), max, -1,
                                                     3600000);
        };
        EXPECT_EQ(batch(raw, true, 4), -1) << "NULL records";
        EXPECT_EQ(batch(!raw, false, 4), -1) << "the other kind";
        // With room for no record the answer is 0 straight away, in spite of the endless time-out
        // and with samples queued.
        EXPECT_EQ(batch(raw, false, 0), 0) << "no room";
        EXPECT_TRUE(untouched(all[0]) && untouched(r[0]));

        std::vector<uint64_t> sequences;
        std::vector<uint32_t> missed;
        std::vector<int64_t> times;
        // Copies the first n records' fields into the running lists. It must be called before the
        // next batch, which writes from the start of the same buffers again.
        auto note = [&](int n) {
            for (int i = 0; i < n; ++i) {
                sequences.push_back(raw ? r[i].sequence : all[i].sequence);
                missed.push_back(raw ? r[i].missed : all[i].missed);
                times.push_back(raw ? r[i].timestamp_ns : all[i].timestamp_ns);
            }
        };
        // Four samples are queued and three are asked for, so the batch is full at once and the
        // latency does not matter.
        ASSERT_EQ(batch(raw, false, 3), 3);
        note(3);
        EXPECT_TRUE(untouched(all[3]) && untouched(r[3]));
        // One sample is left for three places. The stream has ended and no more can come, so the
        // call returns 1 now and does not wait for the other two.
        ASSERT_EQ(batch(raw, false, 3), 1);
        note(1);
        EXPECT_EQ(sequences,
                  (std::vector<uint64_t>{dropped, dropped + 1, dropped + 2, dropped + 3}));
        // The whole loss is reported by the first surviving sample; the other three follow each
        // other without a gap.
        EXPECT_EQ(missed, (std::vector<uint32_t>{uint32_t(dropped), 0u, 0u, 0u}));
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_EQ(times[i] - times[i - 1], 10'000'000) << i;
        // The earlier batches overwrote the first records, so the pattern is put back before the
        // last call is checked for leaving them alone.
        std::fill(all.begin(), all.end(), sentinel<bno055_all_data_sample_t>());
        std::fill(r.begin(), r.end(), sentinel<bno055_raw_sample_t>());
        EXPECT_EQ(batch(raw, false, 4), -1) << "ended and empty";
        EXPECT_TRUE(untouched(all[0]) && untouched(r[0]));
        bno055_stream_close(stream);
        bno055_destroy(h);
    }
}

// While the stream lives, the time-out bounds the latency wait: the call returns 0.
TEST(CInterface, StreamBatchesReturnZeroWhenTheTimeOutPasses) {
    // Real time: readers at 0.001 Hz deliver once at the start, then not for a quarter of an hour.
    sim::SystemClock clock;
    // A chip on the system clock, since this test is about time-outs that pass in reality.
    sim::Chip chip(clock);
    auto* imu = new BNO055(std::make_unique<sim::ChipTransport>(chip));
    imu->setLogger([](LogLevel, std::string_view) {});
    bno055_t* h = reinterpret_cast<bno055_t*>(imu);
    ASSERT_TRUE(bno055_begin(h, 12));
    bno055_stream_t* all = bno055_open_stream(h, 0.001, 8);
    bno055_stream_t* raw = bno055_open_raw_stream(h, 0.001, 8);
    // Both streams are open on one handle at the same time: the all-data reader and the raw reader
    // are separate.
    ASSERT_TRUE(all && raw);
    bno055_all_data_sample_t a[2] = {sentinel<bno055_all_data_sample_t>(),
                                     sentinel<bno055_all_data_sample_t>()};
    bno055_raw_sample_t r[2] = {sentinel<bno055_raw_sample_t>(), sentinel<bno055_raw_sample_t>()};
    // Turns a batch that waits out its latency into a failure after a minute instead of a test run
    // that hangs for an hour.
    withinTime(60s, "batches with an hour of latency", [&] {
        // A latency of 0 returns the first sample as soon as it is there, although two fit. The
        // time-out of ten seconds covers the wait for that sample to arrive.
        EXPECT_EQ(bno055_stream_pop_batch(all, a, 2, 10000, 0), 1);
        EXPECT_EQ(bno055_raw_stream_pop_batch(raw, r, 2, 10000, 0), 1);
        EXPECT_TRUE(untouched(a[1]) && untouched(r[1]));
        // The queue is now empty and the next sample is about 1000 seconds away. A time-out of 0
        // only looks, one of 20 ms waits briefly, and both end in 0 because the stream is still
        // alive.
        for (int timeout : {0, 20}) {
            EXPECT_EQ(bno055_stream_pop_batch(all, &a[1], 1, timeout, 3600000), 0) << timeout;
            EXPECT_EQ(bno055_raw_stream_pop_batch(raw, &r[1], 1, timeout, 3600000), 0) << timeout;
        }
    });
    EXPECT_TRUE(untouched(a[1]) && untouched(r[1]));
    bno055_stream_close(all);
    bno055_stream_close(raw);
    bno055_destroy(h);
}

TEST(CInterface, AStreamCapacityAboveTheMaximumIsLoggedAndStartsNothing) {
    CBench bench;
    ASSERT_TRUE(bno055_begin(bench.handle, 12));
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "all");
        testing::internal::CaptureStderr();
        // One more than 2 to the power 20, or 1048577, the smallest capacity that is refused and
        // the number quoted in the expected message.
        const size_t capacity = BNO055_MAX_STREAM_CAPACITY + 1;
        EXPECT_EQ(raw ? bno055_open_raw_stream(bench.handle, 100.0, capacity)
                      : bno055_open_stream(bench.handle, 100.0, capacity),
                  nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[orvane::BNO055] [ERROR] stream capacity 1048577 is above the maximum of "
                  "1048576 samples\n");
        // A stream of the same kind can be opened right afterwards. Had the refused call left its
        // reader running, this one would be refused too.
        bno055_stream_t* stream = raw ? bno055_open_raw_stream(bench.handle, 100.0, 4)
                                      : bno055_open_stream(bench.handle, 100.0, 4);
        EXPECT_NE(stream, nullptr) << "the reader was left alone";
        bno055_stream_close(stream);
    }
}

TEST(CInterface, TimestampedCallbacksGetEachSampleAndTheirUserData) {
    SimBench bench(quickBootChip());
    bno055_t* h =
        reinterpret_cast<bno055_t*>(new BNO055(std::make_unique<sim::ChipTransport>(bench.chip)));
    ASSERT_TRUE(bno055_begin(h, 12));
    // The mutex guards the samples and the counter, which the callback fills on the reader's
    // thread while the test thread looks at them.
    struct Log {
        std::mutex mutex;
        std::vector<bno055_raw_sample_t> samples;
        int wrongUserData = 0;
    };
    static Log log;
    auto callback = [](const bno055_raw_sample_t* s, void* userData) {
        std::lock_guard<std::mutex> lock(log.mutex);
        if (userData != &log) ++log.wrongUserData;
        // The record is copied, so it can be examined after the callback has returned.
        log.samples.push_back(*s);
    };
    ASSERT_TRUE(bno055_start_raw_async_reading_timestamped(h, 100.0, callback, &log));
    EXPECT_FALSE(bno055_start_raw_async_reading_timestamped(h, 100.0, callback, &log));
    // A raw stream is fed by the same reader as the raw callback, so it cannot be opened while
    // that one runs.
    EXPECT_EQ(bno055_open_raw_stream(h, 100.0, 4), nullptr) << "the same reader";
    eventually([&] {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.samples.size() >= 5;
    });
    // Stop before taking the lock. It waits for the reader to end, and a callback in progress
    // needs this mutex to finish, so the other order could deadlock.
    bno055_stop_raw_async_reading(h);
    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_GE(log.samples.size(), 5u);
    EXPECT_EQ(log.wrongUserData, 0);
    for (size_t i = 0; i < log.samples.size(); ++i) {
        // Numbering starts at 0 for a fresh reader and has no gaps, hence nothing is missed
        // either.
        EXPECT_EQ(log.samples[i].sequence, i);
        EXPECT_EQ(log.samples[i].missed, 0u);
        if (i > 0) {
            // 100 Hz is a period of 10 ms, or 10,000,000 ns. Virtual time makes the distance
            // exact, with no allowance for jitter.
            EXPECT_EQ(log.samples[i].timestamp_ns - log.samples[i - 1].timestamp_ns, 10'000'000);
        }
        EXPECT_GT(std::fabs(log.samples[i].data.accel.z), 5.0f);  // gravity along z
    }
    bno055_destroy(h);
}

TEST(CInterface, InterruptSettingsAreTheDriversAndARefusalIsLoggedNotThrown) {
    CBench bench;
    ASSERT_TRUE(bno055_begin(bench.handle, 12));
    bno055_interrupt_config_t config{};  // all zero: every source off, nearest settings
    config.high_g.enabled = true;
    config.high_g.threshold = 9.80665f;  // 1 g: 64 steps of 15.63 mg at 4 g
    config.high_g.duration = 100.0f;
    config.high_g.axes = {false, false, true};
    // Driving the pin is set without enabling the source. The two flags are independent and end in
    // different registers, INT_MSK and INT_EN, which the checks below tell apart.
    config.gyro_high_rate.drives_pin = true;
    config.gyro_high_rate.threshold = 10.0f;
    config.gyro_high_rate.hysteresis = 2.2f;
    config.gyro_high_rate.duration = 65.0f;
    config.gyro_high_rate.filtered = true;
    ASSERT_TRUE(bno055_set_interrupt_config(bench.handle, &config));
    EXPECT_EQ(bench.chip.peek(1, reg::ACC_HG_THRES), 64);
    // The duration runs in steps of 2 ms starting at 2 ms: 100 / 2 - 1 is 49, and the read-back
    // (49 + 1) * 2 gives exactly 100 again.
    EXPECT_EQ(bench.chip.peek(1, reg::ACC_HG_DURATION), 49);
    // The shift binds tighter than the or, so this is 8 | 32, or 0x28: threshold step 8 in the low
    // bits and hysteresis step 1 from bit 5 upwards.
    EXPECT_EQ(bench.chip.peek(1, reg::GYR_HR_Y_SET), 8 | 1 << 5);
    EXPECT_EQ(bench.chip.peek(1, reg::GYR_INT_SETTING), 0x40);  // gyro any-motion unfiltered
    EXPECT_EQ(bench.chip.peek(1, reg::INT_EN), 0x20);
    EXPECT_EQ(bench.chip.peek(1, reg::INT_MSK), 0x08);

    // Filled with the pattern first, so a field the getter forgot to write does not pass as a zero
    // that happens to be right.
    bno055_interrupt_config_t back = sentinel<bno055_interrupt_config_t>();
    ASSERT_TRUE(bno055_get_interrupt_config(bench.handle, &back));
    EXPECT_TRUE(back.high_g.enabled && !back.high_g.drives_pin);
    EXPECT_FLOAT_EQ(back.high_g.threshold, 64 * 8 / 512.0 * 9.80665);
    EXPECT_EQ(back.high_g.duration, 100.0f);
    EXPECT_TRUE(!back.high_g.axes.x && !back.high_g.axes.y && back.high_g.axes.z);
    EXPECT_TRUE(back.gyro_high_rate.drives_pin && back.gyro_high_rate.filtered);
    // The getter returns the step the chip holds and not the number requested: 2.2 rad/s is about
    // 126.05 degrees per second, and the nearest step is 124.76, or about 2.177 rad/s.
    EXPECT_FLOAT_EQ(back.gyro_high_rate.hysteresis, 124.76 * M_PI / 180);
    // The configuration asked for 0 samples, and the nearest count the chip offers is 4.
    EXPECT_EQ(back.gyro_any_motion.samples, 4);
    EXPECT_FALSE(back.gyro_any_motion.filtered);

    // The register's largest value, 255, stands for 512 ms. 600 ms would need 299, which does not
    // fit in a byte, so the setting is refused and not clamped.
    config.high_g.duration = 600.0f;
    bench.clearHistory();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bno055_set_interrupt_config(bench.handle, &config));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[orvane::BNO055] [ERROR] highG.duration: 600 ms is outside 2 to 512 ms\n");
    // The refusal comes before any traffic, so no part of the configuration is applied and the
    // duration register keeps its 49.
    EXPECT_THAT(bench.chip.transactions(), testing::IsEmpty());
    EXPECT_EQ(bench.chip.peek(1, reg::ACC_HG_DURATION), 49);

    bench.chip.poke(0, reg::INT_STA, 0x88);
    EXPECT_EQ(bno055_read_interrupt_status(bench.handle), 0x88);
    EXPECT_TRUE(bno055_reset_interrupt(bench.handle));
    EXPECT_STREQ(bno055_motion_source_name(BNO055_GYRO_HIGH_RATE), "gyro_high_rate");
    // A number that is not exactly one known source still gets a printable name. bno055_mode_name
    // differs here: it returns NULL for an unknown code.
    EXPECT_STREQ(bno055_motion_source_name(0x03), "unknown");
    EXPECT_STREQ(bno055_motion_source_name(-1), "unknown");
}

TEST(CInterface, TheMotionCallbackGetsEachEventAndItsUserData) {
    sim::VirtualClock clock;
    sim::ScopedDriverClock installed(clock);
    sim::Chip chip(clock, quickBootChip());
    bno055_t* h =
        reinterpret_cast<bno055_t*>(new BNO055(std::make_unique<sim::ChipTransport>(chip)));
    ASSERT_TRUE(bno055_begin(h, 12));
    // The status is set before the reader starts, so its first look already finds an event.
    chip.poke(0, reg::INT_STA, 0x40);

    struct Events {
        std::mutex mutex;
        std::vector<bno055_motion_event_t> got;
        int wrongUserData = 0;
        sim::Chip* chip = nullptr;
    };
    static Events events;
    // The callback cannot capture the chip, so its address is left here, before the reader starts
    // and the first callback can need it.
    events.chip = &chip;
    auto callback = [](const bno055_motion_event_t* event, void* userData) {
        std::lock_guard<std::mutex> lock(events.mutex);
        if (userData != &events) ++events.wrongUserData;
        events.got.push_back(*event);
        events.chip->poke(0, reg::INT_STA, 0x40);  // fires again before the next look
    };
    ASSERT_TRUE(bno055_start_motion_event_polling(h, 100.0, callback, &events));
    // Polling and the interrupt line share one motion reader, so the second start is refused
    // although it is a different function.
    EXPECT_FALSE(bno055_start_motion_event_reading(h, 4, callback, &events));
    eventually(
        [&] {
            std::lock_guard<std::mutex> lock(events.mutex);
            return events.got.size() >= 4;
        },
        5s);
    // The reader is stopped without holding the mutex, since its callback may be waiting for it.
    // After this the list no longer grows.
    bno055_stop_motion_event_reading(h);
    bno055_destroy(h);
    std::lock_guard<std::mutex> lock(events.mutex);
    ASSERT_GE(events.got.size(), 4u);
    EXPECT_EQ(events.wrongUserData, 0);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events.got[i].sources, BNO055_ANY_MOTION);
        if (i > 0) {
            // Looks at 100 Hz are 10 ms apart in virtual time, and every one of them finds the
            // event that the previous callback set again.
            EXPECT_EQ(events.got[i].timestamp_ns - events.got[i - 1].timestamp_ns, 10'000'000);
        }
    }
}

TEST(CInterface, AHandleMayBeDestroyedWhileItsCallbackUsesIt) {
    // user_data is the handle itself: the callback in flight completes against it.
    static std::atomic<int> calls{0};
    auto callback = [](const bno055_raw_sensor_data_t*, void* userData) {
        bno055_diagnostics_t d;
        bno055_get_diagnostics(static_cast<bno055_t*>(userData), &d);
        ++calls;
        // Gives the main thread a chance to begin destroying the handle between the two uses of
        // it. Twenty rounds make it likelier that the overlap really occurs.
        std::this_thread::yield();
        bno055_get_diagnostics(static_cast<bno055_t*>(userData), &d);
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        sim::VirtualClock clock;
        sim::ScopedDriverClock installed(clock);
        sim::Chip chip(clock, quickBootChip());
        bno055_t* h =
            reinterpret_cast<bno055_t*>(new BNO055(std::make_unique<sim::ChipTransport>(chip)));
        reinterpret_cast<BNO055*>(h)->setLogger([](LogLevel, std::string_view) {});
        ASSERT_TRUE(bno055_begin(h, 12));
        // The counter is static and keeps the previous round's value, so it is cleared before the
        // new reader can raise it.
        calls = 0;
        ASSERT_TRUE(bno055_start_interrupt_driven_reading(h, 4, callback, h));
        eventually([&] { return calls >= 3; }, 5s);
        EXPECT_GE(calls.load(), 3);
        // Destroyed without a stop beforehand: the call itself has to end the reader and wait for
        // a running callback, whose second use of the handle would otherwise reach freed memory.
        bno055_destroy(h);
    }
}

TEST(CInterface, ConvertsQuaternionsToDegrees) {
    // NULL gives a vector of zeros, as there is no other way to report failure in the returned
    // value.
    const bno055_vector3_t none = bno055_to_euler_degrees(nullptr);
    EXPECT_EQ(none.x, 0.0f);
    EXPECT_EQ(none.y, 0.0f);
    EXPECT_EQ(none.z, 0.0f);
    const float c = std::cos(static_cast<float>(M_PI / 4));
    // A rotation by θ about z has w = cos(θ/2) and z = sin(θ/2). With w = 0.7071 and z = -0.7071
    // that is -90 degrees, which is reported as 270 and not as a negative angle.
    const bno055_quaternion_t yaw90{c, 0.0f, 0.0f, -c};
    const bno055_vector3_t e = bno055_to_euler_degrees(&yaw90);
    EXPECT_NEAR(e.z, 270.0f, 1e-3);
    EXPECT_NEAR(e.x, 0.0f, 1e-5);
}

TEST(CInterface, NamesEachOperationModeAndNothingElse) {
    // 0x10C has the low byte 12, yet it must not be named NDOF: the whole int counts here, whereas
    // bno055_set_mode uses the low byte alone.
    const std::pair<int, const char*> cases[] = {
        {0, "Config"}, {7, "AMG"},      {11, "NDOF_FMC_Off"}, {12, "NDOF"},
        {13, nullptr}, {0xFF, nullptr}, {-1, nullptr},        {0x10C, nullptr},
    };
    for (const auto& [code, name] : cases) {
        SCOPED_TRACE(code);
        const char* got = bno055_mode_name(code);
        if (name) {
            EXPECT_STREQ(got, name);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
}

// Each C reader started once and then stopped by several threads together, and started and
// stopped by several threads in turn: every call returns, every stop returns only once the
// reader has ended, and every start that was granted ran one thread that ended.
TEST(CInterface, ReadersMayBeStartedAndStoppedFromSeveralThreads) {
    // One reader with its start and stop functions. The text is the message logged when its thread
    // ends, and counting it is how the test knows how many threads have finished.
    struct Kind {
        const char* name;
        std::function<bool(bno055_t*)> start;
        void (*stop)(bno055_t*);
        std::string ended;
    };
    const Kind kinds[] = {
        {"async",
         [](bno055_t* h) {
             return bno055_start_async_reading_timestamped(
                 h, 200, [](const bno055_all_data_sample_t*, void*) {}, nullptr);
         },
         bno055_stop_async_reading, "Background async reading thread stopped."},
        {"raw",
         [](bno055_t* h) {
             return bno055_start_raw_async_reading_timestamped(
                 h, 0, [](const bno055_raw_sample_t*, void*) {}, nullptr);
         },
         bno055_stop_raw_async_reading, "Background raw async reading thread stopped."},
        {"interrupt-driven",
         [](bno055_t* h) {
             return bno055_start_interrupt_driven_reading(
                 h, 4, [](const bno055_raw_sensor_data_t*, void*) {}, nullptr);
         },
         bno055_stop_interrupt_driven_reading, "Mock hardware interrupt thread stopped."},
        {"motion events",
         [](bno055_t* h) {
             return bno055_start_motion_event_polling(
                 h, 200, [](const bno055_motion_event_t*, void*) {}, nullptr);
         },
         bno055_stop_motion_event_reading, "Background motion event thread stopped."},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        SimBench bench(quickBootChip());
        auto* imu = new BNO055(std::make_unique<sim::ChipTransport>(bench.chip));
        // The bench's logger collects the messages that are counted below; without it no ended
        // thread would be seen.
        imu->setLogger(bench.logger());
        bno055_t* h = reinterpret_cast<bno055_t*>(imu);
        ASSERT_TRUE(bno055_begin(h, 12));
        // Locked because reader threads may add messages while the test's threads are counting
        // them.
        auto ended = [&] {
            std::lock_guard<std::mutex> lock(bench.messagesMutex);
            return static_cast<int>(
                std::count_if(bench.messages.begin(), bench.messages.end(),
                              [&](const Message& m) { return m.text == kind.ended; }));
        };
        constexpr int kThreads = 4;
        // Releases the threads of one round at once.
        auto together = [&](auto work) {
            // A countdown from 4 works as the starting gate: each thread takes one off and spins
            // until it reaches 0, so none begins its work before the last has been created.
            std::atomic<int> waiting{kThreads};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                // The index is captured by value because the loop goes on changing it. The rest is
                // captured by reference, which holds because all threads are joined before this
                // function returns.
                threads.emplace_back([&, i] {
                    --waiting;
                    while (waiting > 0)
                        std::this_thread::yield();
                    work(i);
                });
            }
            for (std::thread& t : threads)
                t.join();
        };
        std::atomic<int> started{0};
        // A deadlock between starting and stopping shows as a failure after a minute and not as an
        // endless run.
        withinTime(60s, kind.name, [&] {
            for (int round = 0; round < 10; ++round) {
                ASSERT_TRUE(kind.start(h));
                ++started;
                std::atomic<int> endedFirst{0};
                together([&](int) {
                    kind.stop(h);
                    // Each thread counts the ended readers right after its own stop returns. A
                    // stop that came back early because another thread was already stopping would
                    // find one too few, and the sum would stay below 4.
                    endedFirst += ended() == started;
                });
                EXPECT_EQ(endedFirst, kThreads) << "round " << round;
            }
            together([&](int i) {
                for (int n = 0; n < 100; ++n) {
                    // Starts are skipped on every third turn and stops by another pattern, so the
                    // threads fall out of step. The && calls start only on the chosen turns, and
                    // only a granted start is counted.
                    if ((n + i) % 3 != 2 && kind.start(h)) ++started;
                    // Thread 0 skips its stop at n = 3, 7 and so on, and thread 2 at n = 1, 5 and
                    // so on. Threads 1 and 3 stop on every turn, as 2n and 4n never leave a
                    // remainder of 3.
                    if ((n * (i + 1)) % 4 != 3) kind.stop(h);
                }
            });
            // The last successful start may have no stop after it, so one more call ends a reader
            // that is still running before the totals are compared.
            kind.stop(h);
        });
        // Equality rules out both a granted start whose thread did not end and a thread that was
        // started or reported twice.
        EXPECT_EQ(ended(), started.load());
        bno055_destroy(h);
    }
}
