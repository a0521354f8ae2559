// The C interface: argument checks, one driver call, and C results. Every entry point is an
// exception barrier: nothing thrown below (allocation failure included) reaches C.
#include <orvane/bno055_c.h>
#include <orvane/bno055.hpp>

#include "impl.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

using orvane::BNO055;

// The C records are the C++ records, byte for byte.
template <class C, class Cpp>
constexpr bool sameLayout() {
    // Equal size, alignment and standard layout do not show that the fields sit in the same
    // places: two records with their fields in a different order would pass. The offsetof checks
    // below cover that, one named field at a time.
    return sizeof(C) == sizeof(Cpp) && alignof(C) == alignof(Cpp) && std::is_standard_layout_v<C> &&
           std::is_standard_layout_v<Cpp>;
}
// Each constant is spelled once for C and once for C++; a change on one side alone stops the build
// here.
static_assert(BNO055_DEFAULT_I2C_ADDRESS == orvane::kDefaultI2cAddress);
static_assert(BNO055_ALTERNATE_I2C_ADDRESS == orvane::kAlternateI2cAddress);
// The functions below move whole records with memcpy and never convert field by field, so they
// depend on these checks. A field added to one side that changes the size fails to compile instead
// of shifting data at run time.
static_assert(sameLayout<bno055_vector3_t, orvane::Vector3>());
static_assert(sameLayout<bno055_quaternion_t, orvane::Quaternion>());
static_assert(sameLayout<bno055_calibration_status_t, orvane::CalibrationStatus>());
static_assert(sameLayout<bno055_diagnostics_t, orvane::Diagnostics>());
static_assert(sameLayout<bno055_raw_sensor_data_t, BNO055::RawSensorData>());
// An offset check pins just the field it names. When a record gains a field in the middle, give it
// a line of its own here.
static_assert(offsetof(bno055_vector3_t, z) == offsetof(orvane::Vector3, z));
static_assert(offsetof(bno055_quaternion_t, w) == offsetof(orvane::Quaternion, w));
static_assert(offsetof(bno055_quaternion_t, z) == offsetof(orvane::Quaternion, z));
static_assert(offsetof(bno055_calibration_status_t, sys) ==
              offsetof(orvane::CalibrationStatus, sys));
static_assert(offsetof(bno055_calibration_status_t, mag) ==
              offsetof(orvane::CalibrationStatus, mag));
static_assert(offsetof(bno055_diagnostics_t, read_failures) ==
              offsetof(orvane::Diagnostics, read_failures));
static_assert(offsetof(bno055_diagnostics_t, reconnect_attempts) ==
              offsetof(orvane::Diagnostics, reconnect_attempts));
static_assert(offsetof(bno055_diagnostics_t, inconsistent_frames) ==
              offsetof(orvane::Diagnostics, inconsistent_frames));
static_assert(offsetof(bno055_diagnostics_t, overruns_retried) ==
              offsetof(orvane::Diagnostics, overruns_retried));
static_assert(offsetof(bno055_diagnostics_t, configurations_restored) ==
              offsetof(orvane::Diagnostics, configurations_restored));
static_assert(offsetof(bno055_raw_sensor_data_t, mag) == offsetof(BNO055::RawSensorData, mag));
static_assert(offsetof(bno055_raw_sensor_data_t, gyro) == offsetof(BNO055::RawSensorData, gyro));
static_assert(sameLayout<bno055_axis_selection_t, orvane::AxisSelection>());
static_assert(sameLayout<bno055_any_motion_config_t, orvane::AnyMotionConfig>());
static_assert(offsetof(bno055_any_motion_config_t, threshold) ==
              offsetof(orvane::AnyMotionConfig, threshold));
static_assert(offsetof(bno055_any_motion_config_t, axes) ==
              offsetof(orvane::AnyMotionConfig, axes));
static_assert(sameLayout<bno055_no_motion_config_t, orvane::NoMotionConfig>());
static_assert(offsetof(bno055_no_motion_config_t, slow_motion) ==
              offsetof(orvane::NoMotionConfig, slowMotion));
