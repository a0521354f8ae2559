// Text as a JSON string, for the programs' JSON output (orvanectl, the benchmarks, the soak).
//
// internal/ holds the few helpers the library, the programs and the tests share. They are not
// installed and are no part of the API: a program outside this tree uses <orvane/...> alone.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace orvane::internal {

// `text` as a JSON string, quotes included: " and \ escaped, control characters below 0x20 as
// \u00XX. Every other byte passes as it is, so UTF-8 stays readable and DEL, which JSON does not
// ask to escape, stays a byte.
inline std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace orvane::internal
