// The credential of a run and the stored login of the context in use.
#include <exception>

#include "cmd/core/app.hpp"
#include "veskauth/veskauth.hpp"

namespace veskcmd {

std::string App::resolveAuth() {
  veskconfig::Auth* stored = nullptr;
  if (auto it = cfg.contexts.find(ctxName); it != cfg.contexts.end() && it->second && it->second->auth) {
    stored = &*it->second->auth;
  }
  try {
    return veskauth::Resolve(ctx.issuerURL, ctx.caCert, token, env_.get("VESK_API_KEY"), stored,
                             [this](const veskconfig::Auth& a) { saveCtxAuth(a); }, store(), now(),
                             [this] { return store().ReadAuth(ctxName); });
  } catch (const std::exception& e) {
    if (veskauth::IsNoCredentials(e)) throw CliError(1, {"unauthorized", e.what(), 401});
    try {
      std::throw_with_nested(std::runtime_error(std::string("auth: ") + e.what()));
    } catch (const std::exception& wrapped) {
      throw errAPI(wrapped);
    }
  }
}

void App::saveCtxAuth(const veskconfig::Auth& auth) {
  auto it = cfg.contexts.find(ctxName);
  if (it != cfg.contexts.end() && it->second) {
    // Only the login changes: overrides of this run are not written into the context.
    it->second->auth = auth;
  } else {
    veskconfig::Context c = ctx;
    c.auth = auth;
    cfg.contexts[ctxName] = std::move(c);
  }
  store().Save(cfg);
}

}  // namespace veskcmd
