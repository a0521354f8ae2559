// orvane: Linux driver for the Bosch BNO055 nine-axis orientation sensor.
//
// One class, BNO055, drives one chip on one bus (i2c-dev, the chip's serial framing, or a
// caller-supplied Transport). Records are plain copyable aggregates; none owns a resource.
#pragma once

#include <orvane/export.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane {

// ---------------------------------------------------------------------------------------------
// Value records
// ---------------------------------------------------------------------------------------------

// A three-component vector; units depend on the quantity (see the accessor that returns it).
struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Orientation as a unit quaternion; the default is the identity rotation (1, 0, 0, 0).
struct Quaternion {
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// The chip's four calibration levels, each 0 (not calibrated) to 3 (fully calibrated).
struct CalibrationStatus {
    uint8_t sys = 0;  // overall fusion system
    uint8_t gyro = 0;
    uint8_t accel = 0;
    uint8_t mag = 0;

    // True exactly when all four levels, the system level included, are 3.
    bool isFullyCalibrated() const { return sys == 3 && gyro == 3 && accel == 3 && mag == 3; }
};

// Failure counters of one handle. They only grow (wrapping modulo 2^32) and are never reset
// while the handle lives.
struct Diagnostics {
    uint32_t write_failures = 0;
    uint32_t read_failures = 0;
    uint32_t reconnect_attempts = 0;
    // Data bursts dropped instead of delivered as corrupted on the bus: they contradicted
    // themselves again when read a second time, or (fusion modes, once the bus garbled) no two of
    // their reads agreed.
    uint32_t inconsistent_frames = 0;
    // Serial requests the chip answered with a bus over-run, sent again; not read or write
    // failures.
    uint32_t overruns_retried = 0;
    // Resets the handle noticed (a reader finding the chip out of its recorded mode, or the reset
    // of a reconnect) after which it wrote the recorded configuration back, calibration offsets
    // included when it holds some. Not reset() or begin(), which the caller asked for.
    uint32_t configurations_restored = 0;
};

// The chip's 22-byte calibration block (registers 0x55 to 0x6A) as a record. On a little-endian
// host its memory image is byte for byte the register block, so conversions are plain copies.
struct Offsets {
    int16_t accelOffsetX = 0;  // 0x55/0x56
    int16_t accelOffsetY = 0;  // 0x57/0x58
    int16_t accelOffsetZ = 0;  // 0x59/0x5A
    int16_t magOffsetX = 0;    // 0x5B/0x5C
    int16_t magOffsetY = 0;    // 0x5D/0x5E
    int16_t magOffsetZ = 0;    // 0x5F/0x60
    int16_t gyroOffsetX = 0;   // 0x61/0x62
    int16_t gyroOffsetY = 0;   // 0x63/0x64
    int16_t gyroOffsetZ = 0;   // 0x65/0x66
    int16_t accelRadius = 0;   // 0x67/0x68
    int16_t magRadius = 0;     // 0x69/0x6A
};
static_assert(sizeof(Offsets) == 22, "Offsets must mirror the 22 offset registers exactly");

// ---------------------------------------------------------------------------------------------
// Motion events: the chip's own interrupt engine
// ---------------------------------------------------------------------------------------------
// The chip watches its accelerometer and gyroscope by itself and records what fired in INT_STA;
// a source routed to the INT pin also latches the pin high until the host releases it. Units are
// the library's: m/s² for accelerometer thresholds, rad/s for gyroscope thresholds, seconds or
// milliseconds for durations. Thresholds are converted with the sensor range in force (the
// chip's ACC_Config and GYR_Config_0 outside the fusion modes; in the fusion modes the chip sets
// the ranges itself and the library assumes 4 g and 2000 °/s, which the datasheet does not
// confirm). Which sources run in which operation mode is not confirmed by the datasheet either:
// the accelerometer sources are expected whenever the accelerometer runs, the gyroscope sources
// whenever the gyroscope runs, none in configuration mode.

// The chip's motion interrupt sources; each value is the source's bit in INT_EN, INT_MSK and
// INT_STA.
enum class MotionSource : uint8_t {
    GyroAnyMotion = 0x04,
    GyroHighRate = 0x08,
    HighG = 0x20,
    AnyMotion = 0x40,
    NoMotion = 0x80,  // no-motion or slow-motion, whichever NoMotionConfig selects
};

// A set of sources as the chip's bit mask (only the bits of MotionSource are ever set).
struct MotionSources {
    uint8_t bits = 0;
    bool contains(MotionSource s) const { return (bits & static_cast<uint8_t>(s)) != 0; }
    bool empty() const { return bits == 0; }
};

// "any_motion", "no_motion", "high_g", "gyro_any_motion" or "gyro_high_rate" (the names tools,
// JSON and the Python module use); "unknown" for any other value. A static string.
ORVANE_API const char* motionSourceName(MotionSource s);

// The axes a source watches.
struct AxisSelection {
    bool x = true;
    bool y = true;
    bool z = true;
};

// Settings of one source. `enabled` makes the chip watch for it and record it in INT_STA
// (INT_EN); `drivesPin` routes it to the INT pin (INT_MSK). The two are independent. A source
// that is neither enabled nor drives the pin is "off": its values are still written (so they read
// back), but one beyond what its register holds is written as the nearest setting instead of
// being refused. Every value is rounded to the nearest setting its register holds.

// Accelerometer any-motion: the slope between samples 1/(2·bandwidth) apart above `threshold`
// on any watched axis for `samples` consecutive slope points.
struct AnyMotionConfig {
    bool enabled = false;
    bool drivesPin = false;
    float threshold = 0.0f;  // m/s², 0 to 255 steps of range·1000/512 mg (0 to 19.54 at 4 g)
    int samples = 1;         // 1 to 4
    AxisSelection axes;      // shared with NoMotionConfig on the chip: when both sources are
                             // on they must name the same axes
};

// Accelerometer no-motion (every watched axis below `threshold` for `duration`) or slow-motion
// (the slope above `threshold` on any watched axis for `samples` consecutive slope points).
struct NoMotionConfig {
    bool enabled = false;
    bool drivesPin = false;
    bool slowMotion = false;  // false: no-motion; true: slow-motion
    float threshold = 0.0f;   // m/s², the same steps as AnyMotionConfig::threshold
    float duration = 5.0f;    // no-motion only: s, 1 to 16, 20 to 80 (step 4), 88 to 336 (step 8)
    int samples = 1;          // slow-motion only: 1 to 4
    AxisSelection axes;
};

// Accelerometer high-g: the acceleration on a watched axis above `threshold` for `duration`.
struct HighGConfig {
    bool enabled = false;
    bool drivesPin = false;
    float threshold = 0.0f;  // m/s², 0 to 255 steps of range·2000/512 mg (0 to 39.07 at 4 g)
    float duration = 32.0f;  // ms, 2 to 512 in steps of 2
    AxisSelection axes;
};

// Gyroscope any-motion: the slope of the angular rate above `threshold` on any watched axis for
// `samples` consecutive slope points; it stays set for `awakeSamples` samples.
struct GyroAnyMotionConfig {
    bool enabled = false;
    bool drivesPin = false;
    float threshold = 0.0f;  // rad/s, 0 to 127 steps of range/2000 °/s (0 to 2.217 at 2000 °/s)
    int samples = 4;         // 4, 8, 12 or 16
    int awakeSamples = 8;    // 8, 16, 32 or 64
    bool filtered = true;    // false: the unfiltered rate
    AxisSelection axes;
};

// Gyroscope high-rate: |rate| on a watched axis above `threshold` for `duration`, cleared below
// threshold − hysteresis. The same settings apply to every watched axis.
struct GyroHighRateConfig {
    bool enabled = false;
    bool drivesPin = false;
    float threshold = 0.0f;   // rad/s, (62.26 + 62.5·k)·range/2000 °/s for k = 0 to 31
                              // (1.087 to 34.9 at 2000 °/s)
    float hysteresis = 0.0f;  // rad/s, (62.26 + 62.5·h)·range/2000 °/s for h = 0 to 3
                              // (1.087 to 4.359 at 2000 °/s)
    float duration = 65.0f;   // ms, 2.5 to 640 in steps of 2.5
    bool filtered = true;     // false: the unfiltered rate
    AxisSelection axes;
};

// Every motion source of the chip.
struct InterruptConfig {
    AnyMotionConfig anyMotion;
    NoMotionConfig noMotion;
    HighGConfig highG;
    GyroAnyMotionConfig gyroAnyMotion;
    GyroHighRateConfig gyroHighRate;
};

// What INT_STA reported once.
struct MotionEvent {
    MotionSources sources;     // the sources that fired (never empty)
    int64_t timestamp_ns = 0;  // when INT_STA was read, on the driver's monotonic clock
                               // (CLOCK_MONOTONIC)
};

// ---------------------------------------------------------------------------------------------
// Enums: the values are the bytes written to the chip
// ---------------------------------------------------------------------------------------------

// Operation mode (register OPR_MODE).
enum class OpMode : uint8_t {
    Config = 0,
    AccOnly = 1,
    MagOnly = 2,
    GyroOnly = 3,
    AccMag = 4,
    AccGyro = 5,
    MagGyro = 6,
    AMG = 7,
    IMUPlus = 8,
    Compass = 9,
    M4G = 10,
    NDOF_FMC_Off = 11,
    NDOF = 12,
};

// The mode's name, as above ("Config" to "NDOF"): the names the tools print and accept and the
// Python enum's members. nullptr for a byte that is no operation mode (a chip may report one).
// The modes are the codes 0 to 12 without gaps. A static string.
ORVANE_API const char* modeName(OpMode mode);

// Axis remap for the eight mounting placements P0..P7 (register AXIS_MAP_CONFIG). Several
// placements share a value; P1 is the chip's power-on placement.
enum class AxisMapConfig : uint8_t {
    P0 = 0x21,
    P1 = 0x24,
    P2 = 0x24,
    P3 = 0x21,
    P4 = 0x24,
    P5 = 0x21,
    P6 = 0x21,
    P7 = 0x24,
};

// Axis signs for the eight mounting placements P0..P7 (register AXIS_MAP_SIGN).
enum class AxisMapSign : uint8_t {
    P0 = 0x04,
    P1 = 0x00,
    P2 = 0x06,
    P3 = 0x02,
    P4 = 0x03,
    P5 = 0x01,
    P6 = 0x07,
    P7 = 0x05,
};

// Severity of a library message.
enum class LogLevel : uint8_t {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
};

// ---------------------------------------------------------------------------------------------
// Register map: every register the library reads or writes (8-bit addresses)
// ---------------------------------------------------------------------------------------------
namespace reg {
// Page 0
inline constexpr uint8_t CHIP_ID = 0x00;  // reads 0xA0
inline constexpr uint8_t PAGE_ID = 0x07;  // on both pages
inline constexpr uint8_t ACC_DATA_X_LSB = 0x08;
inline constexpr uint8_t MAG_DATA_X_LSB = 0x0E;
inline constexpr uint8_t GYR_DATA_X_LSB = 0x14;
inline constexpr uint8_t EUL_Heading_LSB = 0x1A;
inline constexpr uint8_t QUA_Data_w_LSB = 0x20;
inline constexpr uint8_t LIA_Data_X_LSB = 0x28;
inline constexpr uint8_t GRV_Data_X_LSB = 0x2E;
inline constexpr uint8_t TEMP = 0x34;
inline constexpr uint8_t CALIB_STAT = 0x35;
inline constexpr uint8_t ST_RESULT = 0x36;   // power-on self-test: bit set = part passed
inline constexpr uint8_t INT_STA = 0x37;     // motion sources that fired; cleared by reading
inline constexpr uint8_t SYS_STATUS = 0x39;  // 1 system error, 2 and 3 initialising
inline constexpr uint8_t SYS_ERR = 0x3A;     // the error's code while SYS_STATUS reads 1
inline constexpr uint8_t UNIT_SEL = 0x3B;
inline constexpr uint8_t OPR_MODE = 0x3D;
inline constexpr uint8_t PWR_MODE = 0x3E;
inline constexpr uint8_t SYS_TRIGGER = 0x3F;
inline constexpr uint8_t AXIS_MAP_CONFIG = 0x41;
inline constexpr uint8_t AXIS_MAP_SIGN = 0x42;
inline constexpr uint8_t ACC_OFFSET_X_LSB = 0x55;  // first of the 22 offset registers
inline constexpr uint8_t MAG_RADIUS_MSB = 0x6A;    // last of the 22 offset registers
// Page 1
inline constexpr uint8_t ACC_Config = 0x08;
inline constexpr uint8_t GYR_Config_0 = 0x0A;
inline constexpr uint8_t GYR_Config_1 = 0x0B;
inline constexpr uint8_t INT_MSK = 0x0F;       // sources routed to the INT pin; written in any mode
inline constexpr uint8_t INT_EN = 0x10;        // sources enabled; written in any mode
inline constexpr uint8_t ACC_AM_THRES = 0x11;  // 0x11..0x1F: configuration mode only
inline constexpr uint8_t ACC_INT_Settings = 0x12;
inline constexpr uint8_t ACC_HG_DURATION = 0x13;
inline constexpr uint8_t ACC_HG_THRES = 0x14;
inline constexpr uint8_t ACC_NM_THRES = 0x15;
inline constexpr uint8_t ACC_NM_SET = 0x16;
inline constexpr uint8_t GYR_INT_SETTING = 0x17;
inline constexpr uint8_t GYR_HR_X_SET = 0x18;
inline constexpr uint8_t GYR_DUR_X = 0x19;
inline constexpr uint8_t GYR_HR_Y_SET = 0x1A;
inline constexpr uint8_t GYR_DUR_Y = 0x1B;
inline constexpr uint8_t GYR_HR_Z_SET = 0x1C;
inline constexpr uint8_t GYR_DUR_Z = 0x1D;
inline constexpr uint8_t GYR_AM_THRES = 0x1E;
inline constexpr uint8_t GYR_AM_SET = 0x1F;
}  // namespace reg

// The value CHIP_ID reads on a BNO055.
inline constexpr uint8_t kChipId = 0xA0;

// The chip's two I2C addresses: with its address pin low (most breakout boards) and high.
inline constexpr uint8_t kDefaultI2cAddress = 0x28;
inline constexpr uint8_t kAlternateI2cAddress = 0x29;
// The i2c-dev node of the bus most single-board computers bring out on their header.
inline constexpr const char* kDefaultI2cDevice = "/dev/i2c-1";

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

// Thrown by the throwing accessors; what() is the fixed message of the failed operation.
class ORVANE_API IMUError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Transport: drive the chip over any other medium (another bus, a simulator, a test double)
// ---------------------------------------------------------------------------------------------

// The handle owns its transport, opens it lazily, may close and reopen it any number of times,
// closes it once more at teardown if open, then destroys it. The driver calls it from inside
// its bus lock (except for the first open of begin() and teardown), so an implementation sees
// one call at a time and needs no locking for the driver's sake. `reg` is a register address;
// multi-register operations cover `len` consecutive registers, as the chip's auto-increment does.
class ORVANE_API Transport {
  public:
    virtual ~Transport() = default;
    // Make the medium ready; true when it is.
    virtual bool open() = 0;
    // Release the medium; the driver may open it again later.
    virtual void close() = 0;
    // A short human-readable name for messages and tools. The driver itself never calls it.
    virtual std::string name() const { return "transport"; }
    virtual bool write8(uint8_t reg, uint8_t value) = 0;
    virtual bool writeLen(uint8_t reg, const uint8_t* data, uint8_t len) = 0;
    virtual bool read8(uint8_t reg, uint8_t& value) = 0;
    virtual bool readLen(uint8_t reg, uint8_t* buffer, uint8_t len) = 0;
};

// ---------------------------------------------------------------------------------------------
// The device handle
// ---------------------------------------------------------------------------------------------

// A reading with the time it was taken, as the timestamped readers and the streams deliver it.
template <class Data>
struct ORVANE_API Timestamped {
    Data data;
    // CLOCK_MONOTONIC (the driver's clock), in nanoseconds, when the read's bus transaction
    // completed.
    int64_t timestamp_ns = 0;
    // 0 for the first sample after a start, then one more per sample delivered (for a stream:
    // per sample queued, dropped ones included).
    uint64_t sequence = 0;
    // Reader cycles lost since the previous sample: schedule slots skipped because a cycle
    // overran (each whole period a cycle started late), failed reads, frames dropped as
    // inconsistent, frames skipped inside configuration sequences or rejected as all-zero, and
    // for a stream the samples its full
    // queue dropped (with whatever those had missed themselves).
    uint32_t missed = 0;
};

// Scheduling of the reader threads, applied by each reader thread as it starts. What the
// process may not use (SCHED_FIFO without CAP_SYS_NICE or root and with `ulimit -r` below the
// priority; a CPU that does not exist or is not allowed) is left out: the reader runs as it
// would without it and logs one warning per start naming the option and the reason.
struct ReaderOptions {
    int fifoPriority = 0;        // SCHED_FIFO priority 1..99; 0 (or less): the normal scheduler
    int cpu = -1;                // pin the reader threads to this CPU; -1 (or less): any CPU
    int64_t timerSlack_ns = -1;  // the threads' timer slack (prctl PR_SET_TIMERSLACK); 0: the
                                 // process default (usually 50 µs); -1: the library's 1 µs
};

template <class Sample>
class Stream;

// The most samples a stream's queue may hold. The queue is allocated whole when the stream
// opens: at this size an all-data queue takes 120 MiB (120-byte samples) and a raw one 64 MiB,
// and holds about three hours of the chip's 100 Hz outputs.
inline constexpr size_t kMaxStreamCapacity = size_t{1} << 20;

namespace detail {
// A callback for the timestamped form of a reader: callable with the sample record and not with
// the plain record (so plain callbacks, generic lambdas and nullptr keep the plain form).
template <class F, class Plain, class Timed>
inline constexpr bool kTimedCallback =
    std::conjunction_v<std::negation<std::is_invocable<F&, const Plain&>>,
                       std::is_invocable<F&, const Timed&>>;
}  // namespace detail

// A handle for one BNO055 on one bus. Move-only; owns all of its state (bus, lock, logger,
// counters, recorded configuration, readers). Constructing a handle performs no I/O and logs
// nothing. A handle may be used from several threads at once: bus access is serialised
// internally. Destruction and move assignment must not overlap any other use of the handle.
class ORVANE_API BNO055 {
  public:
    // The three raw sensor vectors from one 18-byte burst.
    struct RawSensorData {
        Vector3 accel;  // m/s²
        Vector3 mag;    // µT
        Vector3 gyro;   // rad/s
    };

