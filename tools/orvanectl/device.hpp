// Reaching the chip the command line names: the handle, its logger, bring-up, and what to tell
// the user when it cannot be reached.
#pragma once

#include "tools/orvanectl/options.hpp"
#include "tools/orvanectl/threads.hpp"

#include <orvane/bno055.hpp>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvanectl {

// Who may use a device node: its owner's and group's names and its mode bits, as stat() says.
struct NodeAccess {
    std::string owner;
    std::string group;
    gid_t gid;
    mode_t mode;
};

// What to tell a user who may not read and write the node at `path`: the group to join when a
// group other than root's may read and write it; otherwise who may, and how to let a group in.
std::string permissionAdvice(const std::string& path, const NodeAccess& node, bool serial);

// What to tell a user whose I2C `address` on `node` a kernel driver holds (i2c-dev refuses it
// with EBUSY): the commands that unbind it now and the overlay line to remove for good.
// `driver`: the name of the driver bound, when sysfs shows it.
std::string kernelDriverAdvice(const std::string& node, uint8_t address,
                               const std::optional<std::string>& driver);

// Why the device node cannot be used, with what usually fixes it; nothing when it looks fine.
// For I2C this includes an address a kernel driver holds.
std::optional<std::string> deviceNodeProblem(const BusSettings& o);

// That no chip answered, where, and what to check; `id` is what CHIP_ID read, if anything
// answered at all.
std::string chipNotFoundMessage(const BusSettings& o, std::optional<uint8_t> id = std::nullopt);

// "at 0x28 on /dev/i2c-1" or "on /dev/ttyUSB0": where the chip is looked for.
std::string chipPlace(const BusSettings& o);

// A handle for the bus the options name, logging to stderr from `o.minLevel` up; no I/O yet.
// Repeats of a driver warning are held back (counted) unless -v was given, and so are its
// info messages while a live view is on the terminal.
// `observe`, when given, sees every driver message too, on the thread that logs it.
orvane::BNO055 makeDevice(const BusSettings& o, orvane::BNO055::Logger observe = {});

// Checks that a BNO055 answers (about a second at most), then brings it up in `o.mode`, showing
// a status line while that takes long; Failure saying why not (the device node, or no chip).
// Ctrl-C or SIGTERM meanwhile ends the program at once with kExitInterrupted after one line:
// begin() cannot be cut short and takes minutes on a failing bus. `stop` carries the request
// when the command already watches for signals (its SignalWatcher exists); otherwise signals are
// watched for the bring-up alone.
void bringUp(orvane::BNO055& imu, const BusSettings& o, Mailbox* stop = nullptr);

// begin() alone, showing the status line while it takes long; interruptible as bringUp.
bool beginShowingWait(orvane::BNO055& imu, const BusSettings& o);

// makeDevice and bringUp, then, with a `calibrationFile` (--calibration), the file's offsets
// written to the chip (Failure when they cannot be).
orvane::BNO055 openChip(const BusSettings& o, Mailbox* stop = nullptr,
                        const std::optional<std::string>& calibrationFile = std::nullopt);

// With a `calibrationFile` (--calibration): says so each time the driver noticed a reset (which
// clears the chip's calibration) and wrote the file's offsets back. Nothing without one.
class RestoredOffsetsNotice {
  public:
    RestoredOffsetsNotice(const std::optional<std::string>& calibrationFile, orvane::BNO055& imu);
    // Call with the handle's counters now and then, e.g. once per batch of samples.
    void check(const orvane::Diagnostics& now);

  private:
    std::optional<std::string> path_;
    uint32_t restored_ = 0;
};

}  // namespace orvanectl