static_assert(offsetof(bno055_no_motion_config_t, samples) ==
              offsetof(orvane::NoMotionConfig, samples));
static_assert(sameLayout<bno055_high_g_config_t, orvane::HighGConfig>());
static_assert(offsetof(bno055_high_g_config_t, duration) ==
              offsetof(orvane::HighGConfig, duration));
static_assert(sameLayout<bno055_gyro_any_motion_config_t, orvane::GyroAnyMotionConfig>());
static_assert(offsetof(bno055_gyro_any_motion_config_t, awake_samples) ==
              offsetof(orvane::GyroAnyMotionConfig, awakeSamples));
static_assert(offsetof(bno055_gyro_any_motion_config_t, filtered) ==
              offsetof(orvane::GyroAnyMotionConfig, filtered));
static_assert(sameLayout<bno055_gyro_high_rate_config_t, orvane::GyroHighRateConfig>());
static_assert(offsetof(bno055_gyro_high_rate_config_t, hysteresis) ==
              offsetof(orvane::GyroHighRateConfig, hysteresis));
static_assert(offsetof(bno055_gyro_high_rate_config_t, filtered) ==
              offsetof(orvane::GyroHighRateConfig, filtered));
static_assert(sameLayout<bno055_interrupt_config_t, orvane::InterruptConfig>());
static_assert(offsetof(bno055_interrupt_config_t, no_motion) ==
              offsetof(orvane::InterruptConfig, noMotion));
static_assert(offsetof(bno055_interrupt_config_t, high_g) ==
              offsetof(orvane::InterruptConfig, highG));
static_assert(offsetof(bno055_interrupt_config_t, gyro_any_motion) ==
              offsetof(orvane::InterruptConfig, gyroAnyMotion));
static_assert(offsetof(bno055_interrupt_config_t, gyro_high_rate) ==
              offsetof(orvane::InterruptConfig, gyroHighRate));
static_assert(sameLayout<bno055_motion_event_t, orvane::MotionEvent>());
static_assert(offsetof(bno055_motion_event_t, timestamp_ns) ==
              offsetof(orvane::MotionEvent, timestamp_ns));

static_assert(sameLayout<bno055_all_data_t, BNO055::AllData>());
static_assert(offsetof(bno055_all_data_t, quat) == offsetof(BNO055::AllData, quat));
static_assert(offsetof(bno055_all_data_t, temp) == offsetof(BNO055::AllData, temp));
static_assert(sameLayout<bno055_all_data_sample_t, orvane::AllDataSample>());
static_assert(sameLayout<bno055_raw_sample_t, orvane::RawSample>());
static_assert(offsetof(bno055_all_data_sample_t, timestamp_ns) ==
              offsetof(orvane::AllDataSample, timestamp_ns));
static_assert(offsetof(bno055_all_data_sample_t, missed) ==
              offsetof(orvane::AllDataSample, missed));
static_assert(offsetof(bno055_raw_sample_t, sequence) == offsetof(orvane::RawSample, sequence));
static_assert(offsetof(bno055_raw_sample_t, missed) == offsetof(orvane::RawSample, missed));
static_assert(sameLayout<bno055_reader_options_t, orvane::ReaderOptions>());
static_assert(offsetof(bno055_reader_options_t, timer_slack_ns) ==
              offsetof(orvane::ReaderOptions, timerSlack_ns));

// This limit also matters to popBatchInto(), which narrows its count to int on the strength of it.
static_assert(BNO055_MAX_STREAM_CAPACITY == orvane::kMaxStreamCapacity);

// A C stream: one of the two kinds of C++ stream.
struct bno055_stream_t {
    // Exactly one of the two is set in a stream a caller holds: openStream() fills one member and
    // frees the object if that member stays null. bno055_stream_fd() and bno055_stream_dropped()
    // rely on it when they take `raw` because `all` is null.
    std::unique_ptr<orvane::Stream<orvane::AllDataSample>> all;
    std::unique_ptr<orvane::Stream<orvane::RawSample>> raw;
};

