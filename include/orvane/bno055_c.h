/* orvane: C interface to the BNO055 driver.
 *
 * A bno055_t stands for one driver handle, created by bno055_create_i2c() or
 * bno055_create_uart() and released only by bno055_destroy(). Every function is a thin wrapper
 * over one driver operation and never lets a C++ exception through:
 *   - a NULL handle (or a NULL out-parameter, path or callback) makes a function return its
 *     failure value (false, 0, NULL, a zero vector, or nothing) without any other effect;
 *   - an out-parameter is written only when the function returns true;
 *   - bus failures are retried, counted and logged (on standard error) by the driver; getters
 *     then return false.
 * A handle follows the driver's thread rules: it may be used from several threads, but it must
 * not be destroyed while another thread uses it, nor from inside its own reader callbacks.
 * Units: m/s², µT, rad/s, radians (x = roll, y = pitch, z = heading), °C.
 */
#ifndef ORVANE_BNO055_C_H
#define ORVANE_BNO055_C_H

#include <orvane/export.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle for one chip on one bus. */
typedef struct bno055_t bno055_t;

typedef struct bno055_vector3_t {
    float x;
    float y;
    float z;
} bno055_vector3_t;

typedef struct bno055_quaternion_t {
    float w;
    float x;
    float y;
    float z;
} bno055_quaternion_t;

/* Calibration levels, each 0 (not calibrated) to 3 (fully calibrated). */
typedef struct bno055_calibration_status_t {
    uint8_t sys;
    uint8_t gyro;
    uint8_t accel;
    uint8_t mag;
} bno055_calibration_status_t;

/* Failure counters; they only grow while the handle lives. */
typedef struct bno055_diagnostics_t {
    uint32_t write_failures;
    uint32_t read_failures;
    uint32_t reconnect_attempts;
    uint32_t inconsistent_frames;     /* bursts dropped as corrupted, after reading again */
    uint32_t overruns_retried;        /* serial requests answered "bus over-run" and sent again */
    uint32_t configurations_restored; /* noticed resets after which the recorded configuration
                                         (offsets included) was written back */
} bno055_diagnostics_t;

typedef struct bno055_raw_sensor_data_t {
    bno055_vector3_t accel; /* m/s² */
    bno055_vector3_t mag;   /* µT */
    bno055_vector3_t gyro;  /* rad/s */
} bno055_raw_sensor_data_t;

/* Called on the interrupt reader's thread with a record valid only during the call and the
 * user_data given at start, unchanged. */
typedef void (*bno055_raw_callback_t)(const bno055_raw_sensor_data_t* data, void* user_data);

/* Every output from one 45-byte burst (the C++ BNO055::AllData, member for member). */
typedef struct bno055_all_data_t {
    bno055_vector3_t accel;        /* m/s² */
    bno055_vector3_t mag;          /* µT */
    bno055_vector3_t gyro;         /* rad/s */
    bno055_vector3_t euler;        /* rad: x = roll, y = pitch, z = heading */
    bno055_vector3_t linear_accel; /* m/s², gravity removed */
    bno055_vector3_t gravity;      /* m/s² */
    bno055_quaternion_t quat;
    int8_t temp; /* °C */
} bno055_all_data_t;

/* A reading with its time (the C++ Timestamped records): `timestamp_ns` is CLOCK_MONOTONIC when
 * the read's bus transaction completed; `sequence` counts from 0 after each start; `missed` is
 * the reader cycles lost since the previous sample (overruns, failed reads, frames dropped as
 * inconsistent, frames skipped inside configuration sequences, and for a stream the samples its
 * full queue dropped). */
typedef struct bno055_all_data_sample_t {
    bno055_all_data_t data;
    int64_t timestamp_ns;
    uint64_t sequence;
    uint32_t missed;
} bno055_all_data_sample_t;

typedef struct bno055_raw_sample_t {
    bno055_raw_sensor_data_t data;
    int64_t timestamp_ns;
    uint64_t sequence;
    uint32_t missed;
} bno055_raw_sample_t;

/* Called on the reader's thread with a sample valid only during the call and the user_data given
 * at start, unchanged. */
typedef void (*bno055_all_data_sample_callback_t)(const bno055_all_data_sample_t* sample,
                                                  void* user_data);