    // Every output from one 45-byte burst. Field order differs from register order.
    struct AllData {
        Vector3 accel;         // m/s²
        Vector3 mag;           // µT
        Vector3 gyro;          // rad/s
        Vector3 euler;         // rad: x = roll, y = pitch, z = heading
        Vector3 linear_accel;  // m/s², gravity removed
        Vector3 gravity;       // m/s²
        Quaternion quat;       // unit quaternion
        int8_t temp = 0;       // °C
    };

    // Settings of the serial bus.
    struct UARTConfig {
        std::string port = "/dev/ttyUSB0";
        int baud = 115200;        // exactly 9600 selects 9600 baud; anything else 115200
        double timeout = 0.1;     // seconds allowed for each wait for incoming bytes
        bool lowLatency = false;  // ask the serial driver for its low-latency mode
    };

    // Receives every library message (bare text, no prefix or line end). Runs on whatever
    // thread produced the message, sometimes with the bus lock held: it must not throw and must
    // not call back into the same handle.
    using Logger = std::function<void(LogLevel, std::string_view)>;

    // A handle for a chip on the serial bus described by `config`.
    explicit BNO055(const UARTConfig& config);
    // A handle for a chip at 7-bit `address` on the i2c-dev character device `device`. A path
    // holding a NUL character never opens (begin() fails with the open error). While a kernel
    // driver is bound to the address (i2c-dev answers EBUSY), every access, begin() and probe()
    // included, fails at once without retries or a reconnect, logged as "Failed to set I2C slave
    // address 0x28 on /dev/i2c-1: a kernel driver is bound to it (EBUSY); unbind that driver or
    // remove the device tree overlay that declares the chip"; the next access tries again.
    explicit BNO055(uint8_t address = kDefaultI2cAddress,
                    std::string_view device = kDefaultI2cDevice);
    // A handle whose bus operations all go to `transport`, which the handle takes over.
    // A null transport leaves the handle without a bus: every open fails.
    explicit BNO055(std::unique_ptr<Transport> transport);

