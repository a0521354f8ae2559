#include "sim/field_profile.hpp"

#include <cstdio>

namespace orvane::sim {

namespace {

LineFaults serialLine(double overRun, double late, double doubled) {
    LineFaults line;
    line.overRunRate = overRun;
    line.lateRate = late;
    line.doubledRate = doubled;
    return line;
}

}  // namespace

// The rates are those of a board worth supporting, not of a broken one: faults a user meets every
// few seconds to minutes, which a driver that does not survive them turns into wrong samples or a
// lost configuration within the hour.
const std::vector<FieldProfile>& fieldProfiles() {
    static const std::vector<FieldProfile> profiles = {
        {"pi-i2c",
         "a Raspberry Pi's hardware I2C controller, which mishandles the chip's clock stretching",
         FieldBus::I2c, 0.001, Corruption::Pi, 0.01, LineFaults{}, 300},
        {"uart-115200", "a serial line at 115200 baud, the host's requests at the chip's pace",
         FieldBus::Serial, 0.001, Corruption::Bit7, 0, serialLine(0.01, 0.001, 0.001), 300},
    };
    return profiles;
}

const FieldProfile* fieldProfileNamed(std::string_view name) {
    for (const FieldProfile& p : fieldProfiles()) {
        if (name == p.name) return &p;
    }
    return nullptr;
}

std::string describe(const FieldProfile& p, int indent) {
    const std::string pad(static_cast<size_t>(indent), ' ');
    std::string out = pad + p.board + ":\n";
    char line[160];
    auto add = [&](const char* what, double rate, const char* unit) {
        if (rate <= 0) return;
        std::snprintf(line, sizeof line, "%s  %-34s %g %% of %s\n", pad.c_str(), what, 100 * rate,
                      unit);
        out += line;
    };
    if (p.corruptionRate > 0) {
        const std::string garbled = std::string("garbled, ") + corruptionName(p.corruption);
        add(garbled.c_str(), p.corruptionRate,
            p.corruption == Corruption::Bit7 ? "bytes read" : "reads");
    }
    add("failed (no acknowledge or answer)", p.failureRate, "transactions");
    add("over-run (EE 07)", p.line.overRunRate, "requests");
    const std::string late = "late (" + std::to_string(p.line.lateBy.count()) + " ms)";
    add(late.c_str(), p.line.lateRate, "answers");
    add("sent twice", p.line.doubledRate, "answers");
    if (p.resetEverySeconds > 0) {
        std::snprintf(line, sizeof line, "%s  %-34s every %g s\n", pad.c_str(), "brown-out reset",
                      p.resetEverySeconds);
        out += line;
    }
    return out;
}

}  // namespace orvane::sim
