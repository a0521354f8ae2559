// events' settings: what its options leave out means.
#pragma once

#include "tools/orvanectl/output.hpp"

#include <orvane/bno055.hpp>

#include <optional>

namespace orvanectl {

struct EventsSettings {
    // The sources asked for, each on and driving the INT pin. What the options leave out: a
    // no-motion threshold of 0.3 m/s² and the smallest high-rate hysteresis at 2000 dps
    // (62.26 dps); the rest as the library sets it.
    orvane::InterruptConfig interrupts = [] {
        orvane::InterruptConfig c;
        c.noMotion.threshold = 0.3f;
        c.gyroHighRate.hysteresis = 1.0866f;
        return c;
    }();
    std::optional<int> gpioPin;  // watch this sysfs GPIO's edges instead of polling
    double pollHz = 50.0;        // INT_STA looks per second without gpioPin
    Format format = Format::Table;
    std::optional<unsigned long> count;  // events, then stop; none: until a stop
};

}  // namespace orvanectl
