/* Read raw data on each rising edge of the chip's interrupt line (sysfs GPIO 17) for a while.
 *   interrupt [PORT [SECONDS]]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node */
#define _POSIX_C_SOURCE 200809L
#include "open_device.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Runs on the reader's thread; user_data is what was passed at start. */
static void on_edge(const bno055_raw_sensor_data_t* data, void* user_data) {
    long* count = user_data;
    ++*count;
    printf("accel %.2f %.2f %.2f m/s^2\n", data->accel.x, data->accel.y, data->accel.z);
}

int main(int argc, char** argv) {
    bno055_t* imu = open_device(argc > 1 ? argv[1] : "/dev/ttyUSB0");
    const long seconds = argc > 2 ? atol(argv[2]) : 5;
    long edges = 0;
    if (!imu || !bno055_begin(imu, 7)) {
        bno055_destroy(imu);
        return 1;
    }
    bno055_start_interrupt_driven_reading(imu, 17, on_edge, &edges);
    const struct timespec wait = {seconds, 0};
    nanosleep(&wait, NULL);
    bno055_stop_interrupt_driven_reading(imu);
    bno055_destroy(imu);
    printf("%ld edges\n", edges);
    return 0;
}