typedef void (*bno055_raw_sample_callback_t)(const bno055_raw_sample_t* sample, void* user_data);

/* A pull-style stream (all-data or raw, as opened); see bno055_open_stream. */
typedef struct bno055_stream_t bno055_stream_t;

/* Reader thread scheduling (the C++ ReaderOptions). */
typedef struct bno055_reader_options_t {
    int fifo_priority;      /* SCHED_FIFO priority 1..99; 0: the normal scheduler */
    int cpu;                /* pin the reader threads to this CPU; -1: any */
    int64_t timer_slack_ns; /* PR_SET_TIMERSLACK; 0: the process default; -1: the library's 1 µs */
} bno055_reader_options_t;

/* Motion events: the chip's own interrupt engine. Each source is a bit of INT_EN (enabled),
 * INT_MSK (drives the INT pin) and INT_STA (fired). */
enum {
    BNO055_GYRO_ANY_MOTION = 0x04,
    BNO055_GYRO_HIGH_RATE = 0x08,
    BNO055_HIGH_G = 0x20,
    BNO055_ANY_MOTION = 0x40,
    BNO055_NO_MOTION = 0x80 /* no-motion or slow-motion */
};

/* The records mirror the C++ ones member for member; units and ranges are documented there
 * (include/orvane/bno055.hpp): thresholds in m/s² (accelerometer) and rad/s (gyroscope),
 * durations in s (no-motion) and ms (high-g, high-rate). A source is on when `enabled` or
 * `drives_pin` is set; the values of a source that is off are never refused (NaN aside). */
typedef struct bno055_axis_selection_t {
    bool x;
    bool y;
    bool z;
} bno055_axis_selection_t;

typedef struct bno055_any_motion_config_t {
    bool enabled;
    bool drives_pin;
    float threshold; /* m/s² */
    int samples;     /* 1 to 4 */
    bno055_axis_selection_t axes;
} bno055_any_motion_config_t;

typedef struct bno055_no_motion_config_t {
    bool enabled;
    bool drives_pin;
    bool slow_motion;
    float threshold; /* m/s² */
    float duration;  /* no-motion: s, 1 to 16, 20 to 80 (step 4), 88 to 336 (step 8) */
    int samples;     /* slow-motion: 1 to 4 */
    bno055_axis_selection_t axes;
} bno055_no_motion_config_t;

typedef struct bno055_high_g_config_t {
    bool enabled;
    bool drives_pin;
    float threshold; /* m/s² */
    float duration;  /* ms, 2 to 512 */
    bno055_axis_selection_t axes;
} bno055_high_g_config_t;

typedef struct bno055_gyro_any_motion_config_t {
    bool enabled;
    bool drives_pin;
    float threshold;   /* rad/s */
    int samples;       /* 4, 8, 12 or 16 */
    int awake_samples; /* 8, 16, 32 or 64 */
    bool filtered;
    bno055_axis_selection_t axes;
} bno055_gyro_any_motion_config_t;

typedef struct bno055_gyro_high_rate_config_t {
    bool enabled;
    bool drives_pin;
    float threshold;  /* rad/s */
    float hysteresis; /* rad/s */
    float duration;   /* ms, 2.5 to 640 */
    bool filtered;
    bno055_axis_selection_t axes;
} bno055_gyro_high_rate_config_t;

typedef struct bno055_interrupt_config_t {
    bno055_any_motion_config_t any_motion;
    bno055_no_motion_config_t no_motion;
    bno055_high_g_config_t high_g;
    bno055_gyro_any_motion_config_t gyro_any_motion;
    bno055_gyro_high_rate_config_t gyro_high_rate;
} bno055_interrupt_config_t;

typedef struct bno055_motion_event_t {
    uint8_t sources;      /* the BNO055_* bits that fired; never 0 */
    int64_t timestamp_ns; /* when INT_STA was read, CLOCK_MONOTONIC */
} bno055_motion_event_t;

/* Called on the motion event reader's thread with an event valid only during the call and the
 * user_data given at start, unchanged. */
typedef void (*bno055_motion_callback_t)(const bno055_motion_event_t* event, void* user_data);

/* --- Life of a handle ------------------------------------------------------------------ */

