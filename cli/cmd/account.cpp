// The caller's identity, projects, quota and tiers.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

cmdtree::Command whoamiCmd(App& app) {
  return cmdtree::Command("whoami", "Show the caller's resolved identity (user, tenant, tier)").noArgs().run([&app] {
    veskclient::Client c = app.client();
    app.render(c.Whoami());
  });
}

}  // namespace veskcmd
