// Field profiles: the mix of faults one kind of board shows, so that a run of the simulator or
// a soak can stand in for a week on that board. One table serves `orvane-sim --field` and the
// field soak, so a rate changed here changes both, and `orvane-sim --help` prints the table.
#pragma once

#include "sim/corruption.hpp"
#include "sim/uart_pty.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvane::sim {

// Which front end a profile's board reaches the chip through.
enum class FieldBus : uint8_t { I2c, Serial };

struct FieldProfile {
    const char* name;
    const char* board;  // what it stands for, one line
    FieldBus bus;
    double failureRate;  // each transaction fails (no acknowledge / no answer)
    Corruption corruption;
    double corruptionRate;     // per read for every pattern but Bit7 (per byte)
    LineFaults line;           // serial line only; its seed is the chip's
    double resetEverySeconds;  // a brown-out reset this often; 0: never
};

const std::vector<FieldProfile>& fieldProfiles();
const FieldProfile* fieldProfileNamed(std::string_view name);  // nullptr when unknown

// The profile's rates as `orvane-sim --help` lists them, indented by `indent`, lines of at most
// 100 columns.
std::string describe(const FieldProfile& profile, int indent);

}  // namespace orvane::sim
