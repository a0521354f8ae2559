// Reaching the chip the command line names: the handle, its logger, bring-up, and what to tell
// the user when it cannot be reached.
#pragma once

#include "tools/orvanectl/options.hpp"

#include <orvane/bno055.hpp>

#include <optional>
#include <string>

namespace orvanectl {

// Why the device node cannot be used, with what usually fixes it; nothing when it looks fine.
std::optional<std::string> deviceNodeProblem(const Options& o);

// That no chip answered, where, and what to check.
std::string chipNotFoundMessage(const Options& o);

// A handle for the bus the options name, logging to stderr from `o.minLevel` up; no I/O yet.
orvane::BNO055 makeDevice(const Options& o);

// Brings the chip up in `o.mode`; Failure saying why not (the device node, or no chip).
void bringUp(orvane::BNO055& imu, const Options& o);

// makeDevice and bringUp.
orvane::BNO055 openChip(const Options& o);

}  // namespace orvanectl
