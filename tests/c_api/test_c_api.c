/* The library used from C: a C program, compiled by the C compiler and linked against the
 * shared library, drives a simulated chip on a serial pseudo-terminal through bno055_* calls
 * only. The interrupt reader runs against real kernel edge notifications on a fake sysfs gpio
 * tree in private namespaces (skipped where those are refused). */
#define _GNU_SOURCE
#include <orvane/bno055_c.h>

#include "sim_shim.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int passed;
static int failed;

static void check(int ok, const char* what, int line) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED line %d: %s\n", line, what);
    }
}
#define CHECK(condition) check((condition) ? 1 : 0, #condition, __LINE__)

static void sleep_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static int write_text(const char* path, const char* text) {
    FILE* f = fopen(path, "w");
    if (!f) return -1;
    fputs(text, f);
    return fclose(f);
}

/* Before any thread exists: a tmpfs over /sys/class with gpio17/value linked to the host name,
 * whose every change raises POLLPRI on open descriptors like a GPIO edge. */
static const char* fake_gpio(void) {
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) return "private namespaces refused";
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return "mounts not private";
    if (mount("tmpfs", "/sys/class", "tmpfs", 0, NULL) != 0) return "no tmpfs over /sys/class";
    if (mkdir("/sys/class/gpio", 0755) != 0 || mkdir("/sys/class/gpio/gpio17", 0755) != 0) {
        return "cannot create the gpio tree";
    }
    write_text("/sys/class/gpio/export", "");
    write_text("/sys/class/gpio/unexport", "");
    write_text("/sys/class/gpio/gpio17/direction", "");
    write_text("/sys/class/gpio/gpio17/edge", "");
    if (symlink("/proc/sys/kernel/hostname", "/sys/class/gpio/gpio17/value") != 0) {
        return "cannot link the value file";
    }
    return NULL;
}

struct edge_count {
    int calls;
    int wrong_user_data;
    const void* expected;
};

static struct edge_count edges;

static void on_edge(const bno055_raw_sensor_data_t* data, void* user_data) {
    (void)data;
    if (user_data != edges.expected) ++edges.wrong_user_data;
    __atomic_add_fetch(&edges.calls, 1, __ATOMIC_SEQ_CST);
}

static int edge_calls(void) {
    return __atomic_load_n(&edges.calls, __ATOMIC_SEQ_CST);
}

struct motion_count {
    int calls;
    int wrong;
    const void* expected;
};

static struct motion_count motions;

static void on_motion(const bno055_motion_event_t* event, void* user_data) {
    if (user_data != motions.expected || event->sources != BNO055_NO_MOTION ||
        event->timestamp_ns <= 0) {
        ++motions.wrong;
    }
    __atomic_add_fetch(&motions.calls, 1, __ATOMIC_SEQ_CST);
}

/* Timestamped all-data samples seen by a C callback. */
struct sample_log {
    const void* expected;
    int calls; /* read by the main thread with atomics */
    int wrong;
    int64_t last_ns;
};
static struct sample_log samples_seen;

static void on_sample(const bno055_all_data_sample_t* s, void* user_data) {
    struct sample_log* log = &samples_seen;
    const int n = __atomic_load_n(&log->calls, __ATOMIC_SEQ_CST);
    if (user_data != log->expected || s->sequence != (uint64_t)n ||
        (n > 0 && s->timestamp_ns <= log->last_ns) || fabsf(s->data.gravity.z) < 5.0f)
        ++log->wrong;
    log->last_ns = s->timestamp_ns;
    __atomic_add_fetch(&log->calls, 1, __ATOMIC_SEQ_CST);
}

