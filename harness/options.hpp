// Command-line options of the measuring programs (the benchmarks and the soak): `--name value`
// pairs and bare `--flag`s. Every option must be looked up before finish(), which refuses the
// rest, so a misspelt option fails the run instead of being ignored. Each refusal is a usage
// error: the reason on standard error, then exit status 2.
#pragma once

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace orvane::harness {

class Options {
  public:
    // `usage`, if given, is printed after the reason of every refusal (e.g. "usage: prog ...").
    Options(int argc, char** argv, std::string usage = "")
        : program_(argc > 0 ? argv[0] : "program"), usage_(std::move(usage)) {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg.rfind("--", 0) != 0) fail("unexpected argument: " + arg);
            const bool hasValue = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
            given_[arg] = hasValue ? argv[++i] : "";
        }
    }

    bool flag(const std::string& name) {
        const auto value = take(name);
        if (value && !value->empty()) fail(name + " takes no value: '" + *value + "'");
        return value.has_value();
    }

    // A finite number; refused when anything else follows the option.
    double number(const std::string& name, double fallback) {
        const auto text = take(name);
        if (!text) return fallback;
        char* end = nullptr;
        const double value = std::strtod(text->c_str(), &end);
        if (text->empty() || std::isspace(static_cast<unsigned char>(text->front())) ||
            *end != '\0' || !std::isfinite(value)) {
            fail("bad number for " + name + ": '" + *text + "'");
        }
        return value;
    }

    // A whole number of at least `least`; refused when anything else follows the option.
    long integer(const std::string& name, long fallback, long least) {
        const auto text = take(name);
        if (!text) return fallback;
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(text->c_str(), &end, 10);
        if (text->empty() || std::isspace(static_cast<unsigned char>(text->front())) ||
            *end != '\0' || errno == ERANGE || value < least) {
            fail("bad number for " + name + ": '" + *text + "' (a whole number, at least " +
                 std::to_string(least) + ")");
        }
        return value;
    }

    // The option's value; refused when the option is given with none.
    std::string text(const std::string& name, const std::string& fallback) {
        const auto value = take(name);
        if (!value) return fallback;
        if (value->empty()) fail("missing value for " + name);
        return *value;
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
        if (!usage_.empty()) std::fprintf(stderr, "%s\n", usage_.c_str());
        std::exit(2);
    }

    std::string program_;
    std::string usage_;
    std::map<std::string, std::string> given_;
};

}  // namespace orvane::harness