    // Takes over `other`'s state; `other` is left empty and may only be destroyed or assigned.
    BNO055(BNO055&& other) noexcept;
    // Tears down the state this handle held (stopping its readers, whose callbacks in flight
    // still see it, and closing its bus), then takes over `other`'s state. Self-assignment leaves
    // the handle unchanged.
    BNO055& operator=(BNO055&& other) noexcept;
    BNO055(const BNO055&) = delete;
    BNO055& operator=(const BNO055&) = delete;

    // Stops the asynchronous, raw, interrupt and motion event readers (in that order), closes the
    // bus and destroys the transport, logger and callbacks. A callback in flight may go on using
    // the handle until it returns; readers can no longer be started. It may run inside one of the
    // handle's own callbacks (when that callback drops the last owner): the other readers are
    // stopped then, and the calling reader finishes its cycle and releases everything as it ends.
    ~BNO055();

    // Sends library messages to `logger` instead of standard error; an empty function restores
    // standard error. Call it while no other thread uses the handle (before begin() and before
    // any reader starts).
    void setLogger(Logger logger);

    // Writes a message as a handle without a logger does: "[orvane::BNO055] ", the level's tag
    // ("[DEBUG]", "[INFO]", "[WARNING]" or "[ERROR]"), a blank, the message and a newline, in one
    // write to standard error, so that lines from several threads never interleave. Safe from any
    // thread: for a logger that sends some messages elsewhere and leaves the rest on standard
    // error as they were.
    static void logToStderr(LogLevel level, std::string_view message);

