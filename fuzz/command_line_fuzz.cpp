// The command line over the whole command tree: the input is the argument list,
// split at NUL bytes. Every run ends with one of the documented exit codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veskfuzz::Isolate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (args.size() > 64 || !veskfuzz::Runnable(args)) return 0;
  const int code = veskfuzz::RunVesk(args, "").exit;
  if (code < 0 || code > 5) std::abort();
  return 0;
}