namespace {

// The handle is the BNO055 pointer under another type, cast the other way by the two create
// functions. Nothing reads through it as a bno055_t. Null stays null, so callers that dereference
// the result test the handle first.
BNO055* device(bno055_t* handle) {
    return reinterpret_cast<BNO055*>(handle);
}

// Keeps the low byte of the int. 12 stays 12, which is NDOF in the driver's table of names, and
// 268 (256 + 12) arrives as 12 too, so keeping a mode in range is up to the C caller.
orvane::OpMode opMode(int mode) {
    return static_cast<orvane::OpMode>(static_cast<uint8_t>(mode));
}

// Runs `call`, turning any exception into `failure`.
template <class T, class Call>
T guarded(T failure, Call call) noexcept {
    // T comes from `failure`, so the result of the call is converted to that type. For a pointer T
    // has to be named, as in guarded<bno055_t*>(nullptr, ...), because nullptr alone would deduce
    // std::nullptr_t.
    try {
        return call();
    } catch (...) {
        // The exception's text is lost at this point. A message meant for the user has to be
        // logged before the exception gets here, as openStream() does.
        return failure;
    }
}

// Chosen by its single argument, for calls without a result: a C caller is not told that something
// was thrown.
template <class Call>
void guarded(Call call) noexcept {
    try {
        call();
    } catch (...) {
    }
}

// A getter: true and *out written only when the driver returned a value.
template <class Out, class Read>
bool get(bno055_t* handle, Out* out, Read read) noexcept {
    // Both pointers are tested before the driver is called, so a bad argument causes no bus
    // traffic.
    if (!handle || !out) return false;
    return guarded(false, [&] {
        // `read` has to return an optional. Driver calls that return a plain value are wrapped in
        // one by their lambdas, as for the calibration status.
        const auto value = read(*device(handle));
        if (!value) return false;
        // Catches a getter paired with a record of another size at compile time. The bytes are
        // copied, not reached through a cast pointer, since the two types are unrelated to the
        // compiler and such an access would break the aliasing rules.
        static_assert(sizeof(*out) == sizeof(*value));
        std::memcpy(out, &*value, sizeof *out);
        return true;
    });
}

}  // namespace

