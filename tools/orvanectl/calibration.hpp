// The calibration commands' pure pieces.
#pragma once

#include <orvane/bno055.hpp>

#include <string>

namespace orvanectl {

// What to do for each sensor not calibrated yet, "; "-separated; empty when all four are.
// `brief`: a few words each ("gyro: keep still").
std::string calibrationHints(const orvane::CalibrationStatus& s, bool brief = false);

// The line `calibrate` shows: "calibration: sys=0 gyro=3 accel=1 mag=0  (hints)", made to fit
// in `columns` (0: any width) with brief hints, as many as fit and "…" for the rest, or none.
std::string calibrationProgress(const orvane::CalibrationStatus& s, int columns = 0);

}  // namespace orvanectl
