// Runs the real vesk binary as a child process: through pipes, or with standard
// input and/or output on a pseudo-terminal, in a throw-away home directory.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Run {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the child's whole environment besides HOME and PATH
  std::string home;                        // HOME for the child (empty: HOME unset)
  std::string input;                       // written to standard input, which is then closed
  bool stdinDevNull = false;               // standard input from /dev/null
  bool stdinTerminal = false;              // standard input on a pseudo-terminal (input typed there)
  bool stdoutTerminal = false;             // standard output on a pseudo-terminal
  bool stderrTerminal = false;             // standard error on a pseudo-terminal of its own
  unsigned short terminalColumns = 0;      // the width the pseudo-terminals report (0: unknown)
  bool stdoutClosed = false;               // standard output closed before the start
  std::string stdoutFile;                  // standard output opened on this file (/dev/full)
  std::chrono::milliseconds timeout{30000};
  // Sent to the child this long after start (for --watch); 0: none.
  std::chrono::milliseconds signalAfter{0};
  int signal = 0;
  // When set, the signal goes as soon as this holds for standard output read so far
  // (pipes only), rather than after a time: a watch is stopped after what it printed.
  std::function<bool(const std::string& out)> signalWhen;
  std::string program;  // started in vesk's place when set: a standard tool that reads what vesk made
};

struct Result {
  int exit = -1;       // exit code, or 128+signal
  std::string out;     // standard output (from the terminal: "\r\n" folded to "\n")
  std::string err;     // standard error (from the terminal: "\r\n" folded to "\n")
  bool timedOut = false;
};

// What a terminal shows of text written to it once the writing is over, where
// "\r\033[K" takes back the line it stands on: the lines that stayed, then the
// unfinished one (empty when there is none).
std::vector<std::string> Screen(const std::string& written);

// Path of the vesk binary under test.
std::string VeskPath();
// The absolute path of a program in a directory of this process's PATH; empty when none has it.
std::string OnPath(const std::string& program);
Result RunVesk(const Run& r);

// A temporary directory removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, int mode = 0600);
// Mode bits of a path (e.g. 0600), or -1 when it does not exist.
int FileMode(const std::string& path);
// Every regular file below dir, at any depth (none when dir does not exist).
std::vector<std::string> FilesUnder(const std::string& dir);

}  // namespace e2e
