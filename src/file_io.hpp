// Plain-descriptor file access for the calibration files and the sysfs GPIO files. Every
// descriptor is opened close-on-exec, so programs the application starts never inherit one.
// Internal: not installed, not part of the API.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::detail {

// True when `path` holds a NUL character: the system would see only the part before it, another
// path, so such a path is refused rather than used.
inline bool holdsNul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

// Writes all `size` bytes to `fd`, resuming after signals and short writes. False on any error;
// how much was written is then unknown.
bool writeAll(int fd, const void* data, size_t size);

// Reads up to `size` bytes from the start of the file at `path` into `buffer`. Returns how many
// were read (fewer at the end of the file or on a read error), or -1 when the file cannot be
// opened.
ssize_t readFileStart(const std::string& path, uint8_t* buffer, size_t size);

enum class SaveResult {
    Saved,
    // The file holds the new bytes, but the directory that names it could not be synced: after a
    // power loss the name may still lead to the old file.
    SavedDirectoryNotSynced,
    OpenFailed,
    WriteFailed,
};

// How a replacement is created before it takes the target's name. An unnamed file, where the file
// system supports one, has no name while it is written; one killed in the moment between being
// named and taking the target's name leaves a short name behind. Elsewhere the file is written
// under a short temporary name, which a process killed meanwhile leaves behind. Either name is
// random, new for every save and created exclusively (a taken one is given up for another), so
// nobody can hold it in advance. `Named` forces the second form, for tests.
enum class Temporary { UnnamedWherePossible, Named };

// Writes `size` bytes as the whole content of the file at `path`.
// A regular file with a single name in a directory the caller can write, and a name that does not
// exist yet, are replaced atomically: a new file is written and synced beside it and then takes
// its name, so the name always leads to either the old or the complete new content. A replaced
// file keeps its owner, group and permission bits, without the set-user-ID and set-group-ID
// bits. A symbolic link is resolved first and the rules apply to the file it leads to.
// Everything else is written in place, as an ordinary open would (truncate, write, sync): a file
// with several names (all keep seeing one file), a directory the caller cannot write, a file the
// caller cannot give back to its owner, a device, a FIFO (one nobody reads fails at once rather
// than waiting), and a symbolic link that cannot be resolved (followed, so a dangling one creates
// its target). An interrupted in-place write can leave the file partly written.
// Blocking; safe to call from several threads (each call uses only its own descriptors).
SaveResult saveFile(const std::string& path, const uint8_t* data, size_t size,
                    Temporary temporary = Temporary::UnnamedWherePossible);

}  // namespace orvane::detail