    // --- Bring-up and configuration ------------------------------------------------------
    // Register writes in these sequences are retried, counted and logged by the handle; a write
    // that still fails does not stop the sequence. Each sequence (and each offsets access,
    // reconnect and restore) runs whole, one at a time, whichever thread calls it, so the chip
    // ends in the configuration the last call asked for. Readers keep reading between the
    // steps but never deliver a frame read while a sequence runs.

    // Opens the bus, detects the chip (CHIP_ID 0xA0), resets it, selects normal power, page 0,
    // default units and the recorded clock source, writes the recorded axis remap and signs
    // (where they differ from the chip's defaults), the recorded calibration offsets (when the
    // handle holds some: read, set or loaded before; the reset cleared them) and the recorded
    // interrupt settings (when setInterruptConfig was called), then enters `mode`; at least
    // 726 ms. After the reset it
    // waits up to 500 ms more while the chip reports it is initialising (SYS_STATUS 3 or 2).
    // False when the bus cannot be opened, the chip is not detected before or after the reset
    // (the bus then stays open), it is still initialising after that wait ("BNO055 still
    // initialising after software reset (SYS_STATUS <n>: <state>)"), it reports a system error
    // ("BNO055 system error <n>: <the datasheet's name>"), or a write of the sequence failed for
    // good ("BNO055 initialisation failed: could not write <register>"). A failed power-on
    // self-test ("self-test failed: magnetometer, gyroscope", all logged at error level) also
    // returns false, but only after the whole sequence: the chip is configured and in `mode`,
    // so a caller that can do without the failed sensor may go on using it.
    bool begin(OpMode mode = OpMode::NDOF);
    // begin() again with the operation mode last set. A software reset: no reset line is driven.
    bool reset();
    // A quick check that a BNO055 answers, for tools and first-time setup: opens the bus and
    // reads CHIP_ID, 100 ms apart, until it reads 0xA0 or a second has passed. Nothing is
    // retried, counted, reconnected or reset; only a bus that cannot be opened is logged.
    // Returns the ID read last (0xA0 for a BNO055), or nothing when no read was answered.
    std::optional<uint8_t> probe();
    // Stops the readers and closes the bus. The handle keeps its recorded configuration and
    // stays usable: the next access, or begin(), opens the bus again.
    void close();
    // Records and enters `mode`; waits 19 ms for configuration mode, 7 ms otherwise.
    void setMode(OpMode mode);
    // The mode the chip reports (register OPR_MODE). Throws IMUError "Failed to get OPR_MODE".
    OpMode getMode();
    // Record and write the axis remap / axis signs / clock source inside a configuration
    // window: configuration mode, the write, then back to the recorded mode.
    void setAxisRemap(AxisMapConfig config);
    void setAxisSign(AxisMapSign sign);
    void setExtCrystalUse(bool use);
    // Configuration mode, then suspend power mode: the sensors and the chip's microcontroller
    // stop, the outputs hold their last values. enterNormalMode() restores normal power and
    // the recorded mode, which after enterSuspendMode() is configuration mode unless setMode()
    // was called in between.
    void enterSuspendMode();
    // Low-power mode inside a configuration window (configuration mode, PWR_MODE 1, back to the
    // recorded mode). Once the accelerometer has seen no motion for the no-motion time, only
    // it keeps running: the other sensors' outputs, and the fusion's, hold their last values
    // until an any-motion wakes them. Both use the settings of setInterruptConfig (no-motion
    // threshold and duration, any-motion threshold and samples, the shared axes), whether or
    // not those sources are enabled: set them first. Needs a mode that runs the accelerometer;
    // in the others the chip reports system error 7.
    // In low-power and suspend modes every access after a write waits until 450 µs have passed
    // since it, as the chip requires. A reset or reconnect enters the recorded power mode again.
    // Failures are logged and counted like every register write; nothing is thrown.
    void enterLowPowerMode();
    void enterNormalMode();

