// Stream orientation at 50 Hz for two seconds with a callback on the reader's thread.
//   stream [PORT]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node
#include "open_device.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    auto imu = openDevice(argc > 1 ? argv[1] : "/dev/ttyUSB0");
    if (!imu || !imu->begin(orvane::OpMode::NDOF)) return 1;

    // The callback runs on the reader's thread: keep it short and hand data over safely.
    std::mutex mutex;
    orvane::Quaternion latest;
    std::atomic<int> samples{0};
    imu->startAsyncReading(50.0, [&](const orvane::BNO055::AllData& d) {
        std::lock_guard<std::mutex> lock(mutex);
        latest = d.quat;
        ++samples;
    });
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::lock_guard<std::mutex> lock(mutex);
        const orvane::Vector3 e = orvane::toEulerDegrees(latest);
        std::printf("yaw %6.2f deg after %d samples\n", e.z, samples.load());
    }
    imu->stopAsyncReading();
    return samples > 0 ? 0 : 1;
}
