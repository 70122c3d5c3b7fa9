// Reading files and naming system errors the way every vesk message does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesksys {

// What ReadFile returns for a path that is no regular file when one is required.
inline constexpr int kNotRegularFile = -1;

// The system's text for an errno, its first word lower-cased unless it is an
// acronym ("no such file or directory", "input/output error"); kNotRegularFile
// reads "not a regular file".
std::string ErrorText(int err);

struct ReadOptions {
  // Longer files fail with EFBIG ("file too large") once this much has been read.
  std::size_t limit = SIZE_MAX;
  // Anything but a regular file fails with kNotRegularFile (a directory with EISDIR),
  // before a byte is read: no device, no FIFO, no socket. The open never waits for a
  // FIFO's writer.
  bool regularOnly = false;
  // A symbolic link at path fails with ELOOP instead of being followed.
  bool noFollow = false;
};

// Reads the whole file into out. Returns 0, or the errno (or kNotRegularFile) with
// step naming the call that failed ("open" or "read").
int ReadFile(const std::string& path, std::string& out, const char*& step, const ReadOptions& options = {});

}  // namespace vesksys
