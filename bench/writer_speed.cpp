// The JSON and YAML writers alone, in bytes a second, over a large list of servers:
//
//   writer_speed [SERVERS] [RUNS]
//
// Builds a deterministic list of SERVERS servers (default 20,000, about 36 MB as
// indented JSON), reads it back through the parser so that the tree is the one a
// list holds, then writes it RUNS times (default 7) in each format into a stream that
// drops what it is given, timing the writing thread's own processor time (steadier
// than the clock on a busy machine). One line per format:
//   <format> <median MB/s> <lowest MB/s> <highest MB/s> <bytes written>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "discard.hpp"
#include "jmespath_servers.hpp"
#include "veskout/veskout.hpp"

namespace {

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t servers = argc > 1 ? std::clamp<std::size_t>(std::strtoul(argv[1], nullptr, 10), 1, 1000000) : 20000;
  const int runs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 1000) : 7;
  const veskjson::Value list = veskjson::Parse(veskjson::Write(benchdata::Servers(servers)));
  for (const char* format : {"json", "yaml"}) {
    std::vector<double> rates;
    std::size_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
      benchdata::CountingBuf buf;
      std::ostream out(&buf);
      const double t0 = threadSeconds();
      veskout::Render(out, format, list, {});
      const double t1 = threadSeconds();
      bytes = buf.count();
      rates.push_back(static_cast<double>(bytes) / 1e6 / std::max(t1 - t0, 1e-9));
    }
    std::sort(rates.begin(), rates.end());
    std::printf("%s %.0f %.0f %.0f %zu\n", format, rates[rates.size() / 2], rates.front(), rates.back(), bytes);
  }
}
