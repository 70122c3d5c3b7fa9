// The cost of building the whole command tree, as every start of vesk does:
//
//   tree [RUNS]
//
// Builds and frees the tree RUNS times (default 200) and prints
//   <median µs> <min µs> <max µs>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cmd/core/app.hpp"
#include "cmd/core/root.hpp"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::vector<double> us;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto root = veskcmd::newRootCmd(veskcmd::Env{}, [] { return std::chrono::system_clock::now(); });
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f %.1f\n", us[us.size() / 2], us.front(), us.back());
}
