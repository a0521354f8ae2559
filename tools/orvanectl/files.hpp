// Files the commands write, checked before the chip is brought up.
#pragma once

#include "internal/unique_fd.hpp"

#include <sys/types.h>

#include <optional>
#include <string>

namespace orvanectl {

// Why `path` cannot be written, in the system's words, found without changing anything: an
// existing file is opened for writing without truncating it; for a new one, this user must be
// allowed to create files in its directory (access(2) also fails on a read-only file system).
// Nothing is created, so a check that passes leaves no empty file behind.
std::optional<std::string> whyNotWritable(const std::string& path);

// The file `record` writes, in two steps so that a failed bring-up leaves nothing behind. The
// constructor checks it as whyNotWritable does, before the chip is brought up, and keeps an
// existing file open from then on: a FIFO's reader sees no end of file before the recording's
// (and a FIFO without a reader fails at once, "No such device or address", rather than
// waiting for one). begin() creates the file or empties it. Main thread only; every failure
// throws Failure with the path and the system's reason.
class RecordingFile {
  public:
    // "could not record to PATH: REASON".
    explicit RecordingFile(std::string path);
    // Creates a new file or empties a regular one; from here on writes wait for a FIFO's
    // reader. "could not record to PATH: REASON".
    void begin();
    // Appends `lines`, whole lines. "could not write PATH: REASON"; a regular file is then cut
    // back to the end of the last whole line (a file at its size limit, a full disk).
    void write(const std::string& lines);
    // Closes the file, which may report a write that failed late. "could not write PATH: REASON".
    void close();

  private:
    std::string path_;
    orvane::UniqueFd file_;
    bool regular_ = false;
    off_t whole_ = 0;  // the bytes written, all in whole lines
};

}  // namespace orvanectl
