// Files the commands write, checked before the chip is brought up.
#pragma once

#include <optional>
#include <string>

namespace orvanectl {

// Why `path` cannot be written, in the system's words, found without changing anything: an
// existing file is opened for writing without truncating it; for a new one, this user must be
// allowed to create files in its directory (access(2) also fails on a read-only file system).
// Nothing is created, so a check that passes leaves no empty file behind.
std::optional<std::string> whyNotWritable(const std::string& path);

}  // namespace orvanectl
