/* Bring the chip up and read it once.
 *   read_once [PORT]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node */
#include "open_device.h"

#include <stdio.h>

int main(int argc, char** argv) {
    bno055_t* imu = open_device(argc > 1 ? argv[1] : "/dev/ttyUSB0");
    bno055_quaternion_t q;
    int8_t temperature = 0;
    int status = 1;
    if (imu && bno055_begin(imu, 12) && bno055_get_quaternion(imu, &q) &&
        bno055_get_temperature(imu, &temperature)) {
        const bno055_vector3_t e = bno055_to_euler_degrees(&q);
        printf("roll %.2f pitch %.2f yaw %.2f deg\n", e.x, e.y, e.z);
        printf("temperature %d C\n", temperature);
        status = 0;
    }
    bno055_destroy(imu);
    return status;
}
