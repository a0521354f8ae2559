// The records' printed forms (__repr__): "<Type field=value ...>", each number as C's %f or %d
// writes it, so that a printed record reads the same in every Python.
#pragma once

#include <orvane/bno055.hpp>

#include <string>

namespace orvane::python {

std::string repr(const Vector3& v);
std::string repr(const Quaternion& q);
std::string repr(const CalibrationStatus& s);
std::string repr(const Diagnostics& d);
std::string repr(const BNO055::RawSensorData& r);
std::string repr(const BNO055::AllData& d);
std::string repr(const MotionEvent& e);

// A stream's sample: "<`type` timestamp_ns=... sequence=... missed=...>", its data left out.
template <class Data>
std::string repr(const std::string& type, const Timestamped<Data>& s) {
    return "<" + type + " timestamp_ns=" + std::to_string(s.timestamp_ns) +
           " sequence=" + std::to_string(s.sequence) + " missed=" + std::to_string(s.missed) + ">";
}

}  // namespace orvane::python
