// The simulator's zone-file reader, which the DNS import feeds with whatever a user
// uploads. Any text reads into records and errors without a crash; every record has an
// absolute lower-case owner, an upper-case type, a value and a TTL in range; every
// report names a line of the text and shows at most a bounded part of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/routes/dns_zonefile.hpp"

namespace {

constexpr int64_t kMaxTTL = 2147483647;

bool lowerCase(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool upperCase(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  const vesksim::ZoneFile z = vesksim::ParseZoneFile(text, "example.com.", 3600);
  for (const vesksim::ZoneFileRecord& r : z.records) {
    if (r.line < 1 || r.line > lines) std::abort();
    if (r.name.empty() || r.name.back() != '.' || !lowerCase(r.name)) std::abort();
    if (r.type.empty() || !upperCase(r.type) || r.value.empty()) std::abort();
    if (r.ttl < 0 || r.ttl > kMaxTTL) std::abort();
    if (r.origin.empty() || r.origin.back() != '.') std::abort();
  }
  for (const vesksim::ZoneFileError& e : z.errors) {
    if (e.line < 1 || e.line > lines || e.error.empty() || e.text.size() > 203) std::abort();
  }
  const int64_t ttl = vesksim::ParseTTL(text);
  if (ttl < -1 || ttl > kMaxTTL) std::abort();
  return 0;
}
