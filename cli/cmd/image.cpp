// Images (Glance): the catalogue of what an instance or a bootable volume starts from,
// and the project's own images (instance snapshots): show one, delete one.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `image` command group, whose subcommands all work on this one path. For get and
// delete, a builder binds the positional id to a shared options struct, and the run callback later
// passes that struct to its handler. The reads leave both request and output to App, while delete
// confirms first, then builds its own request and hands it to send. The string is already read
// while the tree is being built, so imageCmd must not be called from another file's static
// initialiser, which might run before this one.
const std::string kImagesPath = "image/v2/images";

// ---- options ----

struct IDOpts {
  std::string id;
};

// ---- handlers ----

void listImages(App& app) {
  app.osList(kImagesPath, "images", {{"ID", "id"}, {"NAME", "name"}, {"STATUS", "status"}, {"SIZE", "size"}});
}

// The image service answers one image bare, not under a member.
void getImage(App& app, const IDOpts& o) { app.osGet(kImagesPath, o.id, "image"); }

void deleteImage(App& app, const IDOpts& o) {
  // Must stay ahead of the send: no result is looked at here, so declining can stop the delete
  // only if confirm does not return normally.
  app.confirm("Delete image " + o.id);
  const Request req = veskclient::OpenStack("DELETE", memberPath(kImagesPath, o.id));
  app.send(req);
}

// ---- builders ----

cmdtree::Command imageListCmd(App& app) {
  return cmdtree::Command("list", "List images")
      .example("  vesk image list\n"
               "  vesk image list -o json --query \"[?status=='active'].name\"")
      .noArgs()
      .run([&app] { listImages(app); });
}

cmdtree::Command imageGetCmd(App& app) {
  // exactArgs keeps a raw pointer into this struct, which is filled after the builder has
  // returned. The copy of the shared_ptr in the run callback keeps it alive until then.
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("get <id>", "Show one image")
      .example("  vesk image get 6f8a0c2e-img\n  vesk image get 6f8a0c2e-img -o json --query status")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kImagesPath, "images"))
      .run([&app, o] { getImage(app, *o); });
}

// Completion offers ids from the same path and "images" member that the list command reads.
cmdtree::Command imageDeleteCmd(App& app) {
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("delete <id>", "Delete one of the project's images (tier 2; confirmation unless --yes)")
      .longHelp(
          "Delete an image the project owns, such as an instance snapshot (vesk compute instance\n"
          "snapshot). Instances booted from it and volumes made from it keep running on their own copy.\n"
          "\n"
          "The image service refuses the platform's catalogue images and any image marked protected\n"
          "(403); the refusal arrives verbatim.")
      .example("  vesk image delete 6f8a0c2e-img --yes")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kImagesPath, "images"))
      .run([&app, o] { deleteImage(app, *o); });
}

}  // namespace

// The group has no run callback of its own. The subcommands hold app by reference, so it must
// outlive the returned tree.
cmdtree::Command imageCmd(App& app) {
  return cmdtree::Command("image", "Images (Glance)")
      .noArgs()
      .add(imageListCmd(app))
      .add(imageGetCmd(app))
      .add(imageDeleteCmd(app));
}

}  // namespace veskcmd
