// The calibration commands' pure pieces.
#pragma once

#include <orvane/bno055.hpp>

#include <string>

namespace orvanectl {

// What to do for each sensor not calibrated yet, "; "-separated; empty when all four are.
std::string calibrationHints(const orvane::CalibrationStatus& s);

// The line `calibrate` shows: "calibration: sys=0 gyro=3 accel=1 mag=0  (hints)".
std::string calibrationProgress(const orvane::CalibrationStatus& s);

}  // namespace orvanectl
