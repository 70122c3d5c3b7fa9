// The quota-tier catalogue: what each tier a tenant can hold grants.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

void listTiers(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    Value answer = c.Send(veskclient::Gateway("GET", "/v1/tiers"));
    // A table shows the rows; JSON and YAML keep the whole catalogue document.
    app.render(app.format == "table" ? veskout::UnwrapList(std::move(answer), "tiers") : answer);
  });
}

cmdtree::Command tierListCmd(App& app) {
  return cmdtree::Command("list", "List the tiers a tenant can hold, with their headline grants")
      .example("  vesk tier list")
      .longHelp(
          "List the quota tiers a tenant can hold. Each row is one tier, with its name, its display\n"
          "names and its headline grants (compute, storage, network, Kubernetes, object storage).\n"
          "\n"
          "The catalogue is the same configuration the platform's admission checks enforce. Your\n"
          "own tier is shown by `vesk quota show`.")
      .noArgs()
      .run([&app] { listTiers(app); });
}

}  // namespace

cmdtree::Command tierCmd(App& app) {
  return cmdtree::Command("tier", "The quota-tier catalogue (what each tier grants)").noArgs().add(tierListCmd(app));
}

}  // namespace veskcmd
