// SSH public-key vetting, through `compute keypair import --public-key` under a dry
// run: any material is either shown as the request or refused as usage, and private
// key material never reaches the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_line.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veskfuzz::Isolate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string key(reinterpret_cast<const char*>(data), size);
  const auto r = veskfuzz::RunVesk({"compute", "keypair", "import", "--name", "k", "--public-key", key}, "");
  if (r.exit != 0 && r.exit != 2) std::abort();
  std::string shown = r.out;
  for (char& c : shown) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (r.exit == 0 && shown.find("PRIVATE KEY") != std::string::npos) std::abort();
  return 0;
}
