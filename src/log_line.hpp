// How the library writes a message when no logger is set: one whole line on standard error.
// Shared with the Python module, whose devices can send their messages elsewhere.
#pragma once

#include <orvane/bno055.hpp>

#include <string_view>

namespace orvane::detail {

// "[orvane::BNO055] " + the level's tag + " " + message + "\n", in one stream write: stdio locks
// standard error for the call, so lines from several threads never interleave mid-line.
void writeLogLine(LogLevel level, std::string_view message);

}  // namespace orvane::detail