    // --- Sensor readout ---------------------------------------------------------------------
    // Each readout is one register operation, with the handle's retries and bus recovery
    // behind it; it never changes the mode or the register page. Three flavours per quantity:
    //   getX()           throws IMUError with a fixed message when the read fails;
    //   getXNoexcept()   an empty optional on failure;
    //   getXOrDefault()  zeros on failure (the identity for the quaternion), which cannot be
    //                    told from a genuine zero reading.
    // Units: m/s² (acceleration, linear acceleration, gravity), µT, rad/s, radians for Euler
    // angles (x = roll, y = pitch, z = heading), °C. Safe to call from any thread, also while
    // a background reader runs. The success path allocates nothing.
    Vector3 getAccelerometer();
    std::optional<Vector3> getAccelerometerNoexcept() noexcept;
    Vector3 getAccelerometerOrDefault() noexcept;
    Vector3 getMagnetometer();
    std::optional<Vector3> getMagnetometerNoexcept() noexcept;
    Vector3 getMagnetometerOrDefault() noexcept;
    Vector3 getGyroscope();
    std::optional<Vector3> getGyroscopeNoexcept() noexcept;
    Vector3 getGyroscopeOrDefault() noexcept;
    Vector3 getEulerAngles();
    std::optional<Vector3> getEulerAnglesNoexcept() noexcept;
    Vector3 getEulerAnglesOrDefault() noexcept;
    Vector3 getLinearAcceleration();
    std::optional<Vector3> getLinearAccelerationNoexcept() noexcept;
    Vector3 getLinearAccelerationOrDefault() noexcept;
    Vector3 getGravity();
    std::optional<Vector3> getGravityNoexcept() noexcept;
    Vector3 getGravityOrDefault() noexcept;
    Quaternion getQuaternion();
    std::optional<Quaternion> getQuaternionNoexcept() noexcept;
    Quaternion getQuaternionOrDefault() noexcept;
    int8_t getTemperature();
    std::optional<int8_t> getTemperatureNoexcept() noexcept;
    int8_t getTemperatureOrDefault() noexcept;
    // Accelerometer, magnetometer and gyroscope from one 18-byte transaction.
    // Both bursts are checked before they are decoded: each sensor within what it can measure,
    // the outputs the mode does not produce at zero, and in the fusion modes the relations
    // between the outputs (a unit quaternion, Euler angles of the same rotation, gravity of
    // magnitude g, acceleration = linear acceleration + gravity) and a temperature that follows
    // the last one. A burst that fails is read again once (bytes garbled on the bus); when the
    // second read fails too, the frame is dropped, counted in Diagnostics::inconsistent_frames
    // and reported as a failed read (nothing, or the read's IMUError). Once a handle has seen
    // the bus garble (logged once, as a warning), each burst in a fusion mode is delivered only
    // when two of up to three reads agree byte for byte, which costs a second read per frame;
    // a bus too slow for two reads within one 10 ms output cycle gets the last read that holds
    // together instead. docs/reliability.md lists the corruptions these checks cannot see.
    RawSensorData getRawSensorData();
    std::optional<RawSensorData> getRawSensorDataNoexcept() noexcept;
    // Every output from one 45-byte transaction, so all fields belong to the same moment.
    std::optional<AllData> getAllDataNoexcept() noexcept;

