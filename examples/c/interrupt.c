/* Read raw data on each rising edge of the chip's interrupt line (sysfs GPIO 17) for a while.
 *   interrupt [SECONDS [PORT]]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node
 * Needs the chip with its INT pin wired to GPIO 17; the library does not program the chip's
 * interrupt sources, so edges come once the application has enabled some. */
#define _POSIX_C_SOURCE 200809L
#include "open_device.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define GPIO_PIN 17

/* The reader waits on the line's sysfs value file, which exists once the pin is exported. */
static int gpio_reachable(void) {
    char value[64];
    snprintf(value, sizeof value, "/sys/class/gpio/gpio%d/value", GPIO_PIN);
    return access(value, R_OK) == 0 || access("/sys/class/gpio/export", W_OK) == 0;
}

/* Runs on the reader's thread; user_data is what was passed at start. */
static void on_edge(const bno055_raw_sensor_data_t* data, void* user_data) {
    long* count = user_data;
    ++*count;
    printf("accel %.2f %.2f %.2f m/s^2\n", data->accel.x, data->accel.y, data->accel.z);
}

int main(int argc, char** argv) {
    if (!gpio_reachable()) {
        fprintf(stderr,
                "interrupt: this example needs the chip's INT pin wired to GPIO %d and the sysfs "
                "GPIO interface, which this machine does not offer this user: neither "
                "/sys/class/gpio/gpio%d/value can be read nor /sys/class/gpio/export written (a "
                "kernel with CONFIG_GPIO_SYSFS, and the group gpio)\n",
                GPIO_PIN, GPIO_PIN);
        return 1;
    }
    const long seconds = argc > 1 ? atol(argv[1]) : 5;
    if (seconds <= 0) {
        fprintf(stderr, "usage: interrupt [SECONDS [PORT]]\n");
        return 2;
    }
    bno055_t* imu = open_device(argc > 2 ? argv[2] : "/dev/ttyUSB0");
    long edges = 0;
    if (!imu || !bno055_begin(imu, 7) ||
        !bno055_start_interrupt_driven_reading(imu, GPIO_PIN, on_edge, &edges)) {
        bno055_destroy(imu);
        return 1;
    }
    const struct timespec wait = {seconds, 0};
    nanosleep(&wait, NULL);
    bno055_stop_interrupt_driven_reading(imu);
    bno055_destroy(imu);
    printf("%ld edges\n", edges);
    return 0;
}
