// How orvanectl shows the chip's values on stdout: samples, calibration levels, modes.
#pragma once

#include <orvane/bno055.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanectl {

enum class Format { Table, Csv, Jsonl };

// A sample stamped with the host's time when the reader delivered it, and with the driver's
// monotonic time of its read.
struct TimedSample {
    double time = 0;  // seconds since the Unix epoch
    orvane::BNO055::AllData data;
    int64_t timestampNs = 0;  // CLOCK_MONOTONIC when its bus transaction completed
    double t = 0;             // seconds since the stream started, from timestampNs
    uint32_t missed = 0;      // reader cycles lost right before it (see orvane::Timestamped)
    // The calibration levels read last, when the output shows them.
    std::optional<orvane::CalibrationStatus> cal;
};

// A motion event stamped with the host's time when the reader delivered it.
struct TimedEvent {
    double time;  // seconds since the Unix epoch
    orvane::MotionEvent event;
};

// The line `events` prints before its events, for the formats that have one (nullptr: none).
const char* eventHeader(Format format);

// One event as one line without its newline: the host time and the names of the sources that
// fired ("any_motion", ...). Table: local time of day and the names after it; CSV: seconds since
// the epoch, then the names separated by spaces; JSON: {"time": ..., "sources": [...]}.
std::string eventLine(const TimedEvent& event, Format format);

// The groups of columns stream and record can show (--fields), in the order named.
enum class Field { Euler, Quaternion, Accel, Gyro, Mag, Linear, Gravity, Temp, Calibration };
constexpr int kFieldCount = 9;
using Fields = std::vector<Field>;

// roll/pitch/yaw, the accelerations, the angular rates and the temperature.
inline Fields defaultFields() {
    return {Field::Euler, Field::Accel, Field::Gyro, Field::Temp};
}

// "euler,quat,mag" as fields (each once), "all" as every one; nothing for an unknown name.
std::optional<Fields> parseFields(std::string_view list);

// The names parseFields takes, comma-separated.
std::string fieldNames();

// The names of `fields`, comma-separated, as parseFields takes them back.
std::string fieldNames(const Fields& fields);

// Whether `fields` shows calibration levels, which the samples do not carry: the command reads
// them beside (TimedSample::cal).
bool wantsCalibration(const Fields& fields);

// The line `stream` and `record` print before their samples; empty for JSON lines, which have
// none.
std::string sampleHeader(Format format, const Fields& fields);

// One sample as one line without its newline: host time, the columns of `fields` (euler: roll,
// pitch, yaw in degrees from the quaternion; quat: qw qx qy qz; accel, linear, gravity in m/s²;
// gyro in rad/s; mag in µT; temp in °C; cal: the sys, gyro, accel and mag levels 0-3), then `t`
// (seconds since the stream started) and, in JSON only, `timestamp_ns`. The table shows local
// time of day; CSV and JSON seconds since the epoch, and JSON null for a value that is not
// finite (a calibration level that could not be read).
std::string sampleLine(const TimedSample& sample, Format format, const Fields& fields);

// The table's header and one sample's line with the columns that fit in `columns` (0: all,
// as sampleHeader and sampleLine give them). A narrow terminal loses t first (the time of day
// says when), then the groups from the last to the second, and the time; the first group stays.
std::string tableHeader(int columns, const Fields& fields);
std::string tableLine(const TimedSample& sample, int columns, const Fields& fields);

// `value` with `decimals` decimals as a JSON number; null when it is not finite (JSON has no
// NaN or infinity).
std::string jsonNumber(double value, int decimals);

// "x=1.000 y=2.000 z=3.000".
std::string xyz(const orvane::Vector3& v);

// "sys=3 gyro=3 accel=2 mag=0".
std::string calibrationLevels(const orvane::CalibrationStatus& s);

// The mode's name, or "unknown (0x1F)" for a byte that is no mode.
std::string modeText(orvane::OpMode mode);

}  // namespace orvanectl
