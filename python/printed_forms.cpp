/*
 * Builds the text that Python shows for the library's records, one repr overload per type, each
 * returning a new string. Floats go through f, vectors inside a larger record through triple, and
 * integers through std::to_string. The motion event takes its list from sourceList, so it prints
 * the same sources in the same order as its Python property.
 */
#include "printed_forms.hpp"

#include "motion_events.hpp"

#include <cstdio>

namespace orvane::python {

namespace {

// Six decimals, so 0.1 gives 0.100000 and 1e-7 gives 0.000000. The longest finite float needs a
// sign, 39 digits, the point and six decimals, 47 characters, which fits the buffer.
std::string f(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
    return text;
}

std::string triple(const Vector3& v) {
    return "(" + f(v.x) + "," + f(v.y) + "," + f(v.z) + ")";
}

}  // namespace

std::string repr(const Vector3& v) {
    return "<Vector3 x=" + f(v.x) + " y=" + f(v.y) + " z=" + f(v.z) + ">";
}

std::string repr(const Quaternion& q) {
    return "<Quaternion w=" + f(q.w) + " x=" + f(q.x) + " y=" + f(q.y) + " z=" + f(q.z) + ">";
}

// std::to_string promotes a byte-sized integer to int, so it prints as a number and not as a
// character.
std::string repr(const CalibrationStatus& s) {
    return "<CalibrationStatus sys=" + std::to_string(s.sys) + " gyro=" + std::to_string(s.gyro) +
           " accel=" + std::to_string(s.accel) + " mag=" + std::to_string(s.mag) + ">";
}

std::string repr(const Diagnostics& d) {
    return "<Diagnostics write_failures=" + std::to_string(d.write_failures) +
           " read_failures=" + std::to_string(d.read_failures) +
           " reconnect_attempts=" + std::to_string(d.reconnect_attempts) +
           " inconsistent_frames=" + std::to_string(d.inconsistent_frames) +
           " overruns_retried=" + std::to_string(d.overruns_retried) +
           " configurations_restored=" + std::to_string(d.configurations_restored) + ">";
}

std::string repr(const BNO055::RawSensorData& r) {
    return "<RawSensorData accel=" + triple(r.accel) + " mag=" + triple(r.mag) +
           " gyro=" + triple(r.gyro) + ">";
}

std::string repr(const BNO055::AllData& d) {
    return "<AllData accel=" + triple(d.accel) + " mag=" + triple(d.mag) +
           " gyro=" + triple(d.gyro) + " euler=" + triple(d.euler) +
           " linear_accel=" + triple(d.linear_accel) + " gravity=" + triple(d.gravity) + " quat=(" +
           f(d.quat.w) + "," + f(d.quat.x) + "," + f(d.quat.y) + "," + f(d.quat.z) +
           ") temp=" + std::to_string(d.temp) + ">";
}

std::string repr(const MotionEvent& e) {
    std::string text = "<MotionEvent sources=[";
    for (MotionSource s : sourceList(e.sources)) {
        // Right after the opening bracket the text ends in '[' and gets no comma; later it ends in
        // a source name. An empty set prints as [].
        if (text.back() != '[') text += ", ";
        text += motionSourceName(s);
    }
    return text + "] timestamp_ns=" + std::to_string(e.timestamp_ns) + ">";
}

}  // namespace orvane::python
