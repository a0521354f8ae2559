// An i2c-dev node with no latency, for measuring what happens around a transfer rather than the
// transfer: preloaded (LD_PRELOAD) into a benchmark process, it serves kI2cShimPath from a fixed
// register image inside the calling thread. Every other path and descriptor goes to the C
// library untouched.
//
// Reads (I2C_RDWR: register address, then the bytes) copy from the image, which holds a chip ID
// of 0xA0 and a fixed sample in the output registers; writes are accepted and discarded, since
// the benchmarks never bring the chip up. The i2c-dev simulator (sim/i2c_dev.hpp) models the
// chip; this only stands in for a bus that costs nothing.
#undef _FORTIFY_SOURCE  // the interposed functions must be the plain ones

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace {

constexpr const char* kI2cShimPath = "/dev/i2c-orvane-bench";
constexpr int kMaxOpen = 8;
constexpr size_t kRegisters = 0x80;

// Descriptors open on the shim's node (opened on /dev/null so the numbers are real and unique).
std::atomic<int> shimFds[kMaxOpen] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::atomic<unsigned long> transfers{0};

struct Image {
    uint8_t bytes[kRegisters] = {};
    Image() {
        bytes[0x00] = 0xA0;  // CHIP_ID
        for (size_t r = 0x08; r <= 0x34; ++r)
            bytes[r] = static_cast<uint8_t>(r * 29 + 3);
        bytes[0x21] = 0x40;  // quaternion w = 1.0 (2^14)
        bytes[0x20] = 0x00;
    }
};
const Image image;

bool isShimFd(int fd) {
    if (fd < 0) return false;
    for (const auto& s : shimFds)
        if (s.load(std::memory_order_relaxed) == fd) return true;
    return false;
}

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

int openShim(OpenFn realOpen) {
    const int fd = realOpen("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fd;
    for (auto& s : shimFds) {
        int free = -1;
        if (s.compare_exchange_strong(free, fd)) return fd;
    }
    next<CloseFn>("close")(fd);
    errno = EMFILE;
    return -1;
}

int transfer(i2c_rdwr_ioctl_data* data) {
    if (!data || !data->msgs || data->nmsgs == 0) {
        errno = EINVAL;
        return -1;
    }
    size_t pointer = 0;
    for (uint32_t i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        if (m.flags & I2C_M_RD) {
            for (uint16_t k = 0; k < m.len; ++k, ++pointer)
                m.buf[k] = pointer < kRegisters ? image.bytes[pointer] : 0;
        } else if (m.len > 0) {
            pointer = m.buf[0];
        }
    }
    transfers.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(data->nmsgs);
}

int openWith(const char* name, const char* path, int flags, va_list args) {
    const auto realOpen = next<OpenFn>(name);
    if (path && std::strcmp(path, kI2cShimPath) == 0) return openShim(realOpen);
    // The mode is there only when the flags say so, exactly as the C library reads it.
    const bool hasMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = hasMode ? va_arg(args, mode_t) : 0;
    return realOpen(path, flags, mode);
}

}  // namespace

extern "C" {

// How many transfers the shim has served; also tells a process that the shim is loaded.
__attribute__((visibility("default"))) unsigned long orvane_bench_i2c_shim_transfers() {
    return transfers.load();
}

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = openWith("open", path, flags, args);
    va_end(args);
    return fd;
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = openWith("open64", path, flags, args);
    va_end(args);
    return fd;
}

__attribute__((visibility("default"))) int close(int fd) {
    for (auto& s : shimFds) {
        int expected = fd;
        if (fd >= 0 && s.compare_exchange_strong(expected, -1)) break;
    }
    return next<CloseFn>("close")(fd);
}

// The third argument is an integer or a pointer, one register wide on the platforms Linux
// i2c-dev runs on; it is passed on as it came, as every ioctl interposer does.
static_assert(sizeof(unsigned long) == sizeof(void*), "ioctl arguments are register wide");

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    const unsigned long argument = va_arg(args, unsigned long);
    va_end(args);
    if (!isShimFd(fd)) return next<IoctlFn>("ioctl")(fd, request, argument);
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: return 0;
        case I2C_RDWR: return transfer(reinterpret_cast<i2c_rdwr_ioctl_data*>(argument));
        default: errno = ENOTTY; return -1;
    }
}

}  // extern "C"
