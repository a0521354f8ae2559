// The JSON results of the measuring programs (the benchmarks and the soak): one object, members
// in insertion order, objects nested as members.
#pragma once

#include "internal/json_string.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace orvane::harness {

class Json {
  public:
    // A number that is not finite becomes null.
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
        return member(key, internal::jsonString(value));
    }
    Json& boolean(const std::string& key, bool value) {
        return member(key, value ? "true" : "false");
    }
    Json& object(const std::string& key, const Json& value) { return member(key, value.str()); }

    // The object on one line, without a newline.
    std::string str() const { return "{" + body_ + "}"; }

    // The object on one line of standard output: a benchmark's result.
    void print() const {
        std::printf("%s\n", str().c_str());
        std::fflush(stdout);
    }

    // The object as the whole of the file at `path` (replaced), one line; false if it could not
    // be written.
    bool save(const std::string& path) const {
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (!file) return false;
        const bool written = std::fprintf(file, "%s\n", str().c_str()) >= 0;
        return std::fclose(file) == 0 && written;
    }

  private:
    Json& member(const std::string& key, const std::string& value) {
        if (!body_.empty()) body_ += ", ";
        body_ += internal::jsonString(key) + ": " + value;
        return *this;
    }

    std::string body_;
};

}  // namespace orvane::harness
