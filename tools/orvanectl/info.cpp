// info and read: the chip's state and one sample of every output, as "key: value" lines.
#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/device.hpp"
#include "tools/orvanectl/output.hpp"
#include "tools/orvanectl/terminal.hpp"

#include <cstdio>
#include <optional>

namespace orvanectl {

using orvane::BNO055;

namespace {
// Applied to the chip's own Euler angles only; the host's come out of toEulerDegrees in degrees
// already.
constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
}  // namespace

// The bus settings are printed before the chip is touched, so a failed bring-up still shows which
// device was tried.
int runInfo(const BusSettings& o) {
    std::printf("bus: %s\n", o.serial() ? "serial" : "i2c");
    std::printf("device: %s\n", o.device().c_str());
    if (o.serial()) {
        std::printf("baud: %d\n", o.baud);
    } else {
        std::printf("address: 0x%02X\n", o.address);
    }
    // Piped stdout is held in a buffer; flushing here puts these lines ahead of whatever the
    // bring-up writes to stderr.
    std::fflush(stdout);

    BNO055 imu = makeDevice(o);
    try {
        // On a Failure the report still gets its begin line, then the exception goes on to main,
        // which flushes stdout, prints the reason and returns kExitFailed.
        bringUp(imu, o);
    } catch (const Failure&) {
        std::printf("begin: failed\n");
        throw;
    }
    std::printf("begin: ok\n");

    // Read back from the chip rather than taken from the settings. A difference is only a warning:
    // the rest is printed and the exit status stays 0.
    const orvane::OpMode mode = imu.getMode();
    std::printf("mode: %s\n", modeText(mode).c_str());
    if (mode != o.mode)
        warn(o.minLevel, "the chip reports mode " + modeText(mode) + ", not " + modeText(o.mode));
    const orvane::CalibrationStatus cal = imu.getCalibrationStatus();
    std::printf("calibration_sys: %u\n", cal.sys);
    std::printf("calibration_gyro: %u\n", cal.gyro);
    std::printf("calibration_accel: %u\n", cal.accel);
    std::printf("calibration_mag: %u\n", cal.mag);
    std::printf("fully_calibrated: %s\n", cal.isFullyCalibrated() ? "yes" : "no");
    const orvane::Diagnostics d = imu.getDiagnostics();
    std::printf("read_failures: %u\n", d.read_failures);
    std::printf("write_failures: %u\n", d.write_failures);
    std::printf("reconnect_attempts: %u\n", d.reconnect_attempts);
    std::printf("inconsistent_frames: %u\n", d.inconsistent_frames);
    std::printf("overruns_retried: %u\n", d.overruns_retried);
    std::printf("configurations_restored: %u\n", d.configurations_restored);
    return kExitOk;
}

// Takes one sample and prints it whole or not at all: an empty result throws before the first line
// is out.
int runRead(const BusSettings& o) {
    BNO055 imu = openChip(o);
    const std::optional<BNO055::AllData> d = imu.getAllDataNoexcept();
    if (!d) throw Failure("reading the chip's outputs failed");
    // Computed from the same sample's quaternion, so euler_chip and euler_quaternion describe the
    // same moment and can be compared.
    const orvane::Vector3 host = orvane::toEulerDegrees(d->quat);
    std::printf("acceleration: %s m/s²\n", xyz(d->accel).c_str());
    std::printf("magnetic_field: %s µT\n", xyz(d->mag).c_str());
    std::printf("angular_rate: %s rad/s\n", xyz(d->gyro).c_str());
    std::printf("euler_chip: roll=%.3f pitch=%.3f heading=%.3f °\n", d->euler.x * kRadToDeg,
                d->euler.y * kRadToDeg, d->euler.z * kRadToDeg);
    std::printf("euler_quaternion: roll=%.3f pitch=%.3f yaw=%.3f °\n", host.x, host.y, host.z);
    std::printf("quaternion: w=%.4f x=%.4f y=%.4f z=%.4f\n", d->quat.w, d->quat.x, d->quat.y,
                d->quat.z);
    std::printf("linear_acceleration: %s m/s²\n", xyz(d->linear_accel).c_str());
    std::printf("gravity: %s m/s²\n", xyz(d->gravity).c_str());
    std::printf("temperature: %d °C\n", d->temp);
    return kExitOk;
}

}  // namespace orvanectl
