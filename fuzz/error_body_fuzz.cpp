// The gateway's error bodies: the first two bytes choose the status (100-599), the
// rest is the body. The parser answers an Error or none, never throws, and keeps the
// message within what a report may carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "veskclient/veskclient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto e = veskclient::parseErrorBody(body, status);
  if (e && (e->status() != status || e->code().empty())) std::abort();
  return 0;
}
