// The duration flag syntax: any text parses or is refused, and a parsed duration's
// printed form parses back to the same duration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto d = vesksys::ParseDuration(text);
  if (!d) return 0;
  const auto again = vesksys::ParseDuration(vesksys::FormatDuration(*d));
  if (!again || *again != *d) std::abort();
  return 0;
}
