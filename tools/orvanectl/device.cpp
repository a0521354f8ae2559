/*
 * Builds the chip's handle, brings it up while a status line shows the wait, and turns failures
 * into advice about the device node or the wiring. openChip chains makeDevice, which attaches the
 * logger, and bringUp. bringUp probes first and asks deviceNodeProblem only when the expected chip
 * ID does not come back, so a chip that answers costs no permission or sysfs checks. whileWaiting
 * runs the slow calls on a worker thread while the calling thread watches a Mailbox for a stop; an
 * interrupted wait ends the process instead of returning to its caller.
 */
#include "tools/orvanectl/device.hpp"

#include "internal/unique_fd.hpp"
#include "tools/orvanectl/terminal.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/i2c-dev.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace orvanectl {

namespace {

using orvane::BNO055;
using orvane::LogLevel;

// Carries no preposition, unlike chipPlace, because chipNotFoundMessage puts "on" before the
// serial form and "at" before the I2C form: "at address 0x28 on /dev/i2c-1".
std::string busDescription(const BusSettings& o) {
    if (o.serial()) return format("serial port %s at %d baud", o.device().c_str(), o.baud);
    return format("address 0x%02X on %s", o.address, o.device().c_str());
}

std::string groupName(gid_t gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    // A group without an entry returns 0 with `found` null, and an entry too big for the buffer
    // returns an error; both fall back to the number, e.g. "998". The name points into `buffer`,
    // so it has to be copied into the returned string before the buffer goes.
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

std::string userName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

// The N of /dev/i2c-N, for the i2cdetect hint; nothing for another path.
std::optional<std::string> i2cBusNumber(const std::string& device) {
    // "/dev/i2c-1" gives "1", while "/dev/i2c-" and "/dev/i2c-1a" give nothing. Udev symlinks with
    // other names give nothing too, so callers need wording for an unknown bus.
    constexpr std::string_view prefix = "/dev/i2c-";
    if (device.compare(0, prefix.size(), prefix) != 0 || device.size() == prefix.size())
        return std::nullopt;
    const std::string number = device.substr(prefix.size());
    for (char c : number)
        if (c < '0' || c > '9') return std::nullopt;
    return number;
}

// The name the kernel gives the i2c device at `address` on bus number `bus`, e.g. "1-0028".
std::string kernelDeviceName(const std::string& bus, uint8_t address) {
    // Four hex digits, lower case and without 0x, as sysfs spells it: bus "1" and address 0x28
    // make "1-0028". The result is used as a path component, so the format must match exactly.
    return format("%s-%04x", bus.c_str(), address);
}

// Whether i2c-dev refuses to bind the address because a kernel driver is bound to it, as the
// library's open finds it.
bool addressHeldByKernelDriver(const std::string& node, uint8_t address) {
    // I2C_SLAVE only selects the address for this descriptor and sends nothing on the bus.
    // I2C_SLAVE_FORCE would succeed despite a bound driver and hide the conflict. A node that
    // cannot be opened, or an error other than EBUSY, counts as not held.
    const orvane::UniqueFd bus(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (!bus.valid()) return false;
    return ::ioctl(bus.get(), I2C_SLAVE, static_cast<unsigned long>(address)) != 0 &&
           errno == EBUSY;
}

// The driver bound to the i2c device named `device` ("1-0028"), from its sysfs link.
std::optional<std::string> boundDriver(const std::string& device) {
    const std::string link = "/sys/bus/i2c/devices/" + device + "/driver";
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. No link,
    // which is the case when no driver is bound, gives -1 and so no name. A target ending in
    // "/drivers/bno055" yields "bno055".
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    const std::string path(target, static_cast<size_t>(n));
    return path.substr(path.rfind('/') + 1);
}

// The lambda copies the level and the observer and captures neither the handle nor the settings,
// so it does not depend on the lifetime of either. The order inside matters: the observer and the
// trouble note come before the level filter, so they also get messages that are never printed.
void installLogger(BNO055& imu, LogLevel minLevel, BNO055::Logger observe) {
    imu.setLogger([minLevel, observe](LogLevel level, std::string_view message) {
        if (observe) observe(level, message);
        if (level >= LogLevel::Warning) noteDriverTrouble();
        if (level < minLevel) return;
        const char* tag = "error";
        switch (level) {
            case LogLevel::Debug: tag = "debug"; break;
            case LogLevel::Info: tag = "info"; break;
            case LogLevel::Warning: tag = "warning"; break;
            case LogLevel::Error: tag = "error"; break;
        }
        const std::string line = std::string(tag) + ": " + std::string(message);
        if (minLevel > LogLevel::Debug) {  // -v shows every message as it comes
            // An info line would push the live view up the screen.
            if (level == LogLevel::Info && liveLineActive()) return;
            // A failing bus repeats the same few warnings many times a second.
            if (level >= LogLevel::Warning && alreadyShown(line)) {
                // Counted rather than silently dropped. The comparison is on the finished line,
                // tag included, so the same text at another level is a different message.
                countHiddenMessage();
                return;
            }
        }
        writeStderrLine(line);
    });
}

// Ctrl-C and SIGTERM turned into a stop request for a command that does not watch for them
// itself; the thread's signal mask is restored afterwards, so later signals act as before.
class BringUpSignals {
  public:
    BringUpSignals() = default;
    ~BringUpSignals() {
        // The watcher goes while its signals are still blocked in this thread. Restoring the mask
        // first would let a late Ctrl-C take its default action in the middle of the teardown.
        watcher_.reset();
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    // The watcher's callback holds `this`, so a copy would not be the object that receives the
    // stop, and its destructor would set the mask a second time.
    BringUpSignals(const BringUpSignals&) = delete;
    BringUpSignals& operator=(const BringUpSignals&) = delete;
    Mailbox& stop() { return mailbox_; }

  private:
    static sigset_t currentMask() {
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        return mask;
    }

    const sigset_t previous_ = currentMask();  // taken before the watcher blocks its signals
    Mailbox mailbox_;
    // Declared after the mailbox because members are built in order: the callback may run as soon
    // as the watcher exists, and it uses mailbox_.
    std::unique_ptr<SignalWatcher> watcher_ =
        std::make_unique<SignalWatcher>([this] { mailbox_.requestStop(); });
};

// Runs `attempt` (the failure message, or nothing on success) on a thread of its own while the
// status line shows the wait, so that a stop request can end the program at once.
std::optional<std::string> whileWaiting(const BusSettings& o, Mailbox* stop,
                                        std::function<std::optional<std::string>()> attempt) {
    // Before any thread starts, so that every thread leaves the signals to the watcher.
    std::optional<BringUpSignals> ownSignals;
    // With a caller's mailbox no second watcher is made, since the caller's own already handles
    // the signals. Otherwise `ownSignals` lives until this function returns, and being declared
    // first it is destroyed after the status line.
    if (!stop) stop = &ownSignals.emplace().stop();
    WaitStatus waiting(chipPlace(o));
    waiting.start();
    std::packaged_task<std::optional<std::string>()> task(std::move(attempt));
    std::future<std::optional<std::string>> result = task.get_future();
    std::thread worker(std::move(task));
    // The zero-second wait only asks whether the worker has finished; the pause between rounds
    // comes from waitForStop, so a result is noticed within about 50 ms and a stop need not wait
    // for the attempt to end.
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (!stop->waitForStop(std::chrono::milliseconds(50))) continue;
        // The worker still uses the handle: end here, before any destructor runs.
        worker.detach();
        waiting.stop();
        // _Exit skips static destructors and does not flush stdio, so output still buffered on
        // stdout would be lost without this.
        std::fflush(stdout);
        say("interrupted during bring-up");
        std::_Exit(kExitInterrupted);
    }
    worker.join();
    waiting.stop();
    // An exception thrown by the attempt was stored in the future and is rethrown here, on the
    // calling thread, after the worker has been joined and the status line stopped.
    return result.get();
}

}  // namespace

// Works from the simplest remedy to the most involved: joining a group that already has access,
// then looking for an ACL when the mode admits everyone, then a udev rule. For root:dialout with
// mode 0660 it names 'dialout'; for root:root with mode 0660 it goes on to the udev rule.
std::string permissionAdvice(const std::string& path, const NodeAccess& node, bool serial) {
    const std::string denied = path + " is not readable and writable by this user: ";
    constexpr mode_t kOwnerRw = S_IRUSR | S_IWUSR;
    constexpr mode_t kGroupRw = S_IRGRP | S_IWGRP;
    constexpr mode_t kOtherRw = S_IROTH | S_IWOTH;
    const bool ownerRw = (node.mode & kOwnerRw) == kOwnerRw;
    const bool groupRw = (node.mode & kGroupRw) == kGroupRw;
    // Root's group is no group to put users in.
    if (groupRw && node.gid != 0)
        return denied + "add the user to group '" + node.group +
               "' (then log in again), or run as root";
    // The mask drops the file type bits that stat puts in the same field: 020600, a character
    // device, is shown as "mode 0600".
    const std::string mode = format("mode %04o", static_cast<unsigned>(node.mode & 07777));
    if ((node.mode & kOtherRw) == kOtherRw) {
        return denied + "its " + mode +
               " lets everyone in, so an ACL or a security module keeps this user out (getfacl " +
               path + " shows the ACL), or run as root";
    }
    std::string who = "nobody but root may";
    if (ownerRw && groupRw) {
        who = "only its owner '" + node.owner + "' and group '" + node.group + "' may";
    } else if (ownerRw) {
        who = "only its owner '" + node.owner + "' may";
    } else if (groupRw) {
        who = "only group '" + node.group + "' may";
    }
    // KERNEL== in a udev rule matches the bare device name, so "/dev/ttyUSB0" becomes "ttyUSB0"; a
    // path without a slash is used whole.
    const size_t slash = path.rfind('/');
    const std::string kernelName = slash == std::string::npos ? path : path.substr(slash + 1);
    return denied + who + " (" + node.owner + ":" + node.group + ", " + mode +
           "); let a group in with a udev rule, e.g. KERNEL==\"" + kernelName + "\", GROUP=\"" +
           (serial ? "dialout" : "i2c") +
           "\", MODE=\"0660\", and add the user to that group (then log in again), or run as root";
}

std::string kernelDriverAdvice(const std::string& node, uint8_t address,
                               const std::optional<std::string>& driver) {
    const std::optional<std::string> bus = i2cBusNumber(node);
    // When the path does not reveal the bus number, a literal N stands in the commands and a note
    // explaining it is appended below.
    const std::string device = kernelDeviceName(bus ? *bus : "N", address);
    const std::string holder = driver ? "the kernel driver '" + *driver + "'"
                                      : "a kernel driver (the kernel's own bno055 driver when "
                                        "the board's device tree declares the chip)";
    std::string advice = format("address 0x%02X on %s is held by ", address, node.c_str()) +
                         holder + ": release it until the next boot with 'echo " + device +
                         " | sudo tee /sys/bus/i2c/devices/" + device + "/driver/unbind'";
    if (!bus) advice += " (N: the number of the bus, as in /dev/i2c-N)";
    return advice +
           ", and for good remove the dtoverlay= line that declares the chip from "
           "/boot/firmware/config.txt (/boot/config.txt before Bookworm), then reboot";
}

std::optional<std::string> deviceNodeProblem(const BusSettings& o) {
    const std::string path = o.device();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Copied at once, because the calls that build the message may change errno.
        const int error = errno;
        if (error != ENOENT) return path + ": " + errnoText(error);
        if (o.serial()) return path + " does not exist: is the serial adapter plugged in?";
        return path +
               " does not exist: enable the I2C bus (on a Raspberry Pi: dtparam=i2c_arm=on) and "
               "load the i2c-dev module (modprobe i2c-dev)";
    }
    if (!S_ISCHR(st.st_mode)) return path + " is not a character device";
    // Comes before the driver check, which has to open the node read-write and would report "not
    // held" if that were refused. Note that access() judges by the real user ID, not the effective
    // one.
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        const NodeAccess node{userName(st.st_uid), groupName(st.st_gid), st.st_gid, st.st_mode};
        return permissionAdvice(path, node, o.serial());
    }
    if (!o.serial() && addressHeldByKernelDriver(path, o.address)) {
        const std::optional<std::string> bus = i2cBusNumber(path);
        const std::optional<std::string> driver =
            bus ? boundDriver(kernelDeviceName(*bus, o.address)) : std::nullopt;
        return kernelDriverAdvice(path, o.address, driver);
    }
    return std::nullopt;
}

