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

#include "veskout/veskout.hpp"

namespace {

// Counts and drops everything; a large put area keeps the stream's own cost low.
class CountingBuf : public std::streambuf {
 public:
  CountingBuf() { setp(buf_, buf_ + sizeof buf_); }
  std::size_t count() const { return count_ + static_cast<std::size_t>(pptr() - pbase()); }

 protected:
  int_type overflow(int_type c) override {
    count_ += static_cast<std::size_t>(pptr() - pbase());
    setp(buf_, buf_ + sizeof buf_);
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    count_ += static_cast<std::size_t>(n);
    (void)s;
    return n;
  }
  int sync() override { return 0; }

 private:
  char buf_[1 << 16];
  std::size_t count_ = 0;
};

}  // namespace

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
      CountingBuf buf;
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
