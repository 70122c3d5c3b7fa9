// The configuration directory's readers: config.json, a token cache and the known
// credentials. Each either decodes or throws ParseError; what decodes encodes to text
// that decodes to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/value.hpp"
#include "veskconfig/config.hpp"

namespace {

template <typename Decode, typename Encode>
void roundTrip(std::string_view text, Decode decode, Encode encode) {
  try {
    const std::string once = encode(decode(text));
    if (encode(decode(once)) != once) std::abort();
  } catch (const veskjson::ParseError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, veskconfig::DecodeFile, veskconfig::EncodeFile);
  roundTrip(text, veskconfig::DecodeTokenCache, veskconfig::EncodeTokenCache);
  roundTrip(text, veskconfig::DecodeKnownCredentials, veskconfig::EncodeKnownCredentials);
  return 0;
}
