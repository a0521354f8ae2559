// The calibration commands' settings and pure pieces.
#pragma once

#include <orvane/bno055.hpp>

#include <optional>
#include <string>

namespace orvanectl {

// calibrate's settings: what its options leave out means.
struct CalibrateSettings {
    std::optional<std::string> savePath;  // where to save the offsets once calibrated
    std::optional<double> timeoutS;       // give up after this; none: wait for ever
};

// What to do for each sensor not calibrated yet, "; "-separated; empty when all four are.
// `brief`: a few words each ("gyro: keep still").
std::string calibrationHints(const orvane::CalibrationStatus& s, bool brief = false);

// The line `calibrate` shows: "calibration: sys=0 gyro=3 accel=1 mag=0  (hints)", made to fit
// in `columns` (0: any width) with brief hints, as many as fit and "…" for the rest, or none.
std::string calibrationProgress(const orvane::CalibrationStatus& s, int columns = 0);

}  // namespace orvanectl
