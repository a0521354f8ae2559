// Plain-descriptor file access: the calibration files' atomic replace or in-place write, and the
// small helpers the sysfs GPIO files share with them.
#include "file_io.hpp"

#include "unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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

// A new file's temporary name while it is written, where unnamed files are not available: short,
// so that even a target name of the longest length a directory allows leaves room for it.
std::string temporaryName(const std::string& dir) {
    static std::atomic<unsigned> counter{0};
    return dir + "/.orvane-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
           ".tmp";
}

// The name a finished unnamed file takes for the moment before it is renamed over `target`: short,
// and the same for every save of that target, so that a name left behind by a process killed in
// that moment is taken over by the next save instead of staying for ever. It only ever names a
// complete, synced file, so whoever renames it puts a whole file in place.
std::string linkNameFor(const std::string& dir, const std::string& target) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a of the target's own name
    for (const unsigned char c : target.substr(target.rfind('/') + 1)) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return dir + "/.orvane-" + hex + ".tmp";
}

// Serialises this process's use of the link names. Another process saving the same file in the
// same moment can make one of the two saves fail, never leave the file incomplete.
std::mutex linkNameMutex;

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
    for (int attempt = 0; attempt < 100; ++attempt) {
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
    // A link cannot replace a name: link the file under its link name and rename that over the
    // target at once. Only a process killed between these two calls leaves a name behind.
    std::lock_guard<std::mutex> lock(linkNameMutex);
    const std::string name = linkNameFor(dir, target);
    bool linked = linkUnnamed(fd, name);
    if (!linked && errno == EEXIST) {
        ::unlink(name.c_str());  // left by a save killed in that moment
        linked = linkUnnamed(fd, name);
    }
    if (!linked) return errno == EEXIST ? Link::Failed : Link::Impossible;
    if (::rename(name.c_str(), target.c_str()) == 0) return Link::Done;
    ::unlink(name.c_str());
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
