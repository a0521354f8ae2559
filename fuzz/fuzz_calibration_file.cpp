// Any calibration file a user may hand to loadCalibrationFile: a short one is refused without
// touching the chip; any other loads its first 22 bytes, unchanged, into the offset registers,
// and the handle ends up back in the mode it was in.
//
// Input: the file's contents. The file lives in a per-process directory (in memory where
// /dev/shm exists), written for each input and removed after it; the chip is an in-memory transport
// that records what the driver writes.
#include "clock.hpp"
#include "impl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using orvane::BNO055;
using orvane::BusType;
using orvane::Impl;
using orvane::OpMode;

constexpr size_t kOffsetBytes = 22;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "calibration invariant violated: %s\n", what);
    std::abort();
}

// The driver's waits add up to tens of milliseconds per load: skip them.
class NoWaitClock final : public orvane::detail::Clock {
  public:
    orvane::detail::Micros now() override { return orvane::detail::Micros(++ticks_); }
    void sleepFor(orvane::detail::Micros) override {}

  private:
    long long ticks_ = 0;
};

struct BusRecord {
    std::vector<std::pair<uint8_t, uint8_t>> byteWrites;           // register, value
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> blocks;  // register, bytes
};

// A chip that accepts every write and reads as zeros.
class RecordingTransport final : public orvane::Transport {
  public:
    explicit RecordingTransport(BusRecord& record) : record_(record) {}
    bool open() override { return true; }
    void close() override {}
    bool write8(uint8_t reg, uint8_t value) override {
        record_.byteWrites.emplace_back(reg, value);
        return true;
    }
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t len) override {
        record_.blocks.emplace_back(reg, std::vector<uint8_t>(data, data + len));
        return true;
    }
    bool read8(uint8_t, uint8_t& value) override {
        value = 0;
        return true;
    }
    bool readLen(uint8_t, uint8_t* buffer, uint8_t len) override {
        std::memset(buffer, 0, len);
        return true;
    }

  private:
    BusRecord& record_;
};

// One directory per process, removed at exit, holding the one file every input is written to.
class ScratchFile {
  public:
    ScratchFile() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/orvane-fuzz-calib-XXXXXX";
        check(::mkdtemp(pattern.data()) != nullptr, "creating the scratch directory");
        dir_ = pattern;
        path_ = dir_ + "/offsets.bin";
    }
    ~ScratchFile() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

    void write(const uint8_t* data, size_t size) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        check(fd >= 0, "opening the scratch file");
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            check(n > 0, "writing the scratch file");
            done += static_cast<size_t>(n);
        }
        check(::close(fd) == 0, "closing the scratch file");
    }
    // After each input, so a run that ends abruptly leaves at most an empty directory.
    void remove() { ::unlink(path_.c_str()); }

  private:
    std::string dir_;
    std::string path_;
};

NoWaitClock noWaitClock;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::detail::setClock(&noWaitClock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    static ScratchFile file;
    file.write(input, size);

    BusRecord record;
    Impl impl(BusType::I2C, BNO055::UARTConfig{}, 0x28, "",
              std::make_unique<RecordingTransport>(record));
    impl.logger = [](auto, auto) {};
    const OpMode before = OpMode::NDOF;
    impl.currentMode = before;

    const bool loaded = impl.loadCalibrationFile(file.path());
    file.remove();

    if (size < kOffsetBytes) {
        check(!loaded, "a short file was accepted");
        check(record.byteWrites.empty() && record.blocks.empty(), "a short file reached the chip");
        check(!impl.offsetsCacheValid, "a short file set the offsets a reconnect restores");
        check(impl.currentMode == before, "a short file changed the mode");
        return 0;
    }
    check(loaded, "a file of 22 bytes or more was refused");
    check(record.blocks.size() == 1, "not exactly one block write");
    const auto& [reg, bytes] = record.blocks.front();
    check(reg == orvane::reg::ACC_OFFSET_X_LSB, "the offsets went to another register");
    check(bytes.size() == kOffsetBytes && std::memcmp(bytes.data(), input, kOffsetBytes) == 0,
          "the offsets written differ from the file's first 22 bytes");
    check(impl.offsetsCacheValid && std::memcmp(impl.offsetsCache.data(), input, kOffsetBytes) == 0,
          "a reconnect would restore other offsets than the file's");
    check(impl.currentMode == before, "the handle's mode changed");
    check(!record.byteWrites.empty() &&
              record.byteWrites.back() ==
                  std::make_pair(orvane::reg::OPR_MODE, static_cast<uint8_t>(before)),
          "the chip was not put back in its mode");
    return 0;
}
