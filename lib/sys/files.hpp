// Reading and writing files, paths as text, and naming system errors the way every
// vesk message does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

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

// Reads the whole of a stream (standard input handed to a command) into out. Returns
// 0, EFBIG ("file too large") once more than limit bytes arrive, or EIO when the stream
// fails.
int ReadStream(std::istream& in, std::string& out, std::size_t limit);

// Writes the whole of data to an open descriptor, resuming after interruptions.
// Returns 0 or the errno.
int WriteAll(int fd, std::string_view data);

// Writes data to path, created with mode (before the umask) or truncated, and never
// through a symbolic link: a link at path fails with ELOOP, dangling or not. Returns 0
// or the errno, with step naming the call that failed ("open", "write" or "close").
int WriteFileNoFollow(const std::string& path, std::string_view data, unsigned mode, const char*& step);

// The path cleaned lexically: no empty or "." elements, ".." resolved where it can be,
// no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view p);
// a and b joined by "/", cleaned.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of a path: "." for a bare name, "/" for a name at the root.
std::string ParentDir(const std::string& path);
// The path made absolute against the working directory and cleaned. Returns 0 or the
// errno of reading the working directory.
int AbsolutePath(std::string_view path, std::string& out);
// Creates dir and its missing parents with mode (before the umask); an existing
// directory is left as it is. Returns 0 or the errno, with the directory that failed
// in failedPath.
int MakeDirs(const std::string& dir, unsigned mode, std::string& failedPath);

}  // namespace vesksys
