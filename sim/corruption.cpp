/*
 * Garbles a read's bytes in place with one fault drawn from the caller's generator, and maps
 * patterns to and from names through one table. Equal generator state and arguments give equal
 * damage.
 */
#include "sim/corruption.hpp"

#include <algorithm>

namespace orvane::sim {
namespace {

constexpr struct {
    Corruption pattern;
    const char* name;
} kNames[] = {
    {Corruption::Bit7, "bit7"},    {Corruption::Repeat, "repeat"}, {Corruption::Shift, "shift"},
    {Corruption::FfRun, "ff-run"}, {Corruption::Byte, "byte"},     {Corruption::Pi, "pi"},
};

// The bounds are inclusive, so n must be at least 1; at 0, n - 1 would wrap.
size_t below(std::mt19937_64& rng, size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

const char* corruptionName(Corruption pattern) {
    for (const auto& entry : kNames)
        if (entry.pattern == pattern) return entry.name;
    return "?";
}

std::optional<Corruption> corruptionNamed(std::string_view name) {
    for (const auto& entry : kNames)
        if (name == entry.name) return entry.pattern;
    return std::nullopt;
}

void corrupt(Corruption pattern, std::mt19937_64& rng, uint8_t* bytes, size_t len, uint8_t next) {
    if (len == 0) return;
    if (pattern == Corruption::Pi) {
        const size_t pick = below(rng, 10);
        pattern = pick < 4   ? Corruption::Bit7
                  : pick < 6 ? Corruption::Repeat
                  : pick < 8 ? Corruption::Shift
                             : Corruption::FfRun;
    }
    const size_t at = below(rng, len);
    switch (pattern) {
        case Corruption::Bit7: bytes[at] ^= 0x80; break;
        // With at = 1, 1 2 3 4 becomes 1 2 2 3; copying backward keeps the overlapping source
        // intact.
        case Corruption::Repeat:
            // The first byte arrives again in place of the second (nothing to repeat into in a
            // one-byte read).
            if (at + 1 < len) std::copy_backward(bytes + at, bytes + len - 1, bytes + len);
            break;
        case Corruption::Shift:
            // With at = 1 and next = 9, 1 2 3 4 becomes 1 3 4 9.
            std::copy(bytes + at + 1, bytes + len, bytes + at);
            bytes[len - 1] = next;
            break;
        case Corruption::FfRun:
            // The run is 1 to len - at bytes long, so it stays inside the buffer.
            std::fill(bytes + at, bytes + at + 1 + below(rng, len - at), 0xFF);
            break;
        case Corruption::Byte:
            // The XOR mask is 1 to 255, never 0, so the byte must change.
            bytes[at] = static_cast<uint8_t>(bytes[at] ^ (1 + below(rng, 255)));
            break;
        case Corruption::Pi: break;
    }
}

}  // namespace orvane::sim
