// Images (Glance) and flavors (Nova): the two catalogues an instance is built from,
// each a group with one paged list.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"

namespace veskcmd {

namespace {

// One catalogue: its group, and the OpenStack list behind its list command.
struct Catalogue {
  const char* use;
  const char* shortHelp;
  const char* listShort;
  const char* servicePath;
  const char* listKey;
  std::vector<Column> columns;
};

const Catalogue kImages{"image", "Images (Glance)", "List images", "image/v2/images", "images",
                        {{"ID", "id"}, {"NAME", "name"}, {"STATUS", "status"}, {"SIZE", "size"}}};
const Catalogue kFlavors{"flavor", "Flavors (Nova)", "List flavors", "compute/v2.1/flavors/detail", "flavors",
                         {{"ID", "id"}, {"NAME", "name"}, {"VCPUS", "vcpus"}, {"RAM", "ram"}, {"DISK", "disk"}}};

cmdtree::Command catalogueCmd(App& app, const Catalogue& c) {
  cmdtree::Command cmd(c.use, c.shortHelp);
  cmd.noArgs();
  cmd.add(cmdtree::Command("list", c.listShort).noArgs().run([&app, &c] {
    app.osList(c.servicePath, c.listKey, c.columns);
  }));
  return cmd;
}

}  // namespace

cmdtree::Command imageCmd(App& app) { return catalogueCmd(app, kImages); }

cmdtree::Command flavorCmd(App& app) { return catalogueCmd(app, kFlavors); }

}  // namespace veskcmd
