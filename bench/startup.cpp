// Start-up cost of commands that send nothing, beside a bare C++ program.
//
//   startup [RUNS]
//
// Spawns each command RUNS times (default 200) with output to /dev/null and prints
// the minimum and median wall time per run, and the median's ratio to the bare
// program's. Run from the build directory (it finds cli/vesk and bench/hello).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

struct Figures {
  double min, median;
};

Figures measure(const std::vector<std::string>& argv, int runs) {
  for (int i = 0; i < 5; ++i) runOnce(argv);  // warm the page cache
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(runOnce(argv));
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string vesk = "cli/vesk";
  const std::vector<std::vector<std::string>> commands = {
      {"bench/hello"},
      {vesk, "version", "--client"},
      {vesk, "--help"},
      {vesk, "compute", "instance", "create", "--name", "web", "--flavor", "f", "--dry-run", "-o", "json"},
  };
  double base = 0;
  std::printf("%-90s %10s %10s %7s\n", "command", "min µs", "median µs", "ratio");
  for (const auto& c : commands) {
    Figures f = measure(c, runs);
    if (base == 0) base = f.median;
    std::string line;
    for (const auto& a : c) line += a + " ";
    std::printf("%-90s %10.0f %10.0f %7.2f\n", line.c_str(), f.min, f.median, f.median / base);
  }
}
