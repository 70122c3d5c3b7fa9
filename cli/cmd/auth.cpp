// Placeholder until credential resolution lands.
#include "cmd/app.hpp"

namespace veskcmd {
// Hands back `token` when it is non-empty and otherwise throws a CliError, so callers never
// receive an empty credential.
std::string App::resolveAuth() {
  if (!token.empty()) return token;
  throw CliError(1, {"unauthorized", "no credentials configured — run `vesk login` (browser), `vesk login --api-key <id>:<secret>`, or set VESK_API_TOKEN", 401});
}
void App::saveCtxAuth(const veskconfig::Auth&) {}
}  // namespace veskcmd
