// orvane: Linux driver for the Bosch BNO055 nine-axis orientation sensor.
//
// One class, BNO055, drives one chip on one bus (i2c-dev, the chip's serial framing, or a
// caller-supplied Transport). Records are plain copyable aggregates; none owns a resource.
#pragma once

#include <orvane/export.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
}  // namespace reg

// The value CHIP_ID reads on a BNO055.
inline constexpr uint8_t kChipId = 0xA0;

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
    // holding a NUL character never opens (begin() fails with the open error).
    explicit BNO055(uint8_t address = 0x28, std::string_view device = "/dev/i2c-1");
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

    // Stops the asynchronous, raw and interrupt readers (in that order), closes the bus and
    // destroys the transport, logger and callbacks. A callback in flight may go on using the
    // handle until it returns; readers can no longer be started. It may run inside one of the
    // handle's own callbacks (when that callback drops the last owner): the other readers are
    // stopped then, and the calling reader finishes its cycle and releases everything as it ends.
    ~BNO055();

    // Sends library messages to `logger` instead of standard error; an empty function restores
    // standard error. Call it while no other thread uses the handle (before begin() and before
    // any reader starts).
    void setLogger(Logger logger);

    // --- Bring-up and configuration ------------------------------------------------------
    // Register writes in these sequences are retried, counted and logged by the handle; a write
    // that still fails does not stop the sequence. Each sequence (and each offsets access,
    // reconnect and restore) runs whole, one at a time, whichever thread calls it, so the chip
    // ends in the configuration the last call asked for. Readers keep reading between the
    // steps but never deliver a frame read while a sequence runs.

    // Opens the bus, detects the chip (CHIP_ID 0xA0), resets it, selects normal power, page 0,
    // default units and the recorded clock source, writes the recorded axis remap and signs
    // (where they differ from the chip's defaults), then enters `mode`; at least 726 ms. False
    // when the bus cannot be opened, the chip is not detected before or after the reset (the
    // bus then stays open), or a write of the sequence failed for good (logged as
    // "BNO055 initialisation failed: could not write <register>").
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
    // Configuration mode, then suspend power mode. enterNormalMode() restores normal power and
    // the recorded mode, which after enterSuspendMode() is configuration mode unless setMode()
    // was called in between.
    void enterSuspendMode();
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
    // thread has ended, after the read and callback in progress. Start and stop of one reader
    // must come from one thread at a time. A thread that cannot be created is reported as
    // std::system_error.
    //
    // The async reader reads every output in one 45-byte burst per cycle and, while automatic
    // calibration is armed, checks the calibration status and saves it once. The raw reader
    // reads the three raw vectors in one 18-byte burst. Cycles start `1 / rate_hz` apart on a
    // fixed schedule; a cycle that takes longer is followed at once, without catch-up bursts.
    // A rate that gives no positive whole period in microseconds (0, negative, NaN, above
    // 1 MHz) reads back to back; a positive rate too small to give a period waits the longest.
    // A failed read is logged and skipped; the reader keeps going. A frame read while the handle
    // runs a configuration sequence is skipped quietly (the chip's outputs are then zeros or
    // configuration registers). An all-zero frame, which no sensing mode produces, makes the
    // reader check OPR_MODE: a chip that reset itself gets the recorded configuration back.
    bool startAsyncReading(double rate_hz, std::function<void(const AllData&)> callback);
    void stopAsyncReading();
    bool startRawAsyncReading(double rate_hz, std::function<void(const RawSensorData&)> callback);
    void stopRawAsyncReading();
    // Reads the raw vectors on each rising edge of sysfs GPIO `gpio_pin` (exported, set to
    // input and rising edges under /sys/class/gpio, unexported on stop); stop takes effect
    // within 100 ms. On an open custom transport there is no line to wait on: raw data is
    // delivered every 10 ms instead. When the pin's value file cannot be opened the thread logs
    // the error and ends by itself; the next stop, start or teardown joins it.
    bool startInterruptDrivenReading(int gpio_pin,
                                     std::function<void(const RawSensorData&)> callback);
    void stopInterruptDrivenReading();

    // --- Diagnostics ------------------------------------------------------------------------
    // A consistent copy of the failure counters. Never touches the bus.
    Diagnostics getDiagnostics() const;

  private:
    // The handle's state; its definition is internal to the library.
    struct ORVANE_LOCAL Impl;
    friend struct ImplAccess;  // the library's own code names the state through it
    std::unique_ptr<Impl> impl_;
};

// Roll, pitch and yaw in degrees (x = roll in [-180, 180], y = pitch in [-90, 90], z = yaw in
// [0, 360]) from a quaternion, as the host computes them; the quaternion is used as given.
// Pure and thread-safe.
ORVANE_API Vector3 toEulerDegrees(const Quaternion& q);

}  // namespace orvane