std::string chipNotFoundMessage(const BusSettings& o, std::optional<uint8_t> id) {
    // Empty when nothing answered. With an ID the text shows that something responded but was not
    // a BNO055, e.g. "CHIP_ID read 0xFF, a BNO055 reads 0xA0".
    const std::string read =
        id ? format(" (CHIP_ID read 0x%02X, a BNO055 reads 0x%02X)", *id, orvane::kChipId) : "";
    if (o.serial()) {
        return "no BNO055 answered on " + busDescription(o) + read +
               ": check power, TX/RX (crossed), the baud rate, and that the board is strapped for "
               "its serial interface";
    }
    std::string message =
        "no BNO055 answered at " + busDescription(o) + read +
        format(
            ": check power, wiring and the address (0x%02X, or 0x%02X when the address pin is "
            "high)",
            orvane::kDefaultI2cAddress, orvane::kAlternateI2cAddress);
    if (const std::optional<std::string> bus = i2cBusNumber(o.device()))
        message += "; 'i2cdetect -y " + *bus + "' lists the addresses that answer";
    return message;
}

std::string chipPlace(const BusSettings& o) {
    if (o.serial()) return "on " + o.device();
    return format("at 0x%02X on %s", o.address, o.device().c_str());
}

BNO055 makeDevice(const BusSettings& o, BNO055::Logger observe) {
    auto make = [&o] {
        if (!o.serial()) return BNO055(o.address, o.device());
        BNO055::UARTConfig config;
        // Read only on the serial path, so uartPort must be set whenever serial() is true.
        config.port = *o.uartPort;
        config.baud = o.baud;
        return BNO055(config);
    };
    BNO055 imu = make();
    installLogger(imu, o.minLevel, std::move(observe));
    return imu;
}