namespace {

// A C callback for a timestamped reader; the sample is copied as the C record.
template <class CSample, class Sample>
std::function<void(const Sample&)> sampleCallback(void (*callback)(const CSample*, void*),
                                                  void* user_data) {
    // `user_data` is held as a bare pointer and never freed here. It must stay valid until the
    // reader has stopped, and what it points to is used on the reader's thread.
    return [callback, user_data](const Sample& sample) {
        // The record lives on the stack for this one call. A callback that wants to keep the
        // sample must copy it, not store the pointer.
        CSample copy;
        std::memcpy(&copy, &sample, sizeof copy);
        callback(&copy, user_data);
    };
}

// A C time-out: negative waits without limit.
std::chrono::nanoseconds timeoutOf(int ms) {
    // -1 and -500 both become -1 ns, the driver's mark for no limit; 250 becomes 250,000,000 ns
    // and 0 stays 0.
    return ms < 0 ? std::chrono::nanoseconds(-1) : std::chrono::milliseconds(ms);
}

// 1 with *out written, 0 on time-out, -1 when ended (or no such stream).
template <class CSample, class Sample>
int popInto(orvane::Stream<Sample>* stream, CSample* out, int timeout_ms) {
    // `stream` is also null when the caller passes a stream of the other kind, since that member
    // was never filled; the answer is then -1, as for an ended stream.
    if (!stream || !out) return -1;
    const std::optional<Sample> sample = stream->pop(timeoutOf(timeout_ms));
    // A sample counts even if the stream has ended in the meantime, so the end is reported only
    // once pop() comes back empty.
    if (sample) {
        std::memcpy(out, &*sample, sizeof *out);
        return 1;
    }
    // Asked after the wait, not before it: a stream that ends while pop() is waiting is then
    // reported as ended and not as a time-out.
    return stream->ended() ? -1 : 0;
}

// How many records written to out[0..max), 0 on time-out (or for no room), -1 when ended (or
// no such stream). A batch never exceeds the stream's capacity, so its count fits an int.
template <class CSample, class Sample>
int popBatchInto(orvane::Stream<Sample>* stream, CSample* out, size_t max, int timeout_ms,
                 int max_latency_ms) {
    // This test comes before the one for `max`, so a null stream gives -1 even with no room, while
    // an ended stream asked for no records gives 0.
    if (!stream || !out) return -1;
    if (max == 0) return 0;
    // Collected as C++ records first and copied out in one go below. If the vector cannot grow,
    // the exception passes through here and the entry point returns -1.
    std::vector<Sample> batch;
    // The two times treat negative values differently: a negative time-out waits without limit, a
    // negative latency is raised to 0. With -1 for both, the call gets -1 ns and 0 ms.
    stream->popBatch(batch, max, timeoutOf(timeout_ms),
                     std::chrono::milliseconds(std::max(max_latency_ms, 0)));
    if (batch.empty()) return stream->ended() ? -1 : 0;
    // With equal sizes both arrays have the same stride, so a batch of 3 lands in out[0], out[1]
    // and out[2]. `out` needs room for `max` records, the most that is asked of popBatch().
    static_assert(sizeof(CSample) == sizeof(Sample));
    std::memcpy(out, batch.data(), batch.size() * sizeof(Sample));
    return static_cast<int>(batch.size());
}

// Opens one kind of stream into `member`; a refused argument is logged on the handle.
template <class Sample>
bno055_stream_t* openStream(bno055_t* handle,
                            std::unique_ptr<orvane::Stream<Sample>> bno055_stream_t::*member,
                            std::unique_ptr<orvane::Stream<Sample>> (BNO055::*open)(double, size_t),
                            double rate_hz, size_t capacity) {
    if (!handle) return nullptr;
    // The return type is written out because the lambda returns both nullptr and a stream pointer.
    return guarded<bno055_stream_t*>(nullptr, [&]() -> bno055_stream_t* {
        // Owned here until the last line, so a throw, a refusal or a null result from the driver
        // frees it again.
        auto stream = std::make_unique<bno055_stream_t>();
        // Only std::invalid_argument is picked out, to save its text. Anything else goes on to
        // guarded() and gives null without a message, and so does an exception thrown by the
        // logger itself.
        try {
            (*stream).*member = (device(handle)->*open)(rate_hz, capacity);
        } catch (const std::invalid_argument& refused) {
            // Goes to the handle's logger, or to stderr when none is set.
            orvane::ImplAccess::state(*device(handle)).log(orvane::LogLevel::Error, refused.what());
            return nullptr;
        }
        // From here the caller owns the stream and gives it back through bno055_stream_close().
        return (*stream).*member ? stream.release() : nullptr;
    });
}

}  // namespace

