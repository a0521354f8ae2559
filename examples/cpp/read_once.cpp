// Bring the chip up and read every output once.
//   read_once [PORT]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node
#include "open_device.hpp"

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    auto imu = openDevice(argc > 1 ? argv[1] : "/dev/ttyUSB0");
    if (!imu || !imu->begin(orvane::OpMode::NDOF)) return 1;

    const std::optional<orvane::BNO055::AllData> d = imu->getAllDataNoexcept();
    if (!d) return 1;
    const orvane::Vector3 e = orvane::toEulerDegrees(d->quat);
    std::printf("roll %.2f pitch %.2f yaw %.2f deg\n", e.x, e.y, e.z);
    std::printf("gravity %.2f %.2f %.2f m/s^2\n", d->gravity.x, d->gravity.y, d->gravity.z);
    std::printf("temperature %d C\n", d->temp);
    return 0;
}