/* The chip's two I2C addresses: with its address pin low (most breakout boards) and high; the
 * C++ API's kDefaultI2cAddress and kAlternateI2cAddress. */
#define BNO055_DEFAULT_I2C_ADDRESS 0x28
#define BNO055_ALTERNATE_I2C_ADDRESS 0x29

/* A handle for the chip at 7-bit `address` on i2c-dev `device` (NULL: the C++ API's
 * kDefaultI2cDevice, /dev/i2c-1). No bus
 * traffic; NULL when it cannot be created. */
ORVANE_API bno055_t* bno055_create_i2c(uint8_t address, const char* device);
/* A handle for the chip on serial `port` (NULL: "/dev/ttyUSB0"); a baud rate of exactly 9600
 * selects 9600 baud, any other value 115200. No bus traffic; NULL when it cannot be created. */
ORVANE_API bno055_t* bno055_create_uart(const char* port, int baud_rate);
/* Stops the readers, closes the bus and frees the handle. NULL is ignored. */
ORVANE_API void bno055_destroy(bno055_t* handle);

/* --- Bring-up and configuration -------------------------------------------------------- */

/* `mode` is an operation mode value (0 configuration ... 12 NDOF); only its low 8 bits are
 * used. begin opens the bus, detects, resets and initialises the chip. */
ORVANE_API bool bno055_begin(bno055_t* handle, int mode);
ORVANE_API bool bno055_reset(bno055_t* handle);
/* A quick check, within about a second, that a BNO055 answers: the CHIP_ID read (0xA0 for a
 * BNO055), or -1 when nothing answered (or `handle` is NULL). Nothing is retried, counted,
 * reconnected or reset. */
ORVANE_API int bno055_probe(bno055_t* handle);
ORVANE_API void bno055_set_mode(bno055_t* handle, int mode);
/* The mode byte the chip reports, or 0 when it cannot be read (indistinguishable from
 * configuration mode). */
ORVANE_API int bno055_get_mode(bno055_t* handle);
ORVANE_API void bno055_set_ext_crystal_use(bno055_t* handle, bool use);
ORVANE_API void bno055_enter_suspend_mode(bno055_t* handle);
/* Low-power mode (enterLowPowerMode in bno055.hpp): after the no-motion time only the
 * accelerometer runs, until an any-motion; the thresholds and times are those of
 * bno055_set_interrupt_config. Failures are logged, not reported; NULL does nothing. */
ORVANE_API void bno055_enter_low_power_mode(bno055_t* handle);
ORVANE_API void bno055_enter_normal_mode(bno055_t* handle);

/* --- Readouts: true and *out written on success ----------------------------------------- */

ORVANE_API bool bno055_get_accelerometer(bno055_t* handle, bno055_vector3_t* out);
ORVANE_API bool bno055_get_magnetometer(bno055_t* handle, bno055_vector3_t* out);
ORVANE_API bool bno055_get_gyroscope(bno055_t* handle, bno055_vector3_t* out);
ORVANE_API bool bno055_get_euler_angles(bno055_t* handle, bno055_vector3_t* out);
ORVANE_API bool bno055_get_linear_acceleration(bno055_t* handle, bno055_vector3_t* out);
ORVANE_API bool bno055_get_gravity(bno055_t* handle, bno055_vector3_t* out);
ORVANE_API bool bno055_get_quaternion(bno055_t* handle, bno055_quaternion_t* out);
ORVANE_API bool bno055_get_temperature(bno055_t* handle, int8_t* out);
/* The data bursts are checked as the C++ getRawSensorData/getAllDataNoexcept describe: a frame
 * that contradicts itself on two reads, or (fusion modes, once the bus garbled) whose reads do
 * not agree, is dropped (false) and counted in the diagnostics' `inconsistent_frames`. */
ORVANE_API bool bno055_get_raw_sensor_data(bno055_t* handle, bno055_raw_sensor_data_t* out);

/* --- Calibration and diagnostics -------------------------------------------------------- */

