// The caller's resolved identity: user, tenant and tier.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// ---- handlers ----

void whoami(App& app) {
  veskclient::Client c = app.client();
  app.render(c.Whoami());
}

}  // namespace

cmdtree::Command whoamiCmd(App& app) {
  return cmdtree::Command("whoami", "Show the caller's resolved identity (user, tenant, tier)")
      .example("  vesk whoami\n"
               "  vesk whoami -o json --query tier")
      .noArgs()
      .run([&app] { whoami(app); });
}

}  // namespace veskcmd
