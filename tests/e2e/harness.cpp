/*
 * Runs a program as a child process on pipes or pseudo-terminals and collects what it wrote and
 * how it ended; the rest are helpers for reading terminal output and handling test files. RunVesk
 * opens the descriptors, forks, drops the child's ends in the parent and hands over the input. A
 * single loop then gathers output, sends the requested signal, enforces the time limit and reaps
 * the child. Terminal output is cleaned of carriage returns and echoed input before it is
 * returned.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The -1 marks the descriptor as closed, so closing it again does nothing; the end of RunVesk
// relies on that.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A terminal turns each newline written to it into "\r\n". Only that pair is folded: a lone "\r"
// stays, because Screen needs it to recognise an erased line.
std::string foldCRLF(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

}  // namespace

// Replays the text as a terminal would show it: "wait\r\033[Kdone\n" gives "done" and an empty
// last line. What follows the last newline is always added, so empty input yields one empty line.
std::vector<std::string> Screen(const std::string& written) {
  const std::string clear = "\r\033[K";
  std::vector<std::string> shown;
  std::string line;
  for (std::size_t i = 0; i < written.size();) {
    if (written.compare(i, clear.size(), clear) == 0) {
      line.clear();
      i += clear.size();
    } else if (written[i] == '\n') {
      shown.push_back(line);
      line.clear();
      ++i;
    } else {
      line += written[i++];
    }
  }
  shown.push_back(line);
  return shown;
}

std::string VeskPath() { return VESK_BINARY; }

std::string OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "";
  for (std::size_t start = 0; start < dirs.size();) {
    // Without a further colon find returns npos, and min turns that into the end of the list.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    // Empty and relative entries are skipped, so the result does not depend on the working
    // directory.
    if (end > start && dirs[start] == '/' && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A failure to set up the child throws. A program that cannot be executed is reported as exit
// status 127 instead.
Result RunVesk(const Run& r) {
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  int ptyMaster = -1, ptySlave = -1, errMaster = -1, errSlave = -1;
  winsize size{};
  size.ws_col = r.terminalColumns;
  size.ws_row = r.terminalColumns > 0 ? 24 : 0;
  // Standard input and output share one terminal, as in a real session, while standard error gets
  // its own so that the two streams can be told apart.
  if (r.stdinTerminal || r.stdoutTerminal) {
    if (openpty(&ptyMaster, &ptySlave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  }
  if (r.stderrTerminal && openpty(&errMaster, &errSlave, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  if (!r.stdoutTerminal && pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
  if (!r.stderrTerminal && pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  if (!r.stdinTerminal && !r.stdinDevNull && pipe(inPipe) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> envStrings;
  // The environment is built from nothing, so no variable of the test process reaches the child
  // unless the caller names it.
  if (!r.home.empty()) envStrings.push_back("HOME=" + r.home);
  if (!r.env.count("PATH")) envStrings.push_back("PATH=/usr/bin:/bin");
  for (const auto& [k, v] : r.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once the vector is complete, since its growth could move the
  // strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = r.program.empty() ? VeskPath() : r.program;
  std::vector<std::string> argStrings{bin};
  argStrings.insert(argStrings.end(), r.args.begin(), r.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (r.stdinTerminal) {
      dup2(ptySlave, 0);
    } else if (r.stdinDevNull) {
      int fd = open("/dev/null", O_RDONLY);
      dup2(fd, 0);
    } else {
      dup2(inPipe[0], 0);
    }
    dup2(r.stdoutTerminal ? ptySlave : outPipe[1], 1);
    if (!r.stdoutFile.empty()) {
      // The file is opened without O_CREAT, so it must exist already.
      int fd = open(r.stdoutFile.c_str(), O_WRONLY);
      dup2(fd, 1);
    }
    dup2(r.stderrTerminal ? errSlave : errPipe[1], 2);
    // This also closes the child's copy of the write end of its own input pipe, which would keep
    // it from ever seeing end of file.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    // This comes after the opens above, since open takes the lowest free number and could
    // otherwise have returned 1.
    if (r.stdoutClosed) close(1);
    execve(bin.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and stream buffers inherited from the test process.
    _exit(127);
  }
  // While the parent held these ends, its reads would never report end of file.
  closeFd(ptySlave);
  closeFd(errSlave);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(inPipe[0]);

  if (r.stdinTerminal) {
    if (!r.input.empty() && write(ptyMaster, r.input.data(), r.input.size()) < 0) {
    }
  } else if (inPipe[1] >= 0) {
    if (!r.input.empty() && write(inPipe[1], r.input.data(), r.input.size()) < 0) {
    }
    // Closing the pipe gives the child its end of input, at once when there is none to send.
    closeFd(inPipe[1]);
  }

  Result res;
  std::string ptyOut;
  const auto start = Clock::now();
  // Signal 0 means that none is to be sent, so it counts as done from the start.
  bool signalled = r.signal == 0;
  int status = 0;
  bool exited = false;
  int outFd = r.stdoutTerminal ? -1 : outPipe[0];
  int errFd = r.stderrTerminal ? errMaster : errPipe[0];
  int masterFd = ptyMaster;
  char buf[65536];
  while (true) {
    // Once reaped, the child must not be waited for again, as its process number may be reused.
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    // After the child exits, drain what is left, then stop.
    std::vector<pollfd> fds;
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    if (masterFd >= 0) fds.push_back({masterFd, POLLIN, 0});
    if (fds.empty() && exited) break;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!signalled && (r.signalWhen ? r.signalWhen(res.out) : elapsed >= r.signalAfter)) {
      kill(pid, r.signal);
      signalled = true;
    }
    if (elapsed > r.timeout && !exited) {
      kill(pid, SIGKILL);
      res.timedOut = true;
    }
    // The 20 ms limit lets the loop notice an exit, a due signal or a timeout even when no output
    // comes. After the exit it does not wait, so a descendant that keeps a pipe open cannot hold
    // up the result.
    const int n = poll(fds.data(), fds.size(), exited ? 0 : 20);
    if (n <= 0) {
      if (exited) break;
      continue;
    }
    for (auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = read(p.fd, buf, sizeof buf);
      // On Linux a terminal's master side reports the closed other side as a read error, so an
      // error counts as the end just like 0 does.
      if (got <= 0) {
        if (p.fd == outFd) closeFd(outFd);
        else if (p.fd == errFd) closeFd(errFd);
        else closeFd(masterFd);
        continue;
      }
      if (p.fd == outFd) res.out.append(buf, static_cast<std::size_t>(got));
      else if (p.fd == errFd) res.err.append(buf, static_cast<std::size_t>(got));
      else ptyOut.append(buf, static_cast<std::size_t>(got));
    }
  }
  if (!exited) waitpid(pid, &status, 0);
  closeFd(outFd);
  closeFd(errFd);
  closeFd(masterFd);
  if (r.stderrTerminal) res.err = foldCRLF(res.err);
  if (r.stdoutTerminal) {
    std::string s = foldCRLF(ptyOut);
    // The terminal echoes what was typed; drop the echo of the input when present.
    if (r.stdinTerminal && !r.input.empty()) {
      const std::string echo = foldCRLF(r.input);
      if (s.rfind(echo, 0) == 0) s.erase(0, echo.size());
    }
    res.out = s;
  }
  // Death by a signal follows the shell's convention: SIGKILL, number 9, gives 137.
  res.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

TempDir::TempDir() {
  std::string tmpl = "/tmp/vesk-e2e-XXXXXX";
  // mkdtemp replaces the X characters in place, so afterwards tmpl holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the file before the chmod, which sets the exact mode whatever the
    // umask is.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

int FileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type: 0100644 becomes 0644. stat follows links, so a dangling one
  // gives -1.
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that is missing yields an empty list, and the order of the entries is unspecified.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path().string());
  }
  return out;
}

}  // namespace e2e
