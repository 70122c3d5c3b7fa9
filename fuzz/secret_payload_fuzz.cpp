// Secret payloads and references, through `secret create` and `secret delete` under a
// dry run. A payload piped on standard input is stored (shown redacted, never as it
// is) or refused as empty or as not UTF-8 (it could not be stored exactly); a reference of any shape names exactly one secret, so the
// request's path ends in one segment that carries no separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "json/value.hpp"

namespace {

const std::string kSecrets = "/key-manager/v1/secrets/";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

veskjson::Value document(const veskfuzz::Outcome& r) {
  if (!r.err.empty()) std::abort();
  try {
    return veskjson::Parse(r.out);
  } catch (const veskjson::ParseError&) {
    std::abort();
  }
}

void payload(const std::string& bytes) {
  const auto r = veskfuzz::RunVesk({"secret", "create", "--name", "s", "-o", "json"}, bytes);
  const bool refused = blank(bytes) || veskjson::InvalidUTF8Offset(bytes) != std::string::npos;
  if (r.exit != (refused ? 2 : 0)) std::abort();
  if (r.exit != 0) return;
  const veskjson::Value doc = document(r);
  const veskjson::Value* body = doc.get("body");
  if (!body || body->getString("payload") != "(redacted)") std::abort();
}

void reference(std::string ref) {
  for (char& c : ref) c = c == '\0' ? ' ' : c;
  // After "--", so that a reference such as "-hh" is one, not a request for help.
  const auto r = veskfuzz::RunVesk({"secret", "delete", "--yes", "-o", "json", "--", ref}, "");
  if (r.exit != 0 && r.exit != 2) std::abort();
  if (r.exit != 0) return;
  const std::string url = document(r).getString("url");
  const std::size_t at = url.rfind(kSecrets);
  if (at == std::string::npos) std::abort();
  if (url.find_first_of("/?#", at + kSecrets.size()) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veskfuzz::Isolate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    reference(rest);
  } else {
    payload(rest);
  }
  return 0;
}
