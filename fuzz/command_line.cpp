#include "command_line.hpp"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cmd/core/app.hpp"
#include "cmd/core/root.hpp"

namespace veskfuzz {

namespace {

std::string& home() {
  static std::string h;
  return h;
}

}  // namespace

void Isolate() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::perror("fuzz: cannot enter a network namespace of its own");
    std::exit(1);
  }
  // In memory where the machine has it: most runs write nothing, some a whole context.
  std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  dir += "/vesk-fuzz-home-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("fuzz: mkdtemp");
    std::exit(1);
  }
  home() = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home(), ec);
  });
}

bool Runnable(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.find("login") != std::string::npos || a.find("agent") != std::string::npos ||
        a.find("watch") != std::string::npos) {
      return false;
    }
  }
  return true;
}

Outcome RunVesk(const std::vector<std::string>& args, const std::string& input) {
  // Every run starts from an empty home: a context or login saved by one input would
  // otherwise shape (and slow down) every later run, and no finding would replay alone.
  std::error_code ec;
  if (!std::filesystem::is_empty(home(), ec)) {
    std::filesystem::remove_all(home(), ec);
    std::filesystem::create_directory(home(), ec);
  }
  veskcmd::Env env({{"HOME", home()},
                    {"VESK_DRY_RUN", "1"},
                    {"VESK_TEST_REQUEST_TIMEOUT_MS", "100"},
                    {"VESK_TEST_TIME_SCALE", "10000"}});
  auto root = veskcmd::newRootCmd(env, vesksys::Clock::Stepped(vesksys::Clock::TimePoint(std::chrono::hours(500000))));
  std::ostringstream out, err;
  std::istringstream in(input);
  const int code = veskcmd::run(*root, args, veskcmd::Streams{&out, &err, &in, -1, -1, -1});
  return {code, out.str(), err.str()};
}

}  // namespace veskfuzz
