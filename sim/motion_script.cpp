/*
 * Turns a comma-separated text into a list of timed motion events. Each item is cut at its '@' and
 * ':', its name is matched through scriptedMotionName(), and its times go through parseTime(),
 * with defaultDuration() standing in for a duration left out. The first bad item throws, so a
 * caller gets a whole script or none. Events keep the order of the text and are not sorted by
 * start.
 */
#include "sim/motion_script.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace orvane::sim {
namespace {

constexpr ScriptedMotion kKinds[] = {ScriptedMotion::Shake, ScriptedMotion::Rest,
                                     ScriptedMotion::Drop, ScriptedMotion::Spin};

// A time such as "2s", "1.5s" or "500ms"; nothing else.
bool parseTime(const std::string& text, Micros& out) {
    size_t unitAt = text.size();
    double perUnit = 0;
    // "ms" is tested before "s" because "500ms" ends in 's' too, and would otherwise leave "500m",
    // which is refused below.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
        unitAt -= 2;
        perUnit = 1e3;
    } else if (text.size() > 1 && text.back() == 's') {
        unitAt -= 1;
        perUnit = 1e6;
    } else {
        return false;
    }
    const std::string number = text.substr(0, unitAt);
    if (number.empty() ||
        !(std::isdigit(static_cast<unsigned char>(number[0])) || number[0] == '.')) {
        return false;  // no sign, no spaces, no "inf"
    }
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // Anything strtod left unread refuses the text, and the upper bound keeps the rounded count
    // well inside 64 bits. "1.5s" gives 1.5 * 1e6 = 1500000.
    if (*end != '\0' || !std::isfinite(value) || value * perUnit > 1e15) return false;
    out = Micros(std::llround(value * perUnit));
    return true;
}

}  // namespace

const char* scriptedMotionName(ScriptedMotion kind) {
    switch (kind) {
        case ScriptedMotion::Shake: return "shake";
        case ScriptedMotion::Rest: return "rest";
        case ScriptedMotion::Drop: return "drop";
        case ScriptedMotion::Spin: return "spin";
    }
    return "?";
}

Micros defaultDuration(ScriptedMotion kind) {
    switch (kind) {
        case ScriptedMotion::Shake: return Micros(1000000);
        case ScriptedMotion::Rest: return Micros(10000000);
        case ScriptedMotion::Drop: return Micros(300000);
        case ScriptedMotion::Spin: return Micros(1000000);
    }
    return Micros(0);
}

MotionScript MotionScript::parse(const std::string& text) {
    MotionScript script;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        // Without a further comma the count is still huge, so substr() takes the rest. An empty
        // text or a trailing comma gives an empty item, which fails for want of '@'.
        const std::string item = text.substr(from, comma - from);
        auto fail = [&](const char* what, const char* hint) {
            throw std::invalid_argument(std::string(what) + " in '" + item + "': " + hint);
        };
        const size_t at = item.find('@');
        if (at == std::string::npos) fail("no start time", "write EVENT@START[:DURATION]");
        ScriptedEvent event;
        const std::string name = item.substr(0, at);
        bool known = false;
        for (ScriptedMotion kind : kKinds) {
            if (name == scriptedMotionName(kind)) {
                event.kind = kind;
                known = true;
            }
        }
        if (!known) fail("unknown event", "the events are shake, rest, drop and spin");
        const size_t colon = item.find(':', at);
        // In "rest@4s:6s" at is 4 and colon is 7, so two characters, "4s", are the start.
        if (!parseTime(item.substr(at + 1, colon == std::string::npos ? colon : colon - at - 1),
                       event.start)) {
            fail("bad start", "give a time such as 2s or 500ms");
        }
        event.duration = defaultDuration(event.kind);
        // Checked after rounding to whole microseconds, so "0.0001ms" becomes 0 and is refused.
        if (colon != std::string::npos &&
            (!parseTime(item.substr(colon + 1), event.duration) || event.duration.count() <= 0)) {
            fail("bad duration", "give a positive time such as 6s or 500ms");
        }
        script.events.push_back(event);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return script;
}

}  // namespace orvane::sim
