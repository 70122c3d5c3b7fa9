// The cost of the command tree:
//
//   tree [RUNS]
//
// Builds and frees it RUNS times (default 200) in two ways and prints one line each,
//   <median µs> <min µs> <max µs>
// first the root as every start of vesk builds it (each family attached by name, built
// only when a run reaches it), then the whole tree, as `vesk help` builds it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "cmd/core/app.hpp"
#include "cmd/core/root.hpp"
#include "cmdtree/command.hpp"

namespace {

template <typename Build>
void measure(int runs, Build build) {
  std::vector<double> us;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    build();
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f %.1f\n", us[us.size() / 2], us.front(), us.back());
}

auto newRoot() { return veskcmd::newRootCmd(veskcmd::Env{}, vesksys::Clock::Real()); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  measure(runs, [] { newRoot(); });
  measure(runs, [] {
    auto root = newRoot();
    std::ostringstream out, err;
    root->cmd->execute({"help"}, out, err);
  });
}