ORVANE_API bool bno055_get_calibration_status(bno055_t* handle, bno055_calibration_status_t* out);
/* True only when all four levels read 3; false when the status cannot be read. */
ORVANE_API bool bno055_is_fully_calibrated(bno055_t* handle);
ORVANE_API bool bno055_get_diagnostics(bno055_t* handle, bno055_diagnostics_t* out);
/* Calibration files: exactly the 22 offset bytes. Paths are read during the call only. */
ORVANE_API bool bno055_save_calibration_file(bno055_t* handle, const char* path);
ORVANE_API bool bno055_load_calibration_file(bno055_t* handle, const char* path);
ORVANE_API void bno055_enable_auto_calibration(bno055_t* handle, const char* path);
ORVANE_API void bno055_disable_auto_calibration(bno055_t* handle);

/* --- Interrupt-driven reader ------------------------------------------------------------ */

/* Calls `callback` with each raw sample read after a rising edge of sysfs GPIO `gpio_pin`.
 * False when the reader already runs, when `callback` is NULL, when the pin's sysfs value file
 * cannot be opened (logged), or when no thread can be started. */
ORVANE_API bool bno055_start_interrupt_driven_reading(bno055_t* handle, int gpio_pin,
                                                      bno055_raw_callback_t callback,
                                                      void* user_data);
ORVANE_API void bno055_stop_interrupt_driven_reading(bno055_t* handle);

/* --- Timestamped readers and streams --------------------------------------------------- */

/* The async (every output) and raw readers, calling `callback` with each sample and its time
 * `rate_hz` times a second on a fixed schedule. False when that reader already runs, when
 * `callback` is NULL, or when no thread can be started. Stopped by bno055_stop_async_reading /
 * bno055_stop_raw_async_reading. */
ORVANE_API bool bno055_start_async_reading_timestamped(bno055_t* handle, double rate_hz,
                                                       bno055_all_data_sample_callback_t callback,
                                                       void* user_data);
ORVANE_API bool bno055_start_raw_async_reading_timestamped(bno055_t* handle, double rate_hz,
                                                           bno055_raw_sample_callback_t callback,
                                                           void* user_data);
ORVANE_API void bno055_stop_async_reading(bno055_t* handle);
ORVANE_API void bno055_stop_raw_async_reading(bno055_t* handle);

/* The most samples a stream's queue may hold (the C++ kMaxStreamCapacity): an all-data queue
 * of this size takes 120 MiB. */
#define BNO055_MAX_STREAM_CAPACITY 1048576u

/* Starts the async (bno055_open_stream) or raw (bno055_open_raw_stream) reader at `rate_hz`
 * feeding a queue of up to `capacity` samples (0 is taken as 1) that the caller pops. When the
 * queue is full the oldest sample is dropped and counted in the next popped sample's `missed`.
 * NULL when that reader already runs or on failure; a capacity above BNO055_MAX_STREAM_CAPACITY
 * is refused, starting nothing, with the error "stream capacity N is above the maximum of
 * 1048576 samples" logged. Stopping the reader or destroying the handle ends the stream; the
 * stream must still be closed. */
ORVANE_API bno055_stream_t* bno055_open_stream(bno055_t* handle, double rate_hz, size_t capacity);
ORVANE_API bno055_stream_t* bno055_open_raw_stream(bno055_t* handle, double rate_hz,
                                                   size_t capacity);
/* The next sample of an all-data (bno055_stream_pop) or raw (bno055_raw_stream_pop) stream,
 * waiting up to `timeout_ms` (0: no wait; negative: until a sample comes or the stream ends).
 * 1: *out written; 0: the time-out passed; -1: the stream ended and is empty, or a NULL
 * argument, or a stream of the other kind. */
ORVANE_API int bno055_stream_pop(bno055_stream_t* stream, bno055_all_data_sample_t* out,
                                 int timeout_ms);
ORVANE_API int bno055_raw_stream_pop(bno055_stream_t* stream, bno055_raw_sample_t* out,
                                     int timeout_ms);
/* Up to `max` samples of an all-data (bno055_stream_pop_batch) or raw
 * (bno055_raw_stream_pop_batch) stream into out[0], out[1], ..., oldest first, with one wake-up
 * for the whole batch. Samples already waiting are taken at once. Otherwise the call first waits
 * `max_latency_ms` (at most `timeout_ms`) while the reader queues without waking it; only the
 * stream's end or a full queue cut that wait short. If nothing came by then, it waits for the
 * first sample for the rest of `timeout_ms` and takes what is there. `timeout_ms` bounds the
 * whole call (0: no wait, not the latency either; negative: until a sample comes or the stream
 * ends); `max_latency_ms` 0 or negative wakes for the first sample, as bno055_stream_pop does.
 * Returns how many records were written (never more than `max` or the stream's capacity);
 * 0: the time-out passed, or `max` is 0 (no wait); -1: the stream ended and is empty, or a NULL
 * argument, or a stream of the other kind. */
