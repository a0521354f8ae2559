// What the benchmark programs share: a real clock for the simulated chip, command-line options,
// summary statistics, and the one-line JSON result each program prints on standard output
// (progress and diagnostics go to standard error, so run_bench.py can read the result as is).
#pragma once

#include "sim/virtual_clock.hpp"
#include "src/clock.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::bench {

// Nanoseconds on the monotonic clock, the time base of every measurement here.
inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleeps until nowNs() reaches `due` (resumed after signals): the bare loops' wake-up.
inline void sleepUntilNs(int64_t due) {
    const timespec at{static_cast<time_t>(due / 1'000'000'000),
                      static_cast<long>(due % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// `--name value` pairs and bare `--flag`s. Every option must be looked up before finish(),
// which rejects the rest, so a misspelt option fails the run instead of being ignored.
class Options {
  public:
    Options(int argc, char** argv) : program_(argc > 0 ? argv[0] : "bench") {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg.rfind("--", 0) != 0) fail("unexpected argument: " + arg);
            const bool hasValue = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
            given_[arg] = hasValue ? argv[++i] : "";
        }
    }

    bool flag(const std::string& name) { return take(name).has_value(); }

    double number(const std::string& name, double fallback) {
        const auto text = take(name);
        if (!text) return fallback;
        char* end = nullptr;
        const double value = std::strtod(text->c_str(), &end);
        if (text->empty() || *end != '\0' || !std::isfinite(value)) {
            fail("bad number for " + name + ": '" + *text + "'");
        }
        return value;
    }

    std::string text(const std::string& name, const std::string& fallback) {
        return take(name).value_or(fallback);
    }

    void finish() {
        if (!given_.empty()) fail("unknown option: " + given_.begin()->first);
    }

  private:
    std::optional<std::string> take(const std::string& name) {
        const auto it = given_.find(name);
        if (it == given_.end()) return std::nullopt;
        std::string value = it->second;
        given_.erase(it);
        return value;
    }

    [[noreturn]] void fail(const std::string& message) const {
        std::fprintf(stderr, "%s: %s\n", program_.c_str(), message.c_str());
        std::exit(2);
    }

    std::string program_;
    std::map<std::string, std::string> given_;
};

// Nearest-rank percentile (p in [0, 100]) of `values`; NaN for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

inline double median(std::vector<double> values) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// A flat JSON object, members in insertion order. Numbers that are not finite become null.
class Json {
  public:
    Json& number(const std::string& key, double value) {
        char text[64];
        if (std::isfinite(value)) {
            std::snprintf(text, sizeof text, "%.9g", value);
        } else {
            std::snprintf(text, sizeof text, "null");
        }
        return member(key, text);
    }
    Json& text(const std::string& key, const std::string& value) {
        return member(key, quoted(value));
    }
    Json& boolean(const std::string& key, bool value) {
        return member(key, value ? "true" : "false");
    }

    // The object on one line of standard output: the program's result.
    void print() const {
        std::printf("{%s}\n", body_.c_str());
        std::fflush(stdout);
    }

  private:
    Json& member(const std::string& key, const std::string& value) {
        if (!body_.empty()) body_ += ", ";
        body_ += quoted(key) + ": " + value;
        return *this;
    }

    static std::string quoted(const std::string& s) {
        std::string out = "\"";
        for (const char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += c;
            }
        }
        return out + "\"";
    }

    std::string body_;
};

// Ends a run that could not be measured: the reason on standard error, a non-zero status.
[[noreturn]] inline void fail(const char* program, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    std::exit(1);
}

}  // namespace orvane::bench
