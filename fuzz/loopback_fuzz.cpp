// The login's loopback listener reading a request head. The first byte chooses where
// the bytes are cut as if they arrived in two reads: a head complete after the first
// read is the same request after the second, and a refusal never turns into a request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "veskauth/loopback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view first = all.substr(0, data[0] * all.size() / 255);
  const veskauth::LoopbackHead a = veskauth::ParseLoopbackHead(first);
  const veskauth::LoopbackHead b = veskauth::ParseLoopbackHead(all);
  if (a.complete && (!b.complete || a.request.target != b.request.target || a.request.query != b.request.query)) {
    std::abort();
  }
  if (a.refusal != 0 && b.complete) std::abort();
  if (b.complete) veskauth::LoopbackAnswerText({200, "text/plain", std::string(b.request.target)});
  return 0;
}
