/* The examples take one path: a serial port, or an i2c-dev node (/dev/i2c-N, chip at 0x28). */
#ifndef ORVANE_EXAMPLE_OPEN_DEVICE_H
#define ORVANE_EXAMPLE_OPEN_DEVICE_H

#include <orvane/bno055_c.h>

#include <stdio.h>
#include <string.h>

/* The handle, or NULL, having said so, when no BNO055 answers on `path` within about a second. */
static bno055_t* open_device(const char* path) {
    bno055_t* imu = strncmp(path, "/dev/i2c", 8) == 0
                        ? bno055_create_i2c(BNO055_DEFAULT_I2C_ADDRESS, path)
                        : bno055_create_uart(path, 115200);
    if (imu && bno055_probe(imu) != 0xA0) {
        fprintf(stderr,
                "no BNO055 answers on %s: connect one, or run orvane-sim and pass the port it "
                "prints\n",
                path);
        bno055_destroy(imu);
        return NULL;
    }
    return imu;
}

#endif
