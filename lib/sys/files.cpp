#include "sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesksys {

std::string ErrorText(int err) {
  if (err == kNotRegularFile) return "not a regular file";
  std::string s = std::strerror(err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int ReadFile(const std::string& path, std::string& out, const char*& step, const ReadOptions& options) {
  step = "open";
  int flags = O_RDONLY | O_CLOEXEC;
  if (options.regularOnly) flags |= O_NONBLOCK;
  if (options.noFollow) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return errno;
  step = "read";
  if (options.regularOnly) {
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
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (static_cast<std::size_t>(n) > options.limit - out.size()) {
      ::close(fd);
      return EFBIG;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace vesksys
