// The output writers alone, on a list read from a file (the JSON vesk printed):
//
//   writers FILE [RUNS]
//
// Renders the list RUNS times (default 7) in each format into a stream that
// discards what it is given, and prints one line per format:
//   <format> <median ms> <min ms> <max ms> <bytes written>
// The table uses the columns of the instance list.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "discard.hpp"
#include "veskout/veskout.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: writers FILE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const veskjson::Value list = veskjson::Parse(text);
  const std::vector<veskout::Column> columns = {{"ID", "id"}, {"NAME", "name"}, {"STATUS", "status"}, {"KEY NAME", "key_name"}};
  for (const char* format : {"json", "yaml", "table"}) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
      benchdata::CountingBuf buf;
      std::ostream out(&buf);
      const auto t0 = std::chrono::steady_clock::now();
      veskout::Render(out, format, list, columns);
      const auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      bytes = buf.count();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s %.2f %.2f %.2f %zu\n", format, ms[ms.size() / 2], ms.front(), ms.back(), bytes);
  }
}
