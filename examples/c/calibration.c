/* Restore a saved calibration, or wait for the chip to calibrate and save it.
 *   calibration FILE [PORT]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node */
#define _POSIX_C_SOURCE 200809L
#include "open_device.h"

#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: calibration FILE [PORT]\n");
        return 2;
    }
    bno055_t* imu = open_device(argc > 2 ? argv[2] : "/dev/ttyUSB0");
    int status = 1;
    if (imu && bno055_begin(imu, 12)) {
        if (bno055_load_calibration_file(imu, argv[1])) {
            printf("restored calibration from %s\n", argv[1]);
            status = 0;
        } else {
            const struct timespec pause = {0, 100 * 1000 * 1000};
            for (int tries = 0; tries < 600 && !bno055_is_fully_calibrated(imu); ++tries) {
                nanosleep(&pause, NULL);
            }
            if (bno055_is_fully_calibrated(imu) && bno055_save_calibration_file(imu, argv[1])) {
                printf("saved calibration to %s\n", argv[1]);
                status = 0;
            }
        }
    }
    bno055_destroy(imu);
    return status;
}
