#include "tools/orvanectl/output.hpp"

#include "src/mode_names.hpp"
#include "tools/orvanectl/terminal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace orvanectl {

namespace {

std::string timeOfDay(double epochSeconds) {
    const auto whole = static_cast<time_t>(epochSeconds);
    const int millis = static_cast<int>((epochSeconds - static_cast<double>(whole)) * 1000.0);
    tm local{};
    if (!::localtime_r(&whole, &local)) return "?";
    return format("%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  std::min(millis, 999));
}

// The table's column groups; a narrow terminal loses them in the order of kDropOrder.
enum Group { kTime, kAngles, kAccel, kGyro, kTemp, kT, kGroups };
constexpr int kGroupWidth[kGroups] = {12, 3 * 8, 3 * 9, 3 * 9, 6, 10};
constexpr Group kDropOrder[] = {kT, kTemp, kGyro, kAccel, kTime};

std::array<bool, kGroups> groupsThatFit(int columns) {
    std::array<bool, kGroups> shown;
    shown.fill(true);
    int width = 0;
    for (int w : kGroupWidth)
        width += w;
    for (Group g : kDropOrder) {
        if (columns <= 0 || width <= columns) break;
        shown[g] = false;
        width -= kGroupWidth[g];
    }
    return shown;
}

// The groups' cells, joined; the time's cell leads without a separator.
std::string joinGroups(const std::array<bool, kGroups>& shown,
                       const std::array<std::string, kGroups>& cells) {
    std::string line;
    for (int g = 0; g < kGroups; ++g) {
        if (!shown[g]) continue;
        line += line.empty() && g != kTime ? cells[g].substr(1) : cells[g];
    }
    return line;
}

}  // namespace

std::string jsonNumber(double value, int decimals) {
    if (!std::isfinite(value)) return "null";
    return format("%.*f", decimals, value);
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += format("\\u%04x", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string tableHeader(int columns) {
    return joinGroups(groupsThatFit(columns),
                      {format("%-12s", "time"), format(" %7s %7s %7s", "roll", "pitch", "yaw"),
                       format(" %8s %8s %8s", "accel_x", "accel_y", "accel_z"),
                       format(" %8s %8s %8s", "gyro_x", "gyro_y", "gyro_z"), format(" %5s", "temp"),
                       format(" %9s", "t")});
}

std::string tableLine(const TimedSample& s, int columns) {
    const orvane::BNO055::AllData& d = s.data;
    const orvane::Vector3 e = orvane::toEulerDegrees(d.quat);
    return joinGroups(
        groupsThatFit(columns),
        {format("%-12s", timeOfDay(s.time).c_str()), format(" %7.2f %7.2f %7.2f", e.x, e.y, e.z),
         format(" %8.3f %8.3f %8.3f", d.accel.x, d.accel.y, d.accel.z),
         format(" %8.4f %8.4f %8.4f", d.gyro.x, d.gyro.y, d.gyro.z), format(" %5d", d.temp),
         format(" %9.3f", s.t)});
}

const char* sampleHeader(Format format) {
    switch (format) {
        case Format::Table:
            return "time            roll   pitch     yaw  accel_x  accel_y  accel_z   gyro_x   "
                   "gyro_y   gyro_z  temp         t";
        case Format::Csv:
            return "time,roll,pitch,yaw,accel_x,accel_y,accel_z,gyro_x,gyro_y,gyro_z,temp,t";
        case Format::Jsonl: break;
    }
    return nullptr;
}

std::string sampleLine(const TimedSample& s, Format f) {
    const orvane::BNO055::AllData& d = s.data;
    const orvane::Vector3 e = orvane::toEulerDegrees(d.quat);
    switch (f) {
        case Format::Table: return tableLine(s, 0);
        case Format::Csv:
            return format("%.6f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.4f,%.4f,%.4f,%d,%.6f", s.time, e.x,
                          e.y, e.z, d.accel.x, d.accel.y, d.accel.z, d.gyro.x, d.gyro.y, d.gyro.z,
                          d.temp, s.t);
        case Format::Jsonl:
            return "{\"time\": " + jsonNumber(s.time, 6) + ", \"roll\": " + jsonNumber(e.x, 3) +
                   ", \"pitch\": " + jsonNumber(e.y, 3) + ", \"yaw\": " + jsonNumber(e.z, 3) +
                   ", \"accel_x\": " + jsonNumber(d.accel.x, 3) +
                   ", \"accel_y\": " + jsonNumber(d.accel.y, 3) +
                   ", \"accel_z\": " + jsonNumber(d.accel.z, 3) +
                   ", \"gyro_x\": " + jsonNumber(d.gyro.x, 4) +
                   ", \"gyro_y\": " + jsonNumber(d.gyro.y, 4) +
                   ", \"gyro_z\": " + jsonNumber(d.gyro.z, 4) +
                   ", \"temp\": " + std::to_string(d.temp) + ", \"t\": " + jsonNumber(s.t, 6) +
                   ", \"timestamp_ns\": " + std::to_string(s.timestampNs) + "}";
    }
    return {};
}

const char* eventHeader(Format format) {
    switch (format) {
        case Format::Table: return "time         sources";
        case Format::Csv: return "time,sources";
        case Format::Jsonl: break;
    }
    return nullptr;
}

std::string eventLine(const TimedEvent& e, Format f) {
    std::vector<std::string> names;
    for (orvane::MotionSource s : {orvane::MotionSource::AnyMotion, orvane::MotionSource::NoMotion,
                                   orvane::MotionSource::HighG, orvane::MotionSource::GyroAnyMotion,
                                   orvane::MotionSource::GyroHighRate}) {
        if (e.event.sources.contains(s)) names.emplace_back(orvane::motionSourceName(s));
    }
    std::string list;
    for (const std::string& name : names) {
        if (f == Format::Jsonl) {
            list += (list.empty() ? "\"" : ", \"") + name + "\"";
        } else {
            list += (list.empty() ? "" : " ") + name;
        }
    }
    switch (f) {
        case Format::Table: return format("%-12s ", timeOfDay(e.time).c_str()) + list;
        case Format::Csv: return format("%.6f,", e.time) + list;
        case Format::Jsonl:
            return "{\"time\": " + jsonNumber(e.time, 6) + ", \"sources\": [" + list + "]}";
    }
    return {};
}

std::string xyz(const orvane::Vector3& v) {
    return format("x=%.3f y=%.3f z=%.3f", v.x, v.y, v.z);
}

std::string calibrationLevels(const orvane::CalibrationStatus& s) {
    return format("sys=%u gyro=%u accel=%u mag=%u", s.sys, s.gyro, s.accel, s.mag);
}

std::string modeText(orvane::OpMode mode) {
    if (const char* name = orvane::modeName(mode)) return name;
    return format("unknown (0x%02X)", static_cast<unsigned>(mode));
}

}  // namespace orvanectl
