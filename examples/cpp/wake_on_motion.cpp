// Wait for the device to move (any-motion), then report when it is put down (still for 2 s).
// The chip runs in low-power mode meanwhile.
//   wake_on_motion [PORT]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node
// The chip watches its own sensors; this polls its interrupt status 50 times a second. With the
// chip's INT pin wired to a GPIO, startMotionEventReading(gpio, ...) waits on its edges instead.
#include "open_device.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

int main(int argc, char** argv) {
    auto imu = openDevice(argc > 1 ? argv[argc - 1] : "/dev/ttyUSB0");
    if (!imu || !imu->begin(orvane::OpMode::NDOF)) return 1;

    orvane::InterruptConfig config;
    config.anyMotion.enabled = config.anyMotion.drivesPin = true;
    config.anyMotion.threshold = 1.0f;  // m/s² between two samples: a bump, a lift
    config.noMotion.enabled = config.noMotion.drivesPin = true;
    config.noMotion.threshold = 0.3f;  // m/s²: below this on every axis counts as still
    config.noMotion.duration = 2.0f;   // seconds
    if (!imu->setInterruptConfig(config)) return 1;
    // While it lies still, only the accelerometer runs; the any-motion wakes the other sensors.
    imu->enterLowPowerMode();

    std::mutex mutex;
    std::condition_variable changed;
    bool moved = false, putDown = false;
    // On the reader's thread: note what fired and let main() report it.
    imu->startMotionEventPolling(50.0, [&](const orvane::MotionEvent& e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (e.sources.contains(orvane::MotionSource::AnyMotion)) moved = true;
        if (moved && e.sources.contains(orvane::MotionSource::NoMotion)) putDown = true;
        changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return moved; });
    std::printf("woke on motion\n");
    std::fflush(stdout);
    changed.wait(lock, [&] { return putDown; });
    std::printf("put down\n");
    lock.unlock();
    imu->stopMotionEventReading();
    return 0;
}
