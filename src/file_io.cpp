// Plain-descriptor file access: the calibration files' atomic replace or in-place write, and the
// small helpers the sysfs GPIO files share with them.
#include "file_io.hpp"

#include "internal/unique_fd.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace orvane::detail {
namespace {

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the path ends in a name a file can be created under (not in "/", "." or "..").
bool endsInName(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);  // npos + 1 is 0
    return !name.empty() && name != "." && name != "..";
}

// A name in `dir` for a replacement before it takes the target's name: short, so that even a
// target name of the longest length a directory allows leaves room for it, and random, so that
// nobody who may create files there (another user, in a shared directory) can hold it in advance.
// It is only ever created exclusively; a name that is taken is given up for another.
std::string temporaryName(const std::string& dir) {
    uint64_t bits = 0;
    ssize_t got;
    while ((got = ::getrandom(&bits, sizeof bits, 0)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof bits)) {
        // No kernel random source: distinct names still, from the time, the process and a count.
        static std::atomic<uint64_t> counter{0};
        bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(::getpid()) << 40) ^ (counter++ * 0x9E3779B97F4A7C15ull);
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    return dir + "/.orvane-" + hex + ".tmp";
}

// How many names a save tries before it gives up: a taken random name is already unlikely.
constexpr int kNameAttempts = 100;

// Devices, FIFOs and the like have nothing to sync; for them a refused sync is no failure.
bool synced(int fd) {
    if (::fsync(fd) == 0) return true;
    const int error = errno;
    struct stat st;
    return (error == EINVAL || error == EROFS) && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
}

SaveResult writeInPlace(const std::string& path, const uint8_t* data, size_t size) {
    // Opened non-blocking so that a FIFO nobody reads fails at once instead of waiting for a
    // reader; the write itself blocks as usual.
    UniqueFd file(::open(path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file.valid()) return SaveResult::OpenFailed;
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return SaveResult::WriteFailed;
    }
    if (!writeAll(file.get(), data, size) || !synced(file.get())) return SaveResult::WriteFailed;
    return file.close() ? SaveResult::Saved : SaveResult::WriteFailed;
}

// An unnamed file in `dir` where its file system supports one; otherwise, or when `temporary`
// asks for it, a new file under a temporary name, which is stored in `name`.
int createNewFile(const std::string& dir, Temporary temporary, std::string& name) {
    if (temporary == Temporary::UnnamedWherePossible) {
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        // Without support the kernel reports one of these (older kernels: EISDIR).
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string candidate = temporaryName(dir);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) name = candidate;
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the unnamed file `fd` the name `name`; errno EEXIST when the name is taken.
bool linkUnnamed(int fd, const std::string& name) {
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    // Without the capability that needs, through the descriptor's entry in /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

enum class Link { Done, Failed, Impossible };

// Gives the finished unnamed file `fd` the name `target`, replacing the file there if `replacing`.
Link linkAsTarget(int fd, const std::string& dir, const std::string& target, bool replacing) {
    if (!replacing) {
        if (linkUnnamed(fd, target)) return Link::Done;
        if (errno != EEXIST) return Link::Impossible;
    }
    // A link cannot replace a name: link the file under a temporary name and rename that over the
    // target at once. Only a process killed between these two calls leaves a name behind, which
    // only ever names a complete, synced file.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = temporaryName(dir);
        if (!linkUnnamed(fd, name)) {
            if (errno == EEXIST) continue;
            return Link::Impossible;
        }
        if (::rename(name.c_str(), target.c_str()) == 0) return Link::Done;
        ::unlink(name.c_str());
        return Link::Failed;
    }
    return Link::Failed;
}

SaveResult syncDirectory(const std::string& dir) {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d.valid() && ::fsync(d.get()) == 0 ? SaveResult::Saved
                                              : SaveResult::SavedDirectoryNotSynced;
}

// Writes the new file beside `target`, in its directory `dir`, and gives it the target's name.
// `old` describes the file being replaced, or is null when the name does not exist yet. Nothing
// is returned when the file must be written in place instead.
std::optional<SaveResult> replaceAtomically(const std::string& target, const std::string& dir,
                                            const struct stat* old, const uint8_t* data,
                                            size_t size, Temporary temporary) {
    std::string name;  // the new file's temporary name, if it has one
    UniqueFd file(createNewFile(dir, temporary, name));
    if (!file.valid()) return SaveResult::OpenFailed;
    struct RemoveName {
        std::string& name;
        ~RemoveName() {
            if (!name.empty()) ::unlink(name.c_str());
        }
    } removeName{name};

    if (old) {
        // The owner first, since changing it clears the set-ID bits. A caller who may not give
        // the file back to its owner writes in place instead.
        if (::fchown(file.get(), old->st_uid, old->st_gid) != 0) return std::nullopt;
        if (::fchmod(file.get(), old->st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) {
            return SaveResult::WriteFailed;
        }
    }
    if (!writeAll(file.get(), data, size) || ::fsync(file.get()) != 0) {
        return SaveResult::WriteFailed;
    }
    if (!name.empty()) {
        if (::rename(name.c_str(), target.c_str()) != 0) return SaveResult::WriteFailed;
        name.clear();
        return syncDirectory(dir);
    }
    switch (linkAsTarget(file.get(), dir, target, old != nullptr)) {
        case Link::Done: return syncDirectory(dir);
        case Link::Failed: return SaveResult::WriteFailed;
        case Link::Impossible: break;
    }
    // An unnamed file that cannot be linked here (no /proc, no capability): a named one instead.
    return replaceAtomically(target, dir, old, data, size, Temporary::Named);
}

}  // namespace

bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t readFileStart(const std::string& path, uint8_t* buffer, size_t size) {
    if (holdsNul(path)) return -1;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return -1;
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(file.get(), buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

SaveResult saveFile(const std::string& path, const uint8_t* data, size_t size,
                    Temporary temporary) {
    if (path.empty() || holdsNul(path)) return SaveResult::OpenFailed;
    std::string target = path;
    struct stat st;
    bool exists = ::lstat(target.c_str(), &st) == 0;
    int error = exists ? 0 : errno;
    if (exists && S_ISLNK(st.st_mode)) {
        // The file the link leads to is replaced, so the link survives. A link that leads to no
        // file (dangling, or to a /proc entry of a pipe) is followed as an ordinary open would.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
        if (!resolved) return writeInPlace(path, data, size);
        target = resolved.get();
        exists = ::lstat(target.c_str(), &st) == 0;
        error = exists ? 0 : errno;
    }
    const std::string dir = directoryOf(target);
    if (!exists) {
        // A new name is created atomically too; anything else fails as an ordinary open would.
        if (error == ENOENT && endsInName(target)) {
            return *replaceAtomically(target, dir, nullptr, data, size, temporary);
        }
        return writeInPlace(target, data, size);
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0) {
        if (std::optional<SaveResult> result =
                replaceAtomically(target, dir, &st, data, size, temporary)) {
            return *result;
        }
    }
    return writeInPlace(target, data, size);
}

}  // namespace orvane::detail
