/*
 * Turns samples and motion events into text for the terminal table, CSV and JSON lines. A single
 * table of columns, grouped by field, supplies names, widths, decimals and getters, so headers and
 * sample lines walk the same list in the same order and stay aligned. For a table, the fit is
 * worked out first, then the cells are rendered through a callback, then time, cells and t are
 * joined. Nothing is printed here: callers get strings without a newline and must pass the same
 * fields, and for a live table the same width, to header and line.
 */
#include "tools/orvanectl/output.hpp"

#include "tools/orvanectl/terminal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <vector>

namespace orvanectl {

namespace {

// Milliseconds are cut off, not rounded, so 5.25 gives .250, and a fraction just under a second
// cannot carry into the seconds already split off. The cap at 999 keeps the field three digits
// wide should the multiplication round up to 1000.
std::string timeOfDay(double epochSeconds) {
    const auto whole = static_cast<time_t>(epochSeconds);
    const int millis = static_cast<int>((epochSeconds - static_cast<double>(whole)) * 1000.0);
    tm local{};
    if (!::localtime_r(&whole, &local)) return "?";
    return format("%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  std::min(millis, 999));
}

// What a sample's columns are computed from.
struct Row {
    // Only a reference, so a Row must not outlive the sample it was made from; the functions below
    // build one per line and drop it on return.
    const TimedSample& s;
    orvane::Vector3 euler;  // degrees, from the quaternion
};

// The width is a minimum: printf pads a short value but never cuts a long one, which pushes the
// rest of the row right. It must also be no less than the name's length, or the header shifts;
// cal_accel needs all of its 9.
struct Column {
    const char* name;
    int width;  // table cell, without the space before it
    int tableDecimals;
    int fileDecimals;  // CSV and JSON
    double (*value)(const Row&);
};

// NaN marks levels that were never read: jsonNumber turns it into null, while the table and CSV
// print it as printf does. Arguments are evaluated before this check, so the getters pass 0
// instead of dereferencing an empty optional.
double calibrationLevel(const std::optional<orvane::CalibrationStatus>& c, uint8_t level) {
    return c ? level : std::nan("");
}

// Each --fields group's columns, in the order of Field.
const std::vector<Column>& columnsOf(Field field) {
    // Built on the first call and constant afterwards, so the returned references stay valid. The
    // position of a group is its Field value; a group out of place would show another field's data
    // under the requested name.
    static const std::vector<Column> groups[kFieldCount] = {
        {{"roll", 7, 2, 3, [](const Row& r) -> double { return r.euler.x; }},
         {"pitch", 7, 2, 3, [](const Row& r) -> double { return r.euler.y; }},
         {"yaw", 7, 2, 3, [](const Row& r) -> double { return r.euler.z; }}},
        {{"qw", 7, 4, 5, [](const Row& r) -> double { return r.s.data.quat.w; }},
         {"qx", 7, 4, 5, [](const Row& r) -> double { return r.s.data.quat.x; }},
         {"qy", 7, 4, 5, [](const Row& r) -> double { return r.s.data.quat.y; }},
         {"qz", 7, 4, 5, [](const Row& r) -> double { return r.s.data.quat.z; }}},
        {{"accel_x", 8, 3, 3, [](const Row& r) -> double { return r.s.data.accel.x; }},
         {"accel_y", 8, 3, 3, [](const Row& r) -> double { return r.s.data.accel.y; }},
         {"accel_z", 8, 3, 3, [](const Row& r) -> double { return r.s.data.accel.z; }}},
        {{"gyro_x", 8, 4, 4, [](const Row& r) -> double { return r.s.data.gyro.x; }},
         {"gyro_y", 8, 4, 4, [](const Row& r) -> double { return r.s.data.gyro.y; }},
         {"gyro_z", 8, 4, 4, [](const Row& r) -> double { return r.s.data.gyro.z; }}},
        {{"mag_x", 7, 1, 3, [](const Row& r) -> double { return r.s.data.mag.x; }},
         {"mag_y", 7, 1, 3, [](const Row& r) -> double { return r.s.data.mag.y; }},
         {"mag_z", 7, 1, 3, [](const Row& r) -> double { return r.s.data.mag.z; }}},
        {{"lin_x", 7, 2, 3, [](const Row& r) -> double { return r.s.data.linear_accel.x; }},
         {"lin_y", 7, 2, 3, [](const Row& r) -> double { return r.s.data.linear_accel.y; }},
         {"lin_z", 7, 2, 3, [](const Row& r) -> double { return r.s.data.linear_accel.z; }}},
        {{"grav_x", 7, 2, 3, [](const Row& r) -> double { return r.s.data.gravity.x; }},
         {"grav_y", 7, 2, 3, [](const Row& r) -> double { return r.s.data.gravity.y; }},
         {"grav_z", 7, 2, 3, [](const Row& r) -> double { return r.s.data.gravity.z; }}},
        {{"temp", 5, 0, 0, [](const Row& r) -> double { return r.s.data.temp; }}},
        {{"cal_sys", 7, 0, 0,
          [](const Row& r) -> double {
              return calibrationLevel(r.s.cal, r.s.cal ? r.s.cal->sys : 0);
          }},
         {"cal_gyro", 8, 0, 0,
          [](const Row& r) -> double {
              return calibrationLevel(r.s.cal, r.s.cal ? r.s.cal->gyro : 0);
          }},
         {"cal_accel", 9, 0, 0,
          [](const Row& r) -> double {
              return calibrationLevel(r.s.cal, r.s.cal ? r.s.cal->accel : 0);
          }},
         {"cal_mag", 7, 0, 0,
          [](const Row& r) -> double {
              return calibrationLevel(r.s.cal, r.s.cal ? r.s.cal->mag : 0);
          }}},
    };
    return groups[static_cast<int>(field)];
}

// Indexed by Field as well: parseFields turns a position into a Field, and fieldNames goes the
// other way. A new field needs its entry here, in the enum, in kFieldCount and in the column
// groups, all at the same position.
constexpr const char* kFieldNames[kFieldCount] = {"euler",  "quat",    "accel", "gyro", "mag",
                                                  "linear", "gravity", "temp",  "cal"};

// Each column costs one extra for the space before it: euler takes 3 * (1 + 7) = 24, temp 1 + 5 =
// 6.
int groupWidth(Field field) {
    int width = 0;
    for (const Column& c : columnsOf(field))
        width += 1 + c.width;
    return width;
}

// The length of "HH:MM:SS.mmm".
constexpr int kTimeWidth = 12;  // the time of day
constexpr int kTWidth = 10;     // t, with the space before it

// Which of `fields` fit in `columns` (0: all), and whether the time of day and t do: a narrow
// terminal loses t first, then the groups from the last to the second, then the time of day.
struct Fit {
    bool time = true;
    bool t = true;
    size_t groups = 0;
};

// The default fields need 12 + 10 + 24 + 27 + 27 + 6 = 106 columns. At 80, dropping t leaves 96,
// dropping temp 90 and dropping gyro 63, so the time, euler and accel remain. At 20, accel goes
// too, and the 36 left still exceed the width, so the time goes. The result can still be wider
// than the terminal, since the first group is kept regardless.
Fit fitting(int columns, const Fields& fields) {
    Fit fit;
    fit.groups = fields.size();
    int width = kTimeWidth + kTWidth;
    for (Field f : fields)
        width += groupWidth(f);
    if (columns <= 0 || width <= columns) return fit;
    fit.t = false;
    width -= kTWidth;
    // The decrement comes first, so it both picks the last group still shown and excludes it.
    while (width > columns && fit.groups > 1)
        width -= groupWidth(fields[--fit.groups]);
    if (width > columns) fit.time = false;
    return fit;
}

// The table's cells after the time of day, each with the space before it.
std::string tableCells(const Fit& fit, const Fields& fields,
                       std::string (*cell)(const Column&, const void*), const void* arg) {
    std::string cells;
    // The header passes a callback that prints names and the sample line one that prints values,
    // so both get identical spacing from this loop.
    for (size_t g = 0; g < fit.groups; ++g)
        for (const Column& c : columnsOf(fields[g]))
            cells += " " + cell(c, arg);
    return cells;
}

// A line whose time of day was left out starts without the space.
std::string tableRow(const Fit& fit, const std::string& time, std::string cells,
                     const std::string& t) {
    if (fit.t) cells += t;
    // Needs at least one cell, because substr(1) throws on an empty string. That holds for any
    // list from parseFields, which never returns an empty one, as the first group is never
    // dropped.
    return fit.time ? time + cells : cells.substr(1);
}

}  // namespace

std::string jsonNumber(double value, int decimals) {
    if (!std::isfinite(value)) return "null";
    return format("%.*f", decimals, value);
}

// Takes names off the front one comma at a time. An empty name matches nothing, so "", "euler,"
// and "euler,,mag" are all refused, as is a repeated name. "all" counts only as the whole list:
// "all,temp" fails.
std::optional<Fields> parseFields(std::string_view list) {
    if (list == "all") {
        Fields all;
        for (int f = 0; f < kFieldCount; ++f)
            all.push_back(static_cast<Field>(f));
        return all;
    }
    Fields fields;
    while (true) {
        const size_t comma = list.find(',');
        // Without a comma left, the length is npos and substr takes the whole rest.
        const std::string_view name = list.substr(0, comma);
        const auto* found = std::find(std::begin(kFieldNames), std::end(kFieldNames), name);
        if (found == std::end(kFieldNames)) return std::nullopt;
        const auto field = static_cast<Field>(found - std::begin(kFieldNames));
        if (std::find(fields.begin(), fields.end(), field) != fields.end()) return std::nullopt;
        fields.push_back(field);
        if (comma == std::string_view::npos) return fields;
        list.remove_prefix(comma + 1);
    }
}

std::string fieldNames() {
    return fieldNames(*parseFields("all"));
}

std::string fieldNames(const Fields& fields) {
    std::string names;
    for (Field f : fields)
        names += std::string(names.empty() ? "" : ",") + kFieldNames[static_cast<int>(f)];
    return names;
}

bool wantsCalibration(const Fields& fields) {
    return std::find(fields.begin(), fields.end(), Field::Calibration) != fields.end();
}

// The fit depends on the width and fields, never on the values, so a header stays right for every
// line made with the same two arguments.
std::string tableHeader(int columns, const Fields& fields) {
    const Fit fit = fitting(columns, fields);
    const auto name = [](const Column& c, const void*) { return format("%*s", c.width, c.name); };
    return tableRow(fit, format("%-*s", kTimeWidth, "time"), tableCells(fit, fields, name, nullptr),
                    format(" %*s", kTWidth - 1, "t"));
}

std::string tableLine(const TimedSample& s, int columns, const Fields& fields) {
    const Fit fit = fitting(columns, fields);
    // The quaternion is converted once per line here, not once per angle column. The Row travels
    // through the callback's untyped pointer and must live until tableCells returns.
    const Row row{s, orvane::toEulerDegrees(s.data.quat)};
    const auto value = [](const Column& c, const void* r) {
        return format("%*.*f", c.width, c.tableDecimals, c.value(*static_cast<const Row*>(r)));
    };
    // Padding to the full time width keeps the cells in place even when timeOfDay returns "?".
    return tableRow(fit, format("%-*s", kTimeWidth, timeOfDay(s.time).c_str()),
                    tableCells(fit, fields, value, &row), format(" %*.3f", kTWidth - 1, s.t));
}

std::string sampleHeader(Format f, const Fields& fields) {
    if (f == Format::Jsonl) return {};
    if (f == Format::Table) return tableHeader(0, fields);
    // The order of time, field columns and t must match what sampleLine writes for CSV.
    std::string header = "time";
    for (Field field : fields)
        for (const Column& c : columnsOf(field))
            header += std::string(",") + c.name;
    return header + ",t";
}

std::string sampleLine(const TimedSample& s, Format f, const Fields& fields) {
    if (f == Format::Table) return tableLine(s, 0, fields);
    const Row row{s, orvane::toEulerDegrees(s.data.quat)};
    const bool json = f == Format::Jsonl;
    std::string line = json ? "{\"time\": " + jsonNumber(s.time, 6) : format("%.6f", s.time);
    for (Field field : fields) {
        for (const Column& c : columnsOf(field)) {
            const double v = c.value(row);
            line += json ? ", \"" + std::string(c.name) + "\": " + jsonNumber(v, c.fileDecimals)
                         : "," + format("%.*f", c.fileDecimals, v);
        }
    }
    if (!json) return line + format(",%.6f", s.t);
    // The integer nanoseconds go out exactly, while t is rounded to microseconds.
    return line + ", \"t\": " + jsonNumber(s.t, 6) +
           ", \"timestamp_ns\": " + std::to_string(s.timestampNs) + "}";
}

const char* eventHeader(Format format) {
    switch (format) {
        // The names start at column 13, matching the 12-wide time and one space that eventLine
        // writes.
        case Format::Table: return "time         sources";
        case Format::Csv: return "time,sources";
        case Format::Jsonl: break;
    }
    return nullptr;
}

// Names come out in the order of this list, whatever the event holds, and a source absent from the
// list is not shown. With no match the line still has its time, followed by an empty list.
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
            // Names are quoted but not escaped, so they must contain no quotes or backslashes.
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
    // A null name means the byte is no known mode; it is then shown as two hex digits, so 5 would
    // read 0x05.
    if (const char* name = orvane::modeName(mode)) return name;
    return format("unknown (0x%02X)", static_cast<unsigned>(mode));
}

}  // namespace orvanectl
