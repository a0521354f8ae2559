// Whether a data burst can be what the chip holds. A bus that mishandles the chip's clock
// stretching garbles bytes without failing the transfer; the chip's outputs are redundant
// enough to show most of it. Registers from ACC_DATA_X_LSB on, as the chip runs with UNIT_SEL
// 0x00 (m/s², µT, °/s, degrees, °C, Windows orientation).
#pragma once

#include <orvane/bno055.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane::detail {

// The bursts read from ACC_DATA_X_LSB: the three sensors, and every output.
inline constexpr size_t kSensorBurstBytes = 18, kOutputBurstBytes = 45;
inline constexpr size_t kTemperatureAt = 44;  // in the output burst

// The warning a handle logs, once, when it has seen its bus garble a burst: from then on each
// fusion frame needs two reads that agree. Programs that measure the handle watch for it.
inline constexpr char kBusGarblesMessage[] =
    "Data bursts come back corrupted on this bus: from now on each fusion frame is read again "
    "and delivered only when two reads agree";

enum class Verdict {
    Holds,
    Doubtful,     // fails only relations whose exact form the chip's documentation leaves open
    Contradicts,  // fails what holds on every chip: never the chip's own bytes
};

// How one burst of `len` bytes (kSensorBurstBytes or kOutputBurstBytes) fares in `mode`: each
// sensor within what it can measure, the outputs the mode does not produce at zero, and in the
// fusion modes the relations between the fusion outputs.
Verdict burstVerdict(const uint8_t* burst, size_t len, OpMode mode);

// Whether the `len` bytes from `b` are all zero.
bool zeroBytes(const uint8_t* b, size_t len);

// Whether an output burst's temperature can follow `previous` (°C, the last one accepted);
// with nothing before it, any can.
bool temperatureFollows(int8_t temperature, std::optional<int8_t> previous);

}  // namespace orvane::detail
