/*
 * Reads and writes whole files, creates directories and edits paths as plain text. The functions
 * that call the system return 0 or an error number instead of throwing, and several also report
 * the failed step or directory through an out parameter. JoinPath and AbsolutePath end in
 * CleanPath, which never looks at the file system, so a ".." after a symbolic link is resolved by
 * its text alone.
 */
#include "sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>

namespace vesksys {

std::string ErrorText(int err) {
  // This value is no errno, so it must be caught before strerror sees it.
  if (err == kNotRegularFile) return "not a regular file";
  std::string s = std::strerror(err);
  // A small second letter marks an ordinary word: "No such" changes, while a word in capitals
  // stays.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int ReadFile(const std::string& path, std::string& out, const char*& step, const ReadOptions& options) {
  step = "open";
  int flags = O_RDONLY | O_CLOEXEC;
  // The file type is known only after fstat, so the open itself must not block on a FIFO.
  if (options.regularOnly) flags |= O_NONBLOCK;
  if (options.noFollow) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return errno;
  step = "read";
  if (options.regularOnly) {
    // Asking the descriptor rather than the path means that the file checked is the one read.
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && !S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
    if (err != 0) {
      ::close(fd);
      return err;
    }
  }
  out.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return err;
    }
    // out never exceeds the limit, so the subtraction cannot wrap, whereas a sum could with
    // SIZE_MAX. With a limit of 10 and 8 bytes held, 3 more fail and are not appended.
    if (static_cast<std::size_t>(n) > options.limit - out.size()) {
      ::close(fd);
      return EFBIG;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

int ReadStream(std::istream& in, std::string& out, std::size_t limit) {
  out.clear();
  char buf[16384];
  // The last, short read sets the stream's fail state but still delivers bytes, which gcount
  // reveals.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > limit - out.size()) return EFBIG;
    out.append(buf, n);
  }
  // Reaching the end sets only eofbit and failbit, so badbit alone means a real failure.
  return in.bad() ? EIO : 0;
}

int WriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than offered, and the next round goes on from there.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int WriteFileNoFollow(const std::string& path, std::string_view data, unsigned mode, const char*& step) {
  step = "open";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  step = "write";
  int err = WriteAll(fd, data);
  // The descriptor is closed whatever happened before, but an earlier write error takes precedence
  // over one from close.
  if (::close(fd) != 0 && err == 0) {
    step = "close";
    err = errno;
  }
  return err;
}

std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::string out = rooted ? "/" : "";
  std::size_t keep = out.size();  // ".." may not back up past this point
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > keep) {
        const std::size_t cut = out.rfind('/');
        // After "../a", keep is 2 and the last slash is at 2, so "a" goes and ".." stays. For "/a"
        // the slash at 0 lies before keep, so the root is kept.
        out.resize(cut == std::string::npos || cut < keep ? keep : cut);
        continue;
      }
      // Nothing lies above the root, so the ".." is dropped.
      if (rooted) continue;
      if (!out.empty()) out += '/';
      out += "..";
      // A leading ".." becomes fixed, so that a later one is added to it instead of removing it.
      keep = out.size();
      continue;
    }
    // A rooted path that is still "/" already ends in its separator.
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out += elem;
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string ParentDir(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

int AbsolutePath(std::string_view path, std::string& out) {
  if (!path.empty() && path[0] == '/') {
    out = CleanPath(path);
    return 0;
  }
  // Given a null buffer, getcwd allocates one with malloc, so free must release it.
  const std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return errno;
  out = JoinPath(cwd.get(), path);
  return 0;
}

int MakeDirs(const std::string& dir, unsigned mode, std::string& failedPath) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    failedPath = dir;
    return ENOTDIR;
  }
  const std::string parent = ParentDir(dir);
  // The recursion creates the outermost directory first: for "a/b/c" it makes "a", "a/b" and then
  // "a/b/c".
  if (parent != dir && parent != "." && parent != "/") {
    if (int err = MakeDirs(parent, mode, failedPath)) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    // lstat may overwrite errno, and the error of mkdir is the one to report.
    const int err = errno;
    // Lost a race with another process creating it: fine as long as it is a directory.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    failedPath = dir;
    return err;
  }
  return 0;
}

}  // namespace vesksys
