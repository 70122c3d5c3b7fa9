// The simulator's request reader. The bytes are read as a connection would deliver
// them, once whole and once in pieces of a size the first byte chooses: both readings
// find the same requests with the same bodies. (A malformed head that never ends may
// be refused at once when it arrives whole and merely wait for more in pieces.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/server.hpp"

namespace {

struct Reading {
  int refusal = 0;
  std::vector<std::string> requests;  // method, target, headers and body, joined
};

Reading read(std::string_view bytes, std::size_t step) {
  Reading out;
  std::string buf;
  std::size_t at = 0;
  auto reader = std::make_unique<vesksim::RequestReader>();
  while (out.requests.size() < 64) {
    buf.erase(0, reader->put(buf));
    if ((out.refusal = reader->refusal())) break;
    if (reader->done()) {
      vesksim::Request r = reader->take();
      std::string all = r.method + " " + r.target + "\n";
      for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
      out.requests.push_back(all + "\n" + r.body);
      reader = std::make_unique<vesksim::RequestReader>();
      continue;
    }
    if (at == bytes.size()) break;
    buf.append(bytes.substr(at, step));
    at += std::min(step, bytes.size() - at);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Reading whole = read(bytes, bytes.size() + 1);
  const Reading pieces = read(bytes, 1 + data[0] % 64);
  if (whole.requests != pieces.requests) std::abort();
  return 0;
}
