#include "tools/orvanectl/files.hpp"

#include "tools/orvanectl/terminal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvanectl {

namespace {

// Opened for writing as it is: not created, not truncated, and without waiting for a FIFO's
// reader.
orvane::UniqueFd openExisting(const std::string& path) {
    return orvane::UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

// After openExisting failed with `error`: why `path` cannot be written, when it is not only that
// it does not exist yet in a directory where this user may create it.
std::optional<std::string> whyNotOpened(const std::string& path, int error) {
    if (error != ENOENT) return errnoText(error);
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    if (::access(directory.c_str(), W_OK | X_OK) != 0) return errnoText(errno);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> whyNotWritable(const std::string& path) {
    if (openExisting(path).valid()) return std::nullopt;
    return whyNotOpened(path, errno);
}

RecordingFile::RecordingFile(std::string path)
    : path_(std::move(path)), file_(openExisting(path_)) {
    if (file_.valid()) return;
    if (const std::optional<std::string> reason = whyNotOpened(path_, errno))
        throw Failure("could not record to " + path_ + ": " + *reason);
}

void RecordingFile::begin() {
    if (!file_.valid()) {
        file_ = orvane::UniqueFd(::open(
            path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    }
    struct stat status {};
    const bool opened = file_.valid() && ::fstat(file_.get(), &status) == 0;
    regular_ = opened && S_ISREG(status.st_mode);
    const int flags = opened ? ::fcntl(file_.get(), F_GETFL) : -1;
    if (flags < 0 || (regular_ && ::ftruncate(file_.get(), 0) != 0) ||
        ::fcntl(file_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw Failure("could not record to " + path_ + ": " + errnoText(errno));
}

void RecordingFile::write(const std::string& lines) {
    if (!writeAll(file_.get(), lines)) {
        const int error = errno;
        // A line cut short reads as a broken sample: the file ends at the last whole one.
        if (regular_) (void)!::ftruncate(file_.get(), whole_);
        throw Failure("could not write " + path_ + ": " + errnoText(error));
    }
    whole_ += static_cast<off_t>(lines.size());
}

void RecordingFile::close() {
    if (!file_.close()) throw Failure("could not write " + path_ + ": " + errnoText(errno));
}

}  // namespace orvanectl
