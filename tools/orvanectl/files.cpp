#include "tools/orvanectl/files.hpp"

#include "src/unique_fd.hpp"
#include "tools/orvanectl/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvanectl {

std::optional<std::string> whyNotWritable(const std::string& path) {
    const orvane::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.valid()) return std::nullopt;
    if (errno != ENOENT) return errnoText(errno);
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    if (::access(directory.c_str(), W_OK | X_OK) != 0) return errnoText(errno);
    return std::nullopt;
}

}  // namespace orvanectl
