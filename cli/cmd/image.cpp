// Images (Glance): the catalogue of what an instance or a bootable volume starts from.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"

namespace veskcmd {

namespace {

// ---- handlers ----

void listImages(App& app) {
  app.osList("image/v2/images", "images", {{"ID", "id"}, {"NAME", "name"}, {"STATUS", "status"}, {"SIZE", "size"}});
}

// ---- builders ----

cmdtree::Command imageListCmd(App& app) {
  return cmdtree::Command("list", "List images")
      .example("  vesk image list\n"
               "  vesk image list -o json --query \"[?status=='active'].name\"")
      .noArgs()
      .run([&app] { listImages(app); });
}

}  // namespace

cmdtree::Command imageCmd(App& app) {
  return cmdtree::Command("image", "Images (Glance)").noArgs().add(imageListCmd(app));
}

}  // namespace veskcmd
