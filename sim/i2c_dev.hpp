// The i2c-dev front end: serves /dev/i2c-N for a simulated chip through umockdev, so the
// driver's real i2c-dev code (and independent tools such as i2c-tools) run unchanged.
//
// Programs using it must run under umockdev-wrapper, which preloads the library that redirects
// device nodes into the testbed. Child processes reach the same bus when they run under the
// wrapper with UMOCKDEV_DIR set to testbedRoot() (both are inherited by default).
#pragma once

#include "sim/chip.hpp"

#include <orvane/bno055.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::sim {

enum class CallKind : uint8_t { Ioctl, Write, Read };

// One message of an I2C_RDWR transfer, or of the transfer an I2C_SMBUS call was emulated with.
struct I2cMessage {
    uint16_t addr = 0;
    uint16_t flags = 0;  // I2C_M_RD for reads
    uint16_t len = 0;
    // Written bytes; for a read message the bytes returned, empty when the transfer failed.
    std::vector<uint8_t> bytes;
};

// One system call as the device node served it.
struct I2cCall {
    CallKind kind = CallKind::Ioctl;
    unsigned long request = 0;   // ioctl request; 0 for write and read
    unsigned long argument = 0;  // plain-value ioctl argument (I2C_SLAVE, I2C_SLAVE_FORCE)
    // Address bound to the open file when the call completed; none before the first I2C_SLAVE.
    std::optional<uint8_t> address;
    std::vector<I2cMessage> messages;  // I2C_RDWR and I2C_SMBUS
    std::vector<uint8_t> bytes;        // write: bytes written; read: bytes returned
    long result = 0;                   // the call's return value; -1 on failure
    int error = 0;                     // errno of a failed call, else 0
};

// One line in i2ctransfer's notation, for logs and test failures, e.g.
// "ioctl I2C_RDWR @0x28 -> 2 | w1@0x28 [00] | r1@0x28 [a0]" or "write @0x28 [3b 01] -> 2".
std::string describe(const I2cCall& call);
std::ostream& operator<<(std::ostream& out, const I2cCall& call);

// Serves one simulated chip at `chipAddress` on /dev/i2c-<busNumber>, the way the Linux i2c-dev
// interface does: I2C_SLAVE/I2C_SLAVE_FORCE (bound per open file), I2C_FUNCS, I2C_RDWR,
// I2C_SMBUS (emulated over plain transfers) and plain write/read. A transfer that no chip
// acknowledges fails with EREMOTEIO. Register protocol, as the chip keeps it: a write message is
// the register address then data. A read starts at the register address of the latest write,
// one address shared by every open file; it is 0 after power-on and after every chip reset, and
// reads do not move it on. So a read without an address write before it (SMBus receive byte,
// i2cdetect -r, a plain read) reads from that register again.
//
// One instance per process at a time: the umockdev testbed redirects device nodes through the
// process environment. The chip must outlive the bus. Calls are served on umockdev's worker
// thread; every member function may be called from any thread.
// N of the library's default node /dev/i2c-N: the bus served unless told otherwise, so that a
// driver left at its defaults finds the chip.
inline constexpr int kDefaultBusNumber = [] {
    const char* digits = orvane::kDefaultI2cDevice;  // those after the last '-'
    for (const char* c = digits; *c; ++c)
        if (*c == '-') digits = c + 1;
    int number = 0;
    for (; *digits; ++digits)
        number = number * 10 + (*digits - '0');
    return number;
}();

class I2cDevBus {
  public:
    // Throws std::runtime_error when the umockdev preload is missing or the testbed cannot be
    // set up, std::invalid_argument for a negative bus or an address above 0x7F, and
    // std::logic_error while another I2cDevBus exists.
    explicit I2cDevBus(Chip& chip, int busNumber = kDefaultBusNumber,
                       uint8_t chipAddress = orvane::kDefaultI2cAddress);
    ~I2cDevBus();
    I2cDevBus(const I2cDevBus&) = delete;
    I2cDevBus& operator=(const I2cDevBus&) = delete;

    // True when this process runs with the umockdev preload (under umockdev-wrapper), which
    // construction requires.
    static bool available();

    std::string devicePath() const;   // e.g. "/dev/i2c-1"
    std::string testbedRoot() const;  // UMOCKDEV_DIR for child processes

    // Every call served since construction or the last clearCalls(), in order. A call is
    // logged before the caller's system call returns.
    std::vector<I2cCall> calls() const;
    void clearCalls();

    // While on, a kernel driver is bound to the chip's address (as the kernel's own driver for
    // this chip is on boards whose device tree declares it): I2C_SLAVE for that address fails
    // with EBUSY, as i2c-dev refuses an address a driver holds, and I2C_SLAVE_FORCE still binds
    // it. Transfers are not checked: i2c-dev checks only the binding. Off by default.
    void setAddressBusy(bool busy);

  private:
    struct Core;      // the served state, shared with umockdev's signal handlers
    struct Umockdev;  // the testbed and the attached handler
    std::shared_ptr<Core> core_;
    std::unique_ptr<Umockdev> umockdev_;
    std::string devicePath_;
    std::string testbedRoot_;
};

}  // namespace orvane::sim
