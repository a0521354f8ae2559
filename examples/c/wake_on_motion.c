/* Wait for the device to move (any-motion), then report when it is put down (still for 2 s).
 * The chip runs in low-power mode meanwhile.
 *   wake_on_motion [PORT]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node
 * The chip watches its own sensors; this polls its interrupt status 50 times a second. With the
 * chip's INT pin wired to a GPIO, bno055_start_motion_event_reading(h, gpio, ...) waits on its
 * edges instead. */
#define _POSIX_C_SOURCE 200809L
#include "open_device.h"

#include <pthread.h>
#include <stdio.h>

struct state {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int moved;
    int put_down;
};

/* Runs on the reader's thread; user_data is the state passed at start. */
static void on_event(const bno055_motion_event_t* event, void* user_data) {
    struct state* s = user_data;
    pthread_mutex_lock(&s->mutex);
    if (event->sources & BNO055_ANY_MOTION) s->moved = 1;
    if (s->moved && (event->sources & BNO055_NO_MOTION)) s->put_down = 1;
    pthread_cond_broadcast(&s->changed);
    pthread_mutex_unlock(&s->mutex);
}

int main(int argc, char** argv) {
    bno055_t* imu = open_device(argc > 1 ? argv[argc - 1] : "/dev/ttyUSB0");
    bno055_interrupt_config_t config = {0}; /* every source off */
    struct state s = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
    if (!imu) return 1;
    if (!bno055_begin(imu, 12 /* NDOF */)) {
        bno055_destroy(imu);
        return 1;
    }
    config.any_motion.enabled = config.any_motion.drives_pin = true;
    config.any_motion.threshold = 1.0f; /* m/s² between two samples: a bump, a lift */
    config.any_motion.samples = 1;
    config.any_motion.axes.x = config.any_motion.axes.y = config.any_motion.axes.z = true;
    config.no_motion.enabled = config.no_motion.drives_pin = true;
    config.no_motion.threshold = 0.3f; /* m/s²: below this on every axis counts as still */
    config.no_motion.duration = 2.0f;  /* seconds */
    config.no_motion.samples = 1;
    config.no_motion.axes = config.any_motion.axes; /* the chip shares them */
    if (!bno055_set_interrupt_config(imu, &config)) {
        bno055_destroy(imu);
        return 1;
    }
    /* While it lies still, only the accelerometer runs; the any-motion wakes the other sensors. */
    bno055_enter_low_power_mode(imu);
    if (!bno055_start_motion_event_polling(imu, 50.0, on_event, &s)) {
        bno055_destroy(imu);
        return 1;
    }
    pthread_mutex_lock(&s.mutex);
    while (!s.moved)
        pthread_cond_wait(&s.changed, &s.mutex);
    printf("woke on motion\n");
    fflush(stdout);
    while (!s.put_down)
        pthread_cond_wait(&s.changed, &s.mutex);
    printf("put down\n");
    pthread_mutex_unlock(&s.mutex);
    bno055_stop_motion_event_reading(imu);
    bno055_destroy(imu);
    return 0;
}
