// The caller's identity, projects, quota and tiers.
#include "cmd/app.hpp"
#include "cmd/families.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

cmdtree::Command whoamiCmd(App& app) {
  return cmdtree::Command("whoami", "Show the caller's resolved identity (user, tenant, tier)").noArgs().run([&app] {
    veskclient::Client c = app.client();
    app.render(viaErrAPI([&] { return c.Whoami(); }));
  });
}

}  // namespace veskcmd
