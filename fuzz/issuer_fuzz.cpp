// The identity issuer's answers: the token answer, the discovery document and the
// device-flow start. Each decodes or is refused (nullopt); nothing throws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "veskauth/internal.hpp"
#include "veskauth/veskauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  veskauth::decodeTokenResponse(body);
  veskauth::decodeDiscoveryDoc(body);
  veskauth::decodeDeviceStart(body);
  return 0;
}