    // --- Calibration ------------------------------------------------------------------------
    // Reads CALIB_STAT. Throws IMUError "Failed to get calibration status".
    CalibrationStatus getCalibrationStatus();
    // Read the 22 offset registers (0x55..0x6A) in configuration mode, then return to the
    // recorded mode (about 51 ms). False when the read fails; `out` is then unspecified for the
    // array form and untouched for the Offsets form. Success also refreshes the copy a
    // reconnect writes back.
    bool getSensorOffsets(std::array<uint8_t, 22>& out);
    bool getSensorOffsets(Offsets& out);
    // Write the 22 offset registers in configuration mode, then return to the recorded mode.
    // The handle keeps the offsets and writes them back after any reconnect, even if this
    // write failed (failures show in the log and the counters only).
    void setSensorOffsets(const std::array<uint8_t, 22>& in);
    void setSensorOffsets(const Offsets& in);
    // Calibration files hold exactly the 22 offset bytes in register order, no header.
    // Saving replaces a regular file with a single name in a directory the caller can write (or
    // creates a new one) atomically: it always holds either its old content or the complete new
    // offsets, and keeps its owner, group and permissions (set-ID bits dropped). Any other
    // target (several names, a directory the caller cannot write, a file the caller cannot give
    // back to its owner, a device or FIFO) is written in place, as an ordinary open would.
    // A symbolic link is followed. Both return false (and log why) on any failure, a path
    // holding a NUL character included (refused before any bus traffic); loading uses the first
    // 22 bytes and rejects shorter files. Blocking; descriptors are never inherited by programs
    // the application starts.
    bool saveCalibrationFile(std::string_view path);
    bool loadCalibrationFile(std::string_view path);
    // Automatic calibration: begin() loads `path`, and the all-data reader saves the offsets to
    // it once, the first time the chip reports full calibration after begin(). After a failed
    // save the next attempt waits 10 s, doubling up to 5 minutes; enabling again tries at once.
    // Safe to call while that reader runs. Disabling keeps the path.
    void enableAutoCalibration(std::string_view path);
    void disableAutoCalibration();

