// jmespath-cli: evaluates one JMESPath expression over a JSON file and prints the
// result as compact JSON. Used to compare against other JMESPath tools.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jmespath/jmespath.hpp"
#include "jmespath_servers.hpp"

namespace {

const char* kUsage =
    "usage: jmespath-cli [--time] [--repeat N] FILE EXPRESSION\n"
    "       jmespath-cli --write-servers FILE\n"
    "Prints the result of EXPRESSION over the JSON in FILE (- for standard input) as compact JSON.\n"
    "  --time        report read, parse, compile, search and write times on standard error\n"
    "  --repeat N    search N times (default 1); --time reports the median search\n"
    "  --write-servers FILE  write the benchmark's generated server list to FILE\n";

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The input file's bytes. A regular file is mapped rather than copied: on a
// machine where first-touch page faults are dear, a copy costs more than the parse.
class Input {
 public:
  bool open(const char* path) {
    if (std::strcmp(path, "-") != 0) {
      const int fd = ::open(path, O_RDONLY);
      if (fd < 0) return false;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) {
          map_ = p;
          size_ = static_cast<std::size_t>(st.st_size);
          ::close(fd);
          return true;
        }
      }
      const bool ok = readFd(fd);
      ::close(fd);
      return ok;
    }
    return readFd(0);
  }
  std::string_view text() const {
    return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(copy_);
  }
  ~Input() {
    if (map_) ::munmap(map_, size_);
  }

 private:
  bool readFd(int fd) {
    char buf[1 << 16];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return true;
      if (n < 0) return false;
      copy_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::string copy_;
};

bool writeAll(FILE* f, const std::string& s) { return std::fwrite(s.data(), 1, s.size(), f) == s.size(); }

int writeServers(const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::fprintf(stderr, "jmespath-cli: cannot write %s\n", path);
    return 1;
  }
  const std::string text = veskjson::Write(benchdata::Servers());
  const bool ok = writeAll(f, text) && std::fclose(f) == 0;
  if (!ok) std::fprintf(stderr, "jmespath-cli: cannot write %s\n", path);
  return ok ? 0 : 1;
}

// Runs the program again with malloc asking for transparent huge pages. A parsed
// 15 MB document takes some 80 MB of small allocations, and where first-touch page
// faults are dear (virtual machines) faulting that in 4 KiB pages costs more than the
// parse itself. Skipped when GLIBC_TUNABLES is already set, so a caller can measure
// plain malloc with GLIBC_TUNABLES=glibc.malloc.hugetlb=0.
void preferHugePages(char** argv) {
  if (std::getenv("GLIBC_TUNABLES")) return;
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
  ::execv("/proc/self/exe", argv);
  ::unsetenv("GLIBC_TUNABLES");  // exec failed: carry on as we are
}

}  // namespace

int main(int argc, char** argv) {
  preferHugePages(argv);
  bool timing = false;
  long repeat = 1;
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--time") == 0) {
      timing = true;
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1L, std::strtol(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--write-servers") == 0 && i + 1 < argc) {
      return writeServers(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  const auto t0 = Clock::now();
  Input input;
  if (!input.open(args[0])) {
    std::fprintf(stderr, "jmespath-cli: cannot read %s\n", args[0]);
    return 1;
  }
  const auto t1 = Clock::now();
  try {
    const veskjson::Value doc = veskjson::Parse(input.text());
    const auto t2 = Clock::now();
    const auto expr = jmespath::Expression::Compile(args[1]);
    const auto t3 = Clock::now();
    veskjson::Value result;
    std::vector<double> searches;
    for (long i = 0; i < repeat; ++i) {
      const auto s = Clock::now();
      result = expr.Search(doc);
      searches.push_back(ms(s, Clock::now()));
    }
    const auto t4 = Clock::now();
    std::string out = veskjson::Write(result);
    out += '\n';
    if (!writeAll(stdout, out)) return 1;
    const auto t5 = Clock::now();
    if (timing) {
      std::nth_element(searches.begin(), searches.begin() + searches.size() / 2, searches.end());
      std::fprintf(stderr, "read %.2f ms, parse %.2f ms, compile %.3f ms, search %.3f ms (median of %ld), write %.2f ms\n",
                   ms(t0, t1), ms(t1, t2), ms(t2, t3), searches[searches.size() / 2], repeat, ms(t4, t5));
    }
  } catch (const jmespath::Error& e) {
    std::fprintf(stderr, "jmespath-cli: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jmespath-cli: %s\n", e.what());
    return 1;
  }
  return 0;
}