extern "C" {

bno055_t* bno055_create_i2c(uint8_t address, const char* device) {
    // The constructor records the settings; begin() or probe() opens the bus. A handle that is not
    // null therefore says nothing about whether a chip answers. The caller owns it and ends it
    // with bno055_destroy().
    return guarded<bno055_t*>(nullptr, [&] {
        return reinterpret_cast<bno055_t*>(
            new BNO055(address, device ? device : orvane::kDefaultI2cDevice));
    });
}

bno055_t* bno055_create_uart(const char* port, int baud_rate) {
    // Only a null port has a fallback. The baud rate is handed on as given, so 0 does not stand
    // for a default.
    return guarded<bno055_t*>(nullptr, [&] {
        BNO055::UARTConfig config;
        config.port = port ? port : "/dev/ttyUSB0";
        config.baud = baud_rate;
        return reinterpret_cast<bno055_t*>(new BNO055(config));
    });
}

void bno055_destroy(bno055_t* handle) {
    // Deleting null does nothing, so a null handle needs no test. The destructor stops and joins
    // the readers first; called from inside a reader's callback, it leaves the state to that
    // thread, which destroys it when its loop ends.
    guarded([&] { delete device(handle); });
}

bool bno055_begin(bno055_t* handle, int mode) {
    // Blocks for a while: on success the fixed pauses in begin() add up to at least 19 + 600 + 50
    // + 10 + 10 + 10 + 7 + 20 = 726 ms, and AMG mode adds 30.
    return handle && guarded(false, [&] { return device(handle)->begin(opMode(mode)); });
}

bool bno055_reset(bno055_t* handle) {
    // Runs begin() again with the recorded mode, so it blocks as long. After a suspend the
    // recorded mode is configuration mode, and the reset returns to that.
    return handle && guarded(false, [&] { return device(handle)->reset(); });
}

int bno055_probe(bno055_t* handle) {
    if (!handle) return -1;
    // The driver polls for about a second and then returns the last ID it read, whatever its
    // value. A result of 0 or more means something answered, so the caller still has to compare it
    // with the chip's ID.
    return guarded(-1, [&] {
        const std::optional<uint8_t> id = device(handle)->probe();
        return id ? static_cast<int>(*id) : -1;
    });
}

void bno055_set_mode(bno055_t* handle, int mode) {
    // Nothing comes back from here; bno055_get_mode() reads the mode register and shows what the
    // chip took.
    if (handle) guarded([&] { device(handle)->setMode(opMode(mode)); });
}

int bno055_get_mode(bno055_t* handle) {
    if (!handle) return 0;
    // getMode() throws when the register cannot be read. That gives 0, the same number as
    // configuration mode.
    return guarded(0, [&] { return static_cast<int>(device(handle)->getMode()); });
}

void bno055_set_ext_crystal_use(bno055_t* handle, bool use) {
    // The choice is recorded as well as written, so a later begin() applies it again after its
    // reset. The chip leaves its operating mode for the write, which interrupts the measurements
    // for a moment.
    if (handle) guarded([&] { device(handle)->setExtCrystalUse(use); });
}

void bno055_enter_suspend_mode(bno055_t* handle) {
    // Suspending records configuration mode as the current one and does not keep the mode before
    // it. To measure again, the caller needs bno055_enter_normal_mode() and then
    // bno055_set_mode().
    if (handle) guarded([&] { device(handle)->enterSuspendMode(); });
}

void bno055_enter_low_power_mode(bno055_t* handle) {
    // Unlike suspend, this returns to the mode that was recorded before the call.
    if (handle) guarded([&] { device(handle)->enterLowPowerMode(); });
}

void bno055_enter_normal_mode(bno055_t* handle) {
    // Restores the recorded mode: the old operating mode after low power, configuration mode after
    // a suspend.
    if (handle) guarded([&] { device(handle)->enterNormalMode(); });
}

bool bno055_get_accelerometer(bno055_t* handle, bno055_vector3_t* out) {
    // In this and the getters that follow, the lambda picks the driver call and `out` picks the C
    // record; get() does the rest, and *out keeps its old content on failure.
    return get(handle, out, [](BNO055& d) { return d.getAccelerometerNoexcept(); });
}

bool bno055_get_magnetometer(bno055_t* handle, bno055_vector3_t* out) {
    return get(handle, out, [](BNO055& d) { return d.getMagnetometerNoexcept(); });
}

bool bno055_get_gyroscope(bno055_t* handle, bno055_vector3_t* out) {
    return get(handle, out, [](BNO055& d) { return d.getGyroscopeNoexcept(); });
}

bool bno055_get_euler_angles(bno055_t* handle, bno055_vector3_t* out) {
    return get(handle, out, [](BNO055& d) { return d.getEulerAnglesNoexcept(); });
}

bool bno055_get_linear_acceleration(bno055_t* handle, bno055_vector3_t* out) {
    return get(handle, out, [](BNO055& d) { return d.getLinearAccelerationNoexcept(); });
}

bool bno055_get_gravity(bno055_t* handle, bno055_vector3_t* out) {
    return get(handle, out, [](BNO055& d) { return d.getGravityNoexcept(); });
}

bool bno055_get_quaternion(bno055_t* handle, bno055_quaternion_t* out) {
    return get(handle, out, [](BNO055& d) { return d.getQuaternionNoexcept(); });
}

bool bno055_get_temperature(bno055_t* handle, int8_t* out) {
    return get(handle, out, [](BNO055& d) { return d.getTemperatureNoexcept(); });
}

bool bno055_get_raw_sensor_data(bno055_t* handle, bno055_raw_sensor_data_t* out) {
    return get(handle, out, [](BNO055& d) { return d.getRawSensorDataNoexcept(); });
}

bool bno055_get_calibration_status(bno055_t* handle, bno055_calibration_status_t* out) {
    // The driver returns a plain value here, and the wrapped optional is never empty. False then
    // means a null argument or an exception.
    return get(handle, out, [](BNO055& d) {
        return std::optional<orvane::CalibrationStatus>(d.getCalibrationStatus());
    });
}

bool bno055_is_fully_calibrated(bno055_t* handle) {
    if (!handle) return false;
    // False covers a failed query as well as a sensor that is not yet calibrated.
    // bno055_get_calibration_status() tells the two apart.
    return guarded(false,
                   [&] { return device(handle)->getCalibrationStatus().isFullyCalibrated(); });
}

bool bno055_get_diagnostics(bno055_t* handle, bno055_diagnostics_t* out) {
    return get(handle, out,
               [](BNO055& d) { return std::optional<orvane::Diagnostics>(d.getDiagnostics()); });
}

bool bno055_save_calibration_file(bno055_t* handle, const char* path) {
    if (!handle || !path) return false;
    return guarded(false, [&] { return device(handle)->saveCalibrationFile(path); });
}

bool bno055_load_calibration_file(bno055_t* handle, const char* path) {
    if (!handle || !path) return false;
    return guarded(false, [&] { return device(handle)->loadCalibrationFile(path); });
}

void bno055_enable_auto_calibration(bno055_t* handle, const char* path) {
    // A null path changes nothing; it does not switch the feature off. begin() calls
    // loadAutoCalibration() near its end, so a path meant for that step has to be given before
    // begin().
    if (handle && path) guarded([&] { device(handle)->enableAutoCalibration(path); });
}

void bno055_disable_auto_calibration(bno055_t* handle) {
    if (handle) guarded([&] { device(handle)->disableAutoCalibration(); });
}

bool bno055_start_interrupt_driven_reading(bno055_t* handle, int gpio_pin,
                                           bno055_raw_callback_t callback, void* user_data) {
    // A null callback is refused now, because otherwise it would first be called later, on the
    // reader's thread.
    if (!handle || !callback) return false;
    return guarded(false, [&] {
        return device(handle)->startInterruptDrivenReading(
            gpio_pin, [callback, user_data](const BNO055::RawSensorData& data) {
                // As in sampleCallback(), the record is valid only during the call.
                bno055_raw_sensor_data_t copy;
                std::memcpy(&copy, &data, sizeof copy);
                callback(&copy, user_data);
            });
    });
}

void bno055_stop_interrupt_driven_reading(bno055_t* handle) {
    if (handle) guarded([&] { device(handle)->stopInterruptDrivenReading(); });
}

bool bno055_set_interrupt_config(bno055_t* handle, const bno055_interrupt_config_t* config) {
    if (!handle || !config) return false;
    return guarded(false, [&] {
        // Every byte of this object is overwritten by the copy, so its defaults do not survive:
        // the C caller has to fill in the whole record, not just the fields of interest.
        orvane::InterruptConfig settings;
        static_assert(std::is_trivially_copyable_v<orvane::InterruptConfig>);
        std::memcpy(static_cast<void*>(&settings), config, sizeof settings);
        // A refused setting is logged with its reason before it becomes false; guarded() alone
        // would drop the text.
        try {
            return device(handle)->setInterruptConfig(settings);
        } catch (const std::invalid_argument& refused) {
            orvane::ImplAccess::state(*device(handle)).log(orvane::LogLevel::Error, refused.what());
            return false;
        }
    });
}

bool bno055_get_interrupt_config(bno055_t* handle, bno055_interrupt_config_t* out) {
    return get(handle, out, [](BNO055& d) {
        // The driver fills an existing object and returns a bool. std::in_place creates that
        // object, and the reset on failure turns the bool into the empty optional get() expects.
        std::optional<orvane::InterruptConfig> config(std::in_place);
        if (!d.getInterruptConfig(*config)) config.reset();
        return config;
    });
}

int bno055_read_interrupt_status(bno055_t* handle) {
    // 0 is a valid answer, a status with no bit set, so failure needs the separate value -1.
    if (!handle) return -1;
    return guarded(-1,
                   [&] { return static_cast<int>(device(handle)->readInterruptStatus().bits); });
}

bool bno055_reset_interrupt(bno055_t* handle) {
    return handle && guarded(false, [&] { return device(handle)->resetInterrupt(); });
}

namespace {

std::function<void(const orvane::MotionEvent&)> motionCallback(bno055_motion_callback_t callback,
                                                               void* user_data) {
    // Shared by the interrupt-driven and the polled start below, so both treat `user_data` and the
    // record's lifetime alike.
    return [callback, user_data](const orvane::MotionEvent& event) {
        bno055_motion_event_t copy;
        std::memcpy(&copy, &event, sizeof copy);
        callback(&copy, user_data);
    };
}

}  // namespace

bool bno055_start_motion_event_reading(bno055_t* handle, int gpio_pin,
                                       bno055_motion_callback_t callback, void* user_data) {
    if (!handle || !callback) return false;
    return guarded(false, [&] {
        return device(handle)->startMotionEventReading(gpio_pin,
                                                       motionCallback(callback, user_data));
    });
}

bool bno055_start_motion_event_polling(bno055_t* handle, double rate_hz,
                                       bno055_motion_callback_t callback, void* user_data) {
    if (!handle || !callback) return false;
    return guarded(false, [&] {
        return device(handle)->startMotionEventPolling(rate_hz,
                                                       motionCallback(callback, user_data));
    });
}

void bno055_stop_motion_event_reading(bno055_t* handle) {
    if (handle) guarded([&] { device(handle)->stopMotionEventReading(); });
}

bool bno055_start_async_reading_timestamped(bno055_t* handle, double rate_hz,
                                            bno055_all_data_sample_callback_t callback,
                                            void* user_data) {
    if (!handle || !callback) return false;
    // The driver's sample type must be named in the call to sampleCallback(): it appears only in
    // the return type there, so the compiler cannot deduce it from the arguments.
    return guarded(false, [&] {
        return device(handle)->startAsyncReading(
            rate_hz,
            sampleCallback<bno055_all_data_sample_t, orvane::AllDataSample>(callback, user_data));
    });
}

bool bno055_start_raw_async_reading_timestamped(bno055_t* handle, double rate_hz,
                                                bno055_raw_sample_callback_t callback,
                                                void* user_data) {
    if (!handle || !callback) return false;
    return guarded(false, [&] {
        return device(handle)->startRawAsyncReading(
            rate_hz, sampleCallback<bno055_raw_sample_t, orvane::RawSample>(callback, user_data));
    });
}

void bno055_stop_async_reading(bno055_t* handle) {
    if (handle) guarded([&] { device(handle)->stopAsyncReading(); });
}

void bno055_stop_raw_async_reading(bno055_t* handle) {
    if (handle) guarded([&] { device(handle)->stopRawAsyncReading(); });
}

bno055_stream_t* bno055_open_stream(bno055_t* handle, double rate_hz, size_t capacity) {
    // The member and the method have to agree on the sample type; pairing `all` with
    // openRawStream() would not compile.
    return openStream(handle, &bno055_stream_t::all, &BNO055::openStream, rate_hz, capacity);
}

bno055_stream_t* bno055_open_raw_stream(bno055_t* handle, double rate_hz, size_t capacity) {
    return openStream(handle, &bno055_stream_t::raw, &BNO055::openRawStream, rate_hz, capacity);
}

int bno055_stream_pop(bno055_stream_t* stream, bno055_all_data_sample_t* out, int timeout_ms) {
    // Guards the access to `stream->all`; popInto() tests what that member holds.
    if (!stream) return -1;
    return guarded(-1, [&] { return popInto(stream->all.get(), out, timeout_ms); });
}

int bno055_raw_stream_pop(bno055_stream_t* stream, bno055_raw_sample_t* out, int timeout_ms) {
    if (!stream) return -1;
    return guarded(-1, [&] { return popInto(stream->raw.get(), out, timeout_ms); });
}

int bno055_stream_pop_batch(bno055_stream_t* stream, bno055_all_data_sample_t* out, size_t max,
                            int timeout_ms, int max_latency_ms) {
    if (!stream) return -1;
    // The barrier matters here even for a healthy stream, because the batch allocates memory.
    return guarded(
        -1, [&] { return popBatchInto(stream->all.get(), out, max, timeout_ms, max_latency_ms); });
}

int bno055_raw_stream_pop_batch(bno055_stream_t* stream, bno055_raw_sample_t* out, size_t max,
                                int timeout_ms, int max_latency_ms) {
    if (!stream) return -1;
    return guarded(
        -1, [&] { return popBatchInto(stream->raw.get(), out, max, timeout_ms, max_latency_ms); });
}

int bno055_stream_fd(const bno055_stream_t* stream) {
    if (!stream) return -1;
    // `raw` is used without a test because a stream always holds one of the two.
    return stream->all ? stream->all->fd() : stream->raw->fd();
}

uint64_t bno055_stream_dropped(const bno055_stream_t* stream) {
    if (!stream) return 0;
    return stream->all ? stream->all->dropped() : stream->raw->dropped();
}

void bno055_stream_close(bno055_stream_t* stream) {
    // Whichever kind is held is destroyed with the object. No other thread may still be popping
    // from the stream, and the pointer is dead afterwards.
    guarded([&] { delete stream; });
}

bool bno055_set_reader_options(bno055_t* handle, const bno055_reader_options_t* options) {
    if (!handle || !options) return false;
    // Copied by name, so a field added to the C++ options keeps its default until it gets a line
    // here.
    orvane::ReaderOptions o;
    o.fifoPriority = options->fifo_priority;
    o.cpu = options->cpu;
    o.timerSlack_ns = options->timer_slack_ns;
    // The lambda supplies the true itself; false comes only from an exception.
    return guarded(false, [&] {
        device(handle)->setReaderOptions(o);
        return true;
    });
}

const char* bno055_motion_source_name(int bit) {
    // The number is the enumerator's value, not a bit position. Values that do not fit a byte are
    // treated as 0 instead of being cut down to some other source.
    if (bit < 0 || bit > 0xFF) return orvane::motionSourceName(orvane::MotionSource{});
    return orvane::motionSourceName(static_cast<orvane::MotionSource>(bit));
}

const char* bno055_mode_name(int mode) {
    // Without this test 256 would wrap to 0 and be named "Config". 12 gives "NDOF"; 13 to 255 pass
    // here and get null from modeName(), which has 13 names.
    if (mode < 0 || mode > 0xFF) return nullptr;
    return orvane::modeName(static_cast<orvane::OpMode>(mode));
}

bno055_vector3_t bno055_to_euler_degrees(const bno055_quaternion_t* q) {
    // Three zeros are the answer to a null pointer, and there is no separate sign of failure.
    bno055_vector3_t out{0.0f, 0.0f, 0.0f};
    if (!q) return out;
    // The fields are passed in the order w, x, y, z, with the scalar part first.
    const orvane::Vector3 e = orvane::toEulerDegrees({q->w, q->x, q->y, q->z});
    std::memcpy(&out, &e, sizeof out);
    return out;
}

}  // extern "C"
