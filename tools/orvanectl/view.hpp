// view's settings: what its options leave out means.
#pragma once

#include <optional>
#include <string>

namespace orvanectl {

struct ViewSettings {
    double rateHz = 100.0;        // samples read per second
    double displayRateHz = 30.0;  // events sent to the browsers per second
    std::string listen = "127.0.0.1:8080";
    std::optional<std::string> calibrationFile;  // offsets to load after bring-up
};

}  // namespace orvanectl