void bringUp(BNO055& imu, const BusSettings& o, Mailbox* stop) {
    // The quick check first: begin() spends minutes retrying and reconnecting when nothing
    // answers.
    const std::optional<std::string> failure =
        whileWaiting(o, stop, [&imu, &o]() -> std::optional<std::string> {
            // An empty result means no answer and another value means a different device; both
            // compare unequal to kChipId and reach the node check, which can name a cause more
            // exact than "not found". The captured references stay valid because whileWaiting
            // either joins this thread or ends the process.
            const std::optional<uint8_t> id = imu.probe();
            if (id == orvane::kChipId) {
                if (imu.begin(o.mode)) return std::nullopt;
                // It answered a moment ago: the chip is there, so "not found" advice would mislead.
                return "the BNO055 " + chipPlace(o) +
                       " answered, but its bring-up failed (the library's messages above say "
                       "where; -v shows every one)";
            }
            if (std::optional<std::string> problem = deviceNodeProblem(o)) return problem;
            return chipNotFoundMessage(o, id);
        });
    if (failure) throw Failure(*failure);
}

bool beginShowingWait(BNO055& imu, const BusSettings& o) {
    // Only success or failure matters here, so an empty string stands for failure: an optional
    // holding "" still counts as set, and the negation turns it into false.
    return !whileWaiting(o, nullptr, [&imu, &o]() -> std::optional<std::string> {
        if (imu.begin(o.mode)) return std::nullopt;
        return std::string();
    });
}