    // --- Background readers -----------------------------------------------------------------
    // Each reader is a thread owned by the handle that calls `callback` on that thread with a
    // record valid for the duration of the call. Callbacks must not throw and must not start
    // their own reader; they may use the rest of the handle. A stop called on any reader thread
    // of the handle only asks the reader to end (it is joined by the next start, stop or
    // teardown), so readers may stop each other. A start while the reader runs returns false
    // and changes nothing (the callback passed in is dropped); start again after stop uses the
    // new rate and callback. Stop ends the wait between cycles at once and returns when the
    // thread has ended, after the read and callback in progress. Starts and stops of one reader
    // may come from any number of threads at once: they take effect one at a time and the last
    // one wins. A thread that cannot be created is reported as std::system_error. In a child of
    // fork() the readers count as stopped (their threads stayed in the parent): stops and
    // teardown there return at once, but the child must not use the inherited handle's bus.
    // Every reader that has not read the chip for a second (a slow rate, an edge reader without
    // edges, the motion event reader) reads OPR_MODE: a chip found in configuration mode while a
    // sensing mode is recorded has reset itself and gets the recorded configuration back
    // (interrupt settings included), with one warning.
    //
    // The async reader reads every output in one 45-byte burst per cycle and, while automatic
    // calibration is armed, checks the calibration status and saves it once. The raw reader
    // reads the three raw vectors in one 18-byte burst. Cycles start `1 / rate_hz` apart on a
    // fixed schedule; a cycle that takes longer is followed at once, without catch-up bursts.
    // A rate that gives no positive whole period in microseconds (0, negative, NaN, above
    // 1 MHz) reads back to back; a positive rate too small to give a period waits the longest.
    // A failed read is logged and skipped; the reader keeps going. A frame dropped as
    // inconsistent (see getAllDataNoexcept) is skipped without a message, and the reader checks
    // OPR_MODE as after an all-zero frame. A frame read while the
    // handle runs a configuration sequence is skipped quietly (the chip's outputs are then zeros or
    // configuration registers). An all-zero frame, which no sensing mode produces, makes the
    // reader check OPR_MODE: a chip that reset itself gets the recorded configuration back.
    bool startAsyncReading(double rate_hz, std::function<void(const AllData&)> callback);
    void stopAsyncReading();
    bool startRawAsyncReading(double rate_hz, std::function<void(const RawSensorData&)> callback);
    void stopRawAsyncReading();
    // The same readers delivering each sample with its time, sequence number and missed count
    // (see Timestamped); the rules above apply, and the stop methods are the same. The plain
    // and the timestamped form of one reader cannot run at once.
    template <class F,
              std::enable_if_t<detail::kTimedCallback<F, AllData, Timestamped<AllData>>, int> = 0>
    bool startAsyncReading(double rate_hz, F&& callback) {
        return startTimedAsyncReading(
            rate_hz, std::function<void(const Timestamped<AllData>&)>(std::forward<F>(callback)));
    }
    template <class F,
              std::enable_if_t<detail::kTimedCallback<F, RawSensorData, Timestamped<RawSensorData>>,
                               int> = 0>
    bool startRawAsyncReading(double rate_hz, F&& callback) {
        return startTimedRawAsyncReading(
            rate_hz,
            std::function<void(const Timestamped<RawSensorData>&)>(std::forward<F>(callback)));
    }
    // Pull-style streams: start the async (all-data) or raw reader at `rate_hz` feeding a new
    // stream that queues up to `capacity` samples (0 is taken as 1) for the caller to pop; see
    // Stream. Nothing (nullptr) when that reader already runs. A capacity above
    // kMaxStreamCapacity throws std::invalid_argument ("stream capacity N is above the maximum
    // of 1048576 samples") and starts nothing. The ring is allocated here; the reader thread
    // then never allocates nor waits for the consumer. Closing or destroying the stream stops
    // the reader; stopping the reader or destroying the handle ends the stream.
    std::unique_ptr<Stream<Timestamped<AllData>>> openStream(double rate_hz,
                                                             size_t capacity = 1024);
    std::unique_ptr<Stream<Timestamped<RawSensorData>>> openRawStream(double rate_hz,
                                                                      size_t capacity = 1024);
    // Scheduling of the reader threads started afterwards (every reader of this handle). The
    // default options use the normal scheduler, any CPU and a 1 µs timer slack.
    void setReaderOptions(const ReaderOptions& options);
    // Reads the raw vectors on each rising edge of sysfs GPIO `gpio_pin` (exported, set to
    // input and rising edges under /sys/class/gpio, unexported on stop); stop takes effect
    // within 100 ms. The start sets the pin up and opens its value file on the calling thread
    // (100 ms more when it exports the pin): when that file cannot be opened it logs the error
    // with the file and the system's reason and returns false, and no thread is started. On an
    // open custom transport there is no line to wait on: raw data is delivered every 10 ms
    // instead.
    bool startInterruptDrivenReading(int gpio_pin,
                                     std::function<void(const RawSensorData&)> callback);
    void stopInterruptDrivenReading();

    // --- Motion events ----------------------------------------------------------------------
    // The chip's interrupt engine (see InterruptConfig). Safe to call from any thread, also while
    // readers run (readers skip the frames read while page 1 is selected).

    // Checks every value first: one that its register cannot hold throws std::invalid_argument
    // naming the field and the allowed range in the library's units (for example
    // "anyMotion.threshold: 25 m/s² is outside 0 to 19.54 m/s² at the 4 g range"), and nothing is
    // recorded or written (outside the fusion modes the ranges are read first, which selects
    // page 1 and then page 0 again). Otherwise records the settings, which begin() and every
    // reconnect or restore write back, and writes them in one configuration window: configuration
    // mode, page 1, the settings, INT_MSK, INT_EN, page 0, back to the recorded mode (about 26 ms
    // plus 21 writes). False when the ranges could not be read (nothing recorded) or a write did
    // not land (retried, counted and logged as usual; the chip gets the recorded settings at the
    // next restore).
    bool setInterruptConfig(const InterruptConfig& config);
    // Reads the settings back from the chip (page 1, without leaving the operation mode) in the
    // same units, converted with the range in force: a round trip gives the rounded values.
    // False when the chip could not be read; `out` is then unchanged.
    bool getInterruptConfig(InterruptConfig& out);
    // Reads INT_STA, which the chip clears by reading: the sources that fired since the last
    // read, as the register shows them. Throws IMUError "Failed to read INT_STA". While the
    // motion event reader runs it takes the events from that reader.
    MotionSources readInterruptStatus();
    // Releases the latched INT pin (SYS_TRIGGER RST_INT, keeping the recorded clock source).
    // False when the write did not land.
    bool resetInterrupt();
    // The motion event reader: each time, it reads INT_STA and, when a source fired, releases the
    // pin and calls `callback` with a MotionEvent. On each rising edge of sysfs GPIO `gpio_pin`
    // (the interrupt reader's sysfs path and rules, a value file that cannot be opened refusing
    // the start; no mock mode on a transport), where every edge also releases the pin, since a
    // pin left latched raises no further edge; or polling INT_STA `rate_hz` times a second on
    // the polling readers' fixed schedule. The reader rules
    // above apply (start refused while it runs, stop from its own callback, teardown stops it
    // after the interrupt reader). A look that a configuration sequence would overlap waits for
    // the sequence (on an edge) or for the next cycle (polling): INT_STA keeps what fired. An
    // event names only sources the settings last given to setInterruptConfig enable (every
    // source before any, the chip's own settings being in force): a look that finds other bits
    // only (a leftover, a bit flipped on the bus) delivers nothing.
    bool startMotionEventReading(int gpio_pin, std::function<void(const MotionEvent&)> callback);
    bool startMotionEventPolling(double rate_hz, std::function<void(const MotionEvent&)> callback);
    void stopMotionEventReading();

