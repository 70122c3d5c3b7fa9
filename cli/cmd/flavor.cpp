// Flavors (Nova): the sizes an instance can be created with or resized to.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"

namespace veskcmd {

namespace {

// ---- handlers ----

void listFlavors(App& app) {
  app.osList("compute/v2.1/flavors/detail", "flavors",
             {{"ID", "id"}, {"NAME", "name"}, {"VCPUS", "vcpus"}, {"RAM", "ram"}, {"DISK", "disk"}});
}

// ---- builders ----

cmdtree::Command flavorListCmd(App& app) {
  return cmdtree::Command("list", "List flavors")
      .example("  vesk flavor list\n"
               "  vesk flavor list -o json --query \"[?vcpus <= `2`].name\"")
      .noArgs()
      .run([&app] { listFlavors(app); });
}

}  // namespace

cmdtree::Command flavorCmd(App& app) {
  return cmdtree::Command("flavor", "Flavors (Nova)").noArgs().add(flavorListCmd(app));
}

}  // namespace veskcmd