BNO055 openChip(const BusSettings& o, Mailbox* stop,
                const std::optional<std::string>& calibrationFile) {
    // bringUp throws on failure, so the calibration file is touched only once the chip is up.
    BNO055 imu = makeDevice(o);
    bringUp(imu, o, stop);
    if (calibrationFile) {
        // The handle keeps the offsets and writes them back after every reset it notices.
        if (!imu.loadCalibrationFile(*calibrationFile))
            throw Failure("could not load the calibration from " + *calibrationFile);
        if (o.minLevel <= orvane::LogLevel::Info) say("offsets loaded from " + *calibrationFile);
    }
    return imu;
}

RestoredOffsetsNotice::RestoredOffsetsNotice(const std::optional<std::string>& calibrationFile,
                                             BNO055& imu)
    : path_(calibrationFile), restored_(imu.getDiagnostics().configurations_restored) {}

// Compares with the count last seen, starting from the one at construction, so earlier restores
// are not announced. A jump from 3 to 5 between two calls prints one line, not two.
void RestoredOffsetsNotice::check(const orvane::Diagnostics& now) {
    if (!path_ || now.configurations_restored == restored_) return;
    restored_ = now.configurations_restored;
    say("offsets restored from " + *path_ +
        "; the chip reports its levels again once it has moved");
}

}  // namespace orvanectl
