/* The examples take one path: a serial port, or an i2c-dev node (/dev/i2c-N, chip at 0x28). */
#ifndef ORVANE_EXAMPLE_OPEN_DEVICE_H
#define ORVANE_EXAMPLE_OPEN_DEVICE_H

#include <orvane/bno055_c.h>

#include <string.h>

static bno055_t* open_device(const char* path) {
    if (strncmp(path, "/dev/i2c", 8) == 0) return bno055_create_i2c(0x28, path);
    return bno055_create_uart(path, 115200);
}

#endif
