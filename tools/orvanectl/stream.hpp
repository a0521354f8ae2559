// stream's and record's settings: what their options leave out means.
#pragma once

#include "tools/orvanectl/output.hpp"

#include <optional>
#include <string>

namespace orvanectl {

// Samples per second both read at unless --rate says otherwise.
constexpr double kSampleRateHz = 10.0;

struct StreamSettings {
    double rateHz = kSampleRateHz;
    Format format = Format::Table;
    Fields fields = defaultFields();
    std::optional<unsigned long> count;          // samples, then stop; none: until a stop
    std::optional<std::string> calibrationFile;  // offsets to load after bring-up
};

struct RecordSettings {
    double rateHz = kSampleRateHz;
    Fields fields = defaultFields();
    std::optional<double> seconds;  // how long to record; needed
    std::optional<std::string> calibrationFile;
};

}  // namespace orvanectl
