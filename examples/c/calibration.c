/* Restore a saved calibration, or wait for the chip to calibrate and save it.
 *   calibration FILE [PORT]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node */
#define _POSIX_C_SOURCE 200809L
#include "open_device.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: calibration FILE [PORT]\n");
        return 2;
    }
    /* Checked first: a first run has no file yet, which is no error, and the file is never
     * written over something that is not one (a device node given first by mistake). */
    struct stat st;
    const int saved = stat(argv[1], &st) == 0;
    if (saved && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "calibration: %s is not a file (usage: calibration FILE [PORT])\n",
                argv[1]);
        return 2;
    }
    bno055_t* imu = open_device(argc > 2 ? argv[2] : "/dev/ttyUSB0");
    int status = 1;
    if (imu && bno055_begin(imu, 12)) {
        if (saved) {
            if (bno055_load_calibration_file(imu, argv[1])) {
                printf("restored calibration from %s\n", argv[1]);
                status = 0;
            }
        } else {
            printf("no saved calibration yet: it will be saved once the chip is calibrated\n");
            printf(
                "calibrating: keep still, then turn through six orientations and a figure "
                "eight, until every level (sys, gyro, accel, mag) reaches 3, for up to 60 s; "
                "orvane-sim calibrates only when started with --calibration progress:SECONDS "
                "or full\n");
            fflush(stdout);
            const struct timespec pause = {0, 100 * 1000 * 1000};
            for (int tries = 0; tries < 600 && !bno055_is_fully_calibrated(imu); ++tries) {
                nanosleep(&pause, NULL);
            }
            bno055_calibration_status_t levels = {0, 0, 0, 0};
            if (!bno055_is_fully_calibrated(imu)) {
                bno055_get_calibration_status(imu, &levels);
                fprintf(stderr, "not calibrated after 60 s (sys=%u gyro=%u accel=%u mag=%u)\n",
                        levels.sys, levels.gyro, levels.accel, levels.mag);
            } else if (bno055_save_calibration_file(imu, argv[1])) {
                printf("saved calibration to %s\n", argv[1]);
                status = 0;
            }
        }
    }
    bno055_destroy(imu);
    return status;
}