    // --- Diagnostics ------------------------------------------------------------------------
    // A consistent copy of the failure counters. Never touches the bus.
    Diagnostics getDiagnostics() const;

  private:
    bool startTimedAsyncReading(double rate_hz,
                                std::function<void(const Timestamped<AllData>&)> callback);
    bool startTimedRawAsyncReading(double rate_hz,
                                   std::function<void(const Timestamped<RawSensorData>&)> callback);

    // The handle's state; its definition is internal to the library.
    struct ORVANE_LOCAL Impl;
    friend struct ImplAccess;  // the library's own code names the state through it
    std::unique_ptr<Impl> impl_;
};

using AllDataSample = Timestamped<BNO055::AllData>;
using RawSample = Timestamped<BNO055::RawSensorData>;

namespace detail {
template <class Sample>
struct StreamState;
}  // namespace detail

// A pull-style stream (BNO055::openStream, openRawStream): the handle's reader fills a bounded
// queue that the caller pops. When the queue is full the oldest sample is dropped and counted
// in the `missed` of the next sample popped, so a consumer that falls behind loses the oldest
// data, never the newest, and the reader never waits for it. Every method may be called from
// any thread except the reader's own (close() and the destructor must not run inside a reader
// callback of the same handle). The stream and its handle may be destroyed in either order.
// In a child of fork() the stream has ended (its reader stayed in the parent) and has a
// descriptor of its own; what was queued can still be popped.
template <class Sample>
class ORVANE_API Stream {
  public:
    // The next sample, waiting up to `timeout` (zero: no wait; negative, or past the steady
    // clock's range: until a sample comes or the stream ends). Nothing when the time-out
    // passed, or when the stream has ended and is empty. Samples queued before the end are
    // still popped.
    std::optional<Sample> pop(std::chrono::nanoseconds timeout);
    // Up to `max` samples already waiting, oldest first, appended to `out`; never waits.
    // Returns how many.
    size_t popAvailable(std::vector<Sample>& out, size_t max = SIZE_MAX);
    // Up to `max` samples, oldest first, appended to `out`, with one wake-up for a whole batch:
    // for a consumer that lets a sample wait up to `maxLatency` rather than wake for each one.
    // Samples already waiting are taken at once. Otherwise the call first waits `maxLatency`
    // (at most `timeout`) while the reader queues without waking it; only the stream's end or a
    // full queue cut that wait short. If nothing came by then, it waits for the first sample
    // for the rest of `timeout` and takes what is there. Returns how many were appended: 0 when
    // the time-out passed or the stream has ended and is empty (ended() tells which), and when
    // `max` is 0 (no wait). Samples queued before the end are still taken.
    // `timeout` bounds the whole call: zero waits for nothing (not the latency either),
    // negative until a sample comes or the stream ends. `maxLatency` zero or negative wakes
    // for the first sample, as pop() does; there is no cap but `timeout`, so a caller that
    // looks at signals between waits passes its slice as `timeout` and calls again. Waits in
    // real time (steady clock), like pop(); a duration past the clock's range is no limit.
    //
    //     std::vector<AllDataSample> batch;
    //     for (;;) {  // wakes about 50 times a second, whatever the rate
    //         batch.clear();
    //         if (stream->popBatch(batch, 1024, 1s, 20ms) == 0 && stream->ended()) break;
    //         for (const AllDataSample& s : batch) use(s);
    //     }
    size_t popBatch(std::vector<Sample>& out, size_t max, std::chrono::nanoseconds timeout,
                    std::chrono::nanoseconds maxLatency);
    // An eventfd, owned by the stream: readable exactly while samples are waiting or the stream
    // has ended (for poll, select, asyncio). Only the stream reads it; do not read or close it.
    int fd() const;
    // True once the reader no longer feeds the stream: closed, the reader stopped, or the
    // handle destroyed.
    bool ended() const;
    // Samples dropped by a full queue since the stream opened.
    uint64_t dropped() const;
    // Stops the reader and returns once it no longer feeds the stream; idempotent.
    void close();
    ~Stream();  // close()

    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;  // closes the stream it held
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

  private:
    friend class BNO055;
    ORVANE_LOCAL explicit Stream(std::shared_ptr<detail::StreamState<Sample>> state);
    std::shared_ptr<detail::StreamState<Sample>> state_;
};

extern template class Stream<AllDataSample>;
extern template class Stream<RawSample>;

// Roll, pitch and yaw in degrees (x = roll in [-180, 180], y = pitch in [-90, 90], z = yaw in
// [0, 360]) from a quaternion, as the host computes them; the quaternion is used as given.
// Pure and thread-safe.
ORVANE_API Vector3 toEulerDegrees(const Quaternion& q);

}  // namespace orvane
