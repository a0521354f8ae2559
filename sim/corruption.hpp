// How reads come back garbled from a host I2C controller that mishandles the chip's clock
// stretching. UNCONFIRMED, all of it: the shapes are those board users report (the datasheet
// says nothing of it), and the mix of `Pi` and every rate are modelling choices. This is the one
// place that says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

namespace orvane::sim {

enum class Corruption : uint8_t {
    // Each byte read has bit 7 flipped with the rate's probability: the bit clocked while the
    // chip stretched the clock (bytes go most significant bit first).
    Bit7,
    // The rest are per read: a read is garbled with the rate's probability, at a position drawn
    // uniformly from its bytes.
    Repeat,  // one byte arrives twice; the bytes after it arrive one late, the last is lost
    Shift,   // one byte is lost; the bytes after it arrive one early, then the next register's
    FfRun,   // from one byte on, a run of 0xFF (data line left high), to the end at most
    Byte,    // one byte replaced by a different value, drawn uniformly (a generic bit error)
    Pi,      // one of: Bit7 on one byte 40 %, Repeat 20 %, Shift 20 %, FfRun 20 %
};

// "bit7", "repeat", "shift", "ff-run", "byte", "pi".
const char* corruptionName(Corruption pattern);
std::optional<Corruption> corruptionNamed(std::string_view name);

// Garbles the `len` bytes of one read in place as `pattern` does once (Bit7: on one byte).
// `next` is the register value after the read's last byte, which a lost byte brings in.
void corrupt(Corruption pattern, std::mt19937_64& rng, uint8_t* bytes, size_t len, uint8_t next);

}  // namespace orvane::sim