int main(void) {
    const char* gpio_skip = fake_gpio();
    const char* port = sim_start();
    CHECK(port != NULL);
    if (!port) return 1;

    bno055_t* imu = bno055_create_uart(port, 115200);
    CHECK(imu != NULL);
    CHECK(bno055_begin(imu, 12));
    CHECK(bno055_get_mode(imu) == 12);
    sleep_ms(50);

    bno055_vector3_t v;
    bno055_quaternion_t q;
    int8_t temperature = 0;
    CHECK(bno055_get_accelerometer(imu, &v) && fabsf(v.z) > 5.0f);
    CHECK(bno055_get_gravity(imu, &v) &&
          fabsf(sqrtf(v.x * v.x + v.y * v.y + v.z * v.z) - 9.81f) < 0.1f);
    CHECK(bno055_get_magnetometer(imu, &v));
    CHECK(bno055_get_gyroscope(imu, &v));
    CHECK(bno055_get_euler_angles(imu, &v));
    CHECK(bno055_get_linear_acceleration(imu, &v));
    CHECK(bno055_get_quaternion(imu, &q) &&
          fabsf(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z - 1.0f) < 0.01f);
    CHECK(bno055_get_temperature(imu, &temperature) && temperature == 25);
    bno055_raw_sensor_data_t raw;
    CHECK(bno055_get_raw_sensor_data(imu, &raw));
    v = bno055_to_euler_degrees(&q);
    CHECK(v.z >= 0.0f && v.z <= 360.0f);

    bno055_calibration_status_t status;
    sim_set_calibration_status(0xE4);
    CHECK(bno055_get_calibration_status(imu, &status) && status.sys == 3 && status.gyro == 2 &&
          status.accel == 1 && status.mag == 0);
    CHECK(!bno055_is_fully_calibrated(imu));
    sim_set_calibration_status(0xFF);
    CHECK(bno055_is_fully_calibrated(imu));

    bno055_diagnostics_t diag;
    CHECK(bno055_get_diagnostics(imu, &diag) && diag.read_failures == 0 &&
          diag.write_failures == 0 && diag.reconnect_attempts == 0);

    /* Calibration files round trip through the chip's offset registers. */
    char path[] = "/tmp/orvane-c-api-XXXXXX";
    const int fd = mkstemp(path);
    CHECK(fd >= 0);
    close(fd);
    uint8_t before[22], after[22];
    sim_offsets(before);
    CHECK(bno055_save_calibration_file(imu, path));
    struct stat st;
    CHECK(stat(path, &st) == 0 && st.st_size == 22);
    CHECK(bno055_load_calibration_file(imu, path));
    sim_offsets(after);
    CHECK(memcmp(before, after, sizeof before) == 0);
    CHECK(bno055_get_mode(imu) == 12);
    unlink(path);

    bno055_set_ext_crystal_use(imu, true);
    bno055_enter_suspend_mode(imu);
    bno055_enter_normal_mode(imu);
    CHECK(bno055_get_mode(imu) == 0);
    bno055_set_mode(imu, 12);
    CHECK(bno055_reset(imu));
    CHECK(bno055_get_mode(imu) == 12);

    /* Motion events: settings in physical units, read back as the registers hold them. A
     * zeroed record is valid: a source that is off takes the nearest settings. */
    bno055_interrupt_config_t motion;
    memset(&motion, 0, sizeof motion);
    motion.any_motion.enabled = true;
    motion.any_motion.drives_pin = true;
    motion.any_motion.threshold = 1.0f; /* 13 steps of 7.81 mg at the 4 g of a fusion mode */
    motion.any_motion.samples = 2;
    motion.any_motion.axes.x = motion.any_motion.axes.z = true;
    CHECK(bno055_set_interrupt_config(imu, &motion));
    CHECK(sim_peek(1, 0x11) == 13 && sim_peek(1, 0x12) == (0x01 | 0x05 << 2));
    CHECK(sim_peek(1, 0x10) == BNO055_ANY_MOTION && sim_peek(1, 0x0F) == BNO055_ANY_MOTION);
    bno055_interrupt_config_t back;
    CHECK(bno055_get_interrupt_config(imu, &back));
    CHECK(back.any_motion.enabled && back.any_motion.drives_pin && back.any_motion.samples == 2);
    CHECK(fabsf(back.any_motion.threshold - 13 * 4 / 512.0f * 9.80665f) < 1e-4f);
    CHECK(back.any_motion.axes.x && !back.any_motion.axes.y && back.any_motion.axes.z);
    CHECK(!back.high_g.enabled && back.high_g.duration == 2.0f);
    motion.any_motion.threshold = 25.0f; /* beyond 19.53: refused, logged, nothing written */
    const size_t seen = sim_transactions();
    CHECK(!bno055_set_interrupt_config(imu, &motion));
    CHECK(sim_transactions() == seen && sim_peek(1, 0x11) == 13);
    CHECK(strcmp(bno055_motion_source_name(BNO055_NO_MOTION), "no_motion") == 0);
    CHECK(strcmp(bno055_motion_source_name(0x100 | BNO055_HIGH_G), "unknown") == 0);

    /* Only no-motion enabled, with a delay longer than the test, so only what the test sets
     * shows in INT_STA; an event names enabled sources only. */
    memset(&motion, 0, sizeof motion);
    motion.no_motion.enabled = true;
    motion.no_motion.duration = 336.0f;
    CHECK(bno055_set_interrupt_config(imu, &motion));
    sim_poke(0, 0x37, BNO055_HIGH_G);
    CHECK(bno055_read_interrupt_status(imu) == BNO055_HIGH_G);
    CHECK(bno055_reset_interrupt(imu));
    static int motion_token;
    motions.expected = &motion_token;
    sim_poke(0, 0x37, BNO055_NO_MOTION);
    CHECK(bno055_start_motion_event_polling(imu, 50.0, on_motion, &motion_token));
    CHECK(!bno055_start_motion_event_polling(imu, 50.0, on_motion, &motion_token));
    for (int waited = 0; __atomic_load_n(&motions.calls, __ATOMIC_SEQ_CST) < 1 && waited < 3000;
         waited += 5)
        sleep_ms(5);
    bno055_stop_motion_event_reading(imu);
    CHECK(motions.calls >= 1 && motions.wrong == 0);
    sim_poke(0, 0x37, 0);

    /* The interrupt reader with a C callback. */
    if (gpio_skip) {
        printf("SKIPPED interrupt reader: %s\n", gpio_skip);
    } else {
        static int token;
        edges.expected = &token;
        CHECK(bno055_start_interrupt_driven_reading(imu, 17, on_edge, &token));
        CHECK(!bno055_start_interrupt_driven_reading(imu, 17, on_edge, &token));
        sleep_ms(300); /* the reader exports the pin and opens its value file */
        for (int n = 1; n <= 3; ++n) {
            char name[16];
            snprintf(name, sizeof name, "edge%d", n);
            CHECK(sethostname(name, strlen(name)) == 0);
            for (int waited = 0; edge_calls() < n && waited < 3000; waited += 5)
                sleep_ms(5);
            CHECK(edge_calls() == n);
        }
        bno055_stop_interrupt_driven_reading(imu);
        CHECK(edges.wrong_user_data == 0);
    }

    /* Timestamped samples on a C callback, then a raw stream popped and polled. */
    static int sample_token;
    samples_seen.expected = &sample_token;
    bno055_reader_options_t options = {0, -1, -1};
    CHECK(bno055_set_reader_options(imu, &options));
    CHECK(bno055_start_async_reading_timestamped(imu, 50.0, on_sample, &sample_token));
    CHECK(!bno055_start_async_reading_timestamped(imu, 50.0, on_sample, &sample_token));
    CHECK(bno055_open_stream(imu, 50.0, 16) == NULL); /* the same reader */
    for (int waited = 0;
         __atomic_load_n(&samples_seen.calls, __ATOMIC_SEQ_CST) < 5 && waited < 3000; waited += 5)
        sleep_ms(5);
    bno055_stop_async_reading(imu);
    CHECK(samples_seen.calls >= 5 && samples_seen.wrong == 0);

    bno055_stream_t* stream = bno055_open_raw_stream(imu, 50.0, 16);
    CHECK(stream != NULL);
    if (stream) {
        bno055_raw_sample_t r[3];
        bno055_all_data_sample_t wrong_kind;
        CHECK(bno055_stream_pop(stream, &wrong_kind, 0) == -1);
        struct pollfd p = {bno055_stream_fd(stream), POLLIN, 0};
        CHECK(poll(&p, 1, 3000) == 1);
        for (int i = 0; i < 3; ++i)
            CHECK(bno055_raw_stream_pop(stream, &r[i], 3000) == 1);
        CHECK(r[1].sequence == r[0].sequence + 1 && r[2].sequence == r[1].sequence + 1);
        CHECK(r[2].timestamp_ns > r[1].timestamp_ns && r[1].timestamp_ns > r[0].timestamp_ns);
        CHECK(fabsf(r[2].data.accel.z) > 5.0f);
        bno055_stop_raw_async_reading(imu);
        bno055_raw_sample_t rest[16];
        int taken;
        while ((taken = bno055_raw_stream_pop_batch(stream, rest, 16, -1, 20)) > 0) {
        }
        CHECK(taken == -1);                                       /* drained, then ended */
        CHECK(bno055_raw_stream_pop(stream, &rest[0], -1) == -1); /* ended */
        bno055_stream_close(stream);
    }
    stream = bno055_open_stream(imu, 50.0, 16);
    CHECK(stream != NULL);
    bno055_all_data_sample_t sample;
    CHECK(stream && bno055_stream_pop(stream, &sample, 3000) == 1 && sample.sequence == 0);

    bno055_destroy(imu); /* with the stream open: the stream ends and outlives its handle */
    CHECK(stream && bno055_stream_pop(stream, &sample, -1) != 0);
    bno055_stream_close(stream);
    sim_stop();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