ORVANE_API int bno055_stream_pop_batch(bno055_stream_t* stream, bno055_all_data_sample_t* out,
                                       size_t max, int timeout_ms, int max_latency_ms);
ORVANE_API int bno055_raw_stream_pop_batch(bno055_stream_t* stream, bno055_raw_sample_t* out,
                                           size_t max, int timeout_ms, int max_latency_ms);
/* An eventfd owned by the stream, readable exactly while samples wait or the stream has ended
 * (for poll or select; do not read or close it). -1 for NULL. */
ORVANE_API int bno055_stream_fd(const bno055_stream_t* stream);
/* Samples a full queue has dropped so far. */
ORVANE_API uint64_t bno055_stream_dropped(const bno055_stream_t* stream);
/* Stops the reader (if it still feeds the stream) and frees the stream. NULL is ignored. Not
 * from inside a reader callback of the same handle. */
ORVANE_API void bno055_stream_close(bno055_stream_t* stream);

/* Scheduling for reader threads started afterwards. Options the process may not use are left
 * out with one warning per start; see the C++ ReaderOptions. False for NULL arguments. */
ORVANE_API bool bno055_set_reader_options(bno055_t* handle, const bno055_reader_options_t* options);

/* --- Motion events ---------------------------------------------------------------------- */

/* Checks every value, then records the settings (begin and every reconnect write them back) and
 * writes them in one configuration window. False when `config` is NULL, when a value is refused
 * (its register cannot hold it: the reason, naming the field and the allowed range, is logged at
 * error level and nothing is recorded or written), when the chip's ranges could not be read, or
 * when a write did not land. */
ORVANE_API bool bno055_set_interrupt_config(bno055_t* handle,
                                            const bno055_interrupt_config_t* config);
/* The settings the chip holds, in the same units (rounded to what the registers hold). */
ORVANE_API bool bno055_get_interrupt_config(bno055_t* handle, bno055_interrupt_config_t* out);
/* The BNO055_* bits of INT_STA, which reading clears; -1 when it cannot be read. */
ORVANE_API int bno055_read_interrupt_status(bno055_t* handle);
/* Releases the latched INT pin; false when the write did not land. */
ORVANE_API bool bno055_reset_interrupt(bno055_t* handle);
/* Calls `callback` with what fired, on each rising edge of sysfs GPIO `gpio_pin` or by polling
 * INT_STA `rate_hz` times a second; the reader releases the pin itself. Events name only sources
 * the recorded settings enable (any before settings are given). False when the reader already
 * runs, when `callback` is NULL, when the pin's sysfs value file cannot be opened (logged), or
 * when no thread can be started. */
ORVANE_API bool bno055_start_motion_event_reading(bno055_t* handle, int gpio_pin,
                                                  bno055_motion_callback_t callback,
                                                  void* user_data);
ORVANE_API bool bno055_start_motion_event_polling(bno055_t* handle, double rate_hz,
                                                  bno055_motion_callback_t callback,
                                                  void* user_data);
ORVANE_API void bno055_stop_motion_event_reading(bno055_t* handle);
/* "any_motion", "no_motion", "high_g", "gyro_any_motion" or "gyro_high_rate" for one BNO055_*
 * bit, "unknown" for anything else. A static string. */
ORVANE_API const char* bno055_motion_source_name(int bit);
/* "Config", "AccOnly", ..., "NDOF" for an operation mode code (0 to 12); NULL for anything else.
 * A static string. */
ORVANE_API const char* bno055_mode_name(int mode);

/* --- Conversion ------------------------------------------------------------------------- */

/* Roll, pitch and yaw in degrees from a quaternion; (0, 0, 0) for NULL. Takes no handle. */
ORVANE_API bno055_vector3_t bno055_to_euler_degrees(const bno055_quaternion_t* q);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_BNO055_C_H */
