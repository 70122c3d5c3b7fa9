// Compute instances: list, show, create, the state actions, resize, console log,
// snapshot, rename and delete, through the gateway's compute proxy.
#include <ostream>

#include "cmd/app.hpp"
#include "cmd/families.hpp"
#include "cmd/waits.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

const std::string kServers = "compute/v2.1/servers";

std::string serverPath(const std::string& id) { return kServers + "/" + id; }
std::string actionPath(const std::string& id) { return serverPath(id) + "/action"; }

struct CreateOpts {
  bool wait = false;
  std::string name, image, flavor, keyName, userData;
  std::vector<std::string> networks;
  int64_t count = 1;
};

Value createBody(const CreateOpts& o) {
  Object s{{"name", o.name}};
  if (!o.flavor.empty()) s.set("flavorRef", o.flavor);
  if (!o.image.empty()) s.set("imageRef", o.image);
  if (!o.keyName.empty()) s.set("key_name", o.keyName);
  // The compute API expects Base64 user data; it is sent exactly as given.
  if (!o.userData.empty()) s.set("user_data", o.userData);
  if (!o.networks.empty()) {
    Array nets;
    for (const auto& n : o.networks) nets.push_back(Object{{"uuid", n}});
    s.set("networks", std::move(nets));
  }
  if (o.count > 1) s.set("min_count", o.count);
  return Object{{"server", std::move(s)}};
}

// The six state actions: one body each, one handler for all.
struct StateAction {
  const char* use;
  const char* shortHelp;
  const char* bodyKey;
};
const StateAction kStateActions[] = {
    {"start <id>", "Start a stopped instance", "os-start"},
    {"stop <id>", "Stop a running instance (compute billing continues while stopped)", "os-stop"},
    {"resize-confirm <id>", "Confirm a pending resize (frees the old host's copy)", "confirmResize"},
    {"resize-revert <id>", "Revert a pending resize back to the old flavor", "revertResize"},
    {"shelve <id>", "Shelve an instance (frees its hypervisor slot; billing unchanged until the collector is state-aware)", "shelve"},
    {"unshelve <id>", "Unshelve a shelved instance back onto a host", "unshelve"},
};

// ---- handlers ----

void getInstance(App& app, const std::string& id) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(viaErrAPI([&] { return c.OpenStack("GET", serverPath(id)); }), "server"));
  });
}

void createInstance(App& app, const CreateOpts& o) {
  const Value body = createBody(o);
  if (app.dryRunRequest("POST", app.openStackURL(kServers), body)) return;
  veskclient::Client c = app.client();
  Value answer = viaErrAPI([&] { return c.OpenStack("POST", kServers, body); });
  if (o.wait) {
    const Value* server = answer.get("server");
    const std::string id = server ? server->getString("id") : "";
    if (id.empty()) throw failure("create answered without a server id; cannot --wait");
    waitAfter(app, c, "vm", id, "active");
  }
  app.render(veskout::UnwrapList(std::move(answer), "server"));
}

// POST an action body to the instance and render the answer.
void serverAction(App& app, const std::string& id, const Value& body) {
  if (app.dryRunRequest("POST", app.openStackURL(actionPath(id)), body)) return;
  veskclient::Client c = app.client();
  app.render(viaErrAPI([&] { return c.OpenStack("POST", actionPath(id), body); }));
}

void consoleLog(App& app, const std::string& id, int64_t lines) {
  const Value body = Object{{"os-getConsoleOutput", Object{{"length", lines}}}};
  if (app.dryRunRequest("POST", app.openStackURL(actionPath(id)), body)) return;
  veskclient::Client c = app.client();
  Value answer = viaErrAPI([&] { return c.OpenStack("POST", actionPath(id), body); });
  // The console output is printed verbatim: it is the one view into a guest that never
  // booted far enough to answer, and -o/--query would only get in its way.
  if (const Value* out = answer.get("output"); out && out->isString()) {
    const std::string& text = out->asString();
    app.out() << text;
    if (!text.empty() && text.back() != '\n') app.out() << '\n';
    viaErrAPI([&] {
      app.out().flush();
      if (!app.out()) throw veskout::WriteFailure("write /dev/stdout: output error");
    });
    return;
  }
  app.render(answer);
}

void renameInstance(App& app, const std::string& id, const std::string& name) {
  const Value body = Object{{"server", Object{{"name", name}}}};
  if (app.dryRunRequest("PUT", app.openStackURL(serverPath(id)), body)) return;
  veskclient::Client c = app.client();
  app.render(veskout::UnwrapList(viaErrAPI([&] { return c.OpenStack("PUT", serverPath(id), body); }), "server"));
}

void deleteInstance(App& app, const std::string& id, bool wait) {
  app.confirm("Delete instance " + id);
  if (app.dryRunRequest("DELETE", app.openStackURL(serverPath(id)), std::nullopt)) return;
  veskclient::Client c = app.client();
  Value answer = viaErrAPI([&] { return c.OpenStack("DELETE", serverPath(id)); });
  if (wait) waitAfter(app, c, "vm", id, "deleted");
  app.render(answer);
}

// ---- builders ----

// A command taking one instance id, with id completion.
cmdtree::Command withID(App& app, cmdtree::Command cmd, std::string* id) {
  return std::move(cmd.exactArgs(1, id).completeArgs([&app](const cmdtree::CompletionRequest& r) {
    if (!r.args.empty()) return std::vector<cmdtree::Candidate>{};
    return app.completeIDs(kServers + "/detail", "servers");
  }));
}

cmdtree::Command instanceCmd(App& app) {
  cmdtree::Command cmd("instance", "Manage compute instances");
  cmd.noArgs();

  cmd.add(cmdtree::Command("list", "List instances")
              .example("  vesk compute instance list\n  vesk compute instance list -o json --query \"[?name=='web']\"")
              .noArgs()
              .run([&app] {
                app.osList(kServers + "/detail", "servers",
                           {{"ID", "id"}, {"NAME", "name"}, {"STATUS", "status"}, {"KEY NAME", "key_name"}});
              }));

  auto getID = std::make_shared<std::string>();
  cmd.add(withID(app, cmdtree::Command("get <id>", "Show one instance"), getID.get())
              .run([&app, getID] { getInstance(app, *getID); }));

  auto create = std::make_shared<CreateOpts>();
  cmd.add(cmdtree::Command("create", "Create an instance")
              .example("  vesk compute instance create --name web-1 --image Ubuntu-24.04 --flavor m1.small --yes")
              .noArgs()
              .flag(&create->wait, "wait", "wait until the instance is ACTIVE (exit 4 on timeout, 5 on ERROR)")
              .flag(&create->name, "name", "instance name (required)", cmdtree::Required)
              .flag(&create->image, "image", "image id (see vesk image list)")
              .flag(&create->flavor, "flavor", "flavor id (see vesk flavor list)")
              .flag(&create->keyName, "key-name", "SSH keypair name")
              .flag(&create->userData, "user-data", "cloud-init user data")
              .flag(&create->networks, "network", "network id (repeatable)", cmdtree::Verbatim)
              .flag(&create->count, "count", "number of instances (min_count)")
              .run([&app, create] { createInstance(app, *create); }));

  // start, stop and the other bodiless state actions sit in the documented order
  // around reboot and resize.
  auto addStateAction = [&](const StateAction& a) {
    auto id = std::make_shared<std::string>();
    const std::string key = a.bodyKey;
    cmd.add(withID(app, cmdtree::Command(a.use, a.shortHelp), id.get()).run([&app, id, key] {
      serverAction(app, *id, Object{{key, nullptr}});
    }));
  };
  addStateAction(kStateActions[0]);
  addStateAction(kStateActions[1]);

  auto rebootID = std::make_shared<std::string>();
  auto hard = std::make_shared<bool>(false);
  cmd.add(withID(app, cmdtree::Command("reboot <id>", "Reboot an instance (SOFT default, --hard)"), rebootID.get())
              .flag(hard.get(), "hard", "hard reboot")
              .run([&app, rebootID, hard] {
                serverAction(app, *rebootID, Object{{"reboot", Object{{"type", *hard ? "HARD" : "SOFT"}}}});
              }));

  auto resizeID = std::make_shared<std::string>();
  auto flavor = std::make_shared<std::string>();
  cmd.add(withID(app, cmdtree::Command("resize <id>", "Resize an instance (--flavor; confirm/verify happens server-side)"),
                 resizeID.get())
              .flag(flavor.get(), "flavor", "target flavor id (required)", cmdtree::Required)
              .run([&app, resizeID, flavor] {
                serverAction(app, *resizeID, Object{{"resize", Object{{"flavorRef", *flavor}}}});
              }));

  for (int i = 2; i < 6; ++i) addStateAction(kStateActions[i]);

  auto logID = std::make_shared<std::string>();
  auto lines = std::make_shared<int64_t>(200);
  cmd.add(withID(app, cmdtree::Command("console-log <id>", "Print the serial console log (the last --lines lines)"),
                 logID.get())
              .longHelp(
                  "Print the compute service's captured serial console output on stdout, verbatim.\n\n"
                  "It is the only view into an instance that never boots far enough to answer SSH\n"
                  "(cloud-init failures, a wrong image, an unreachable metadata service).")
              .example("  vesk compute instance console-log srv-1 --lines 500")
              .flag(lines.get(), "lines", "number of trailing log lines")
              .run([&app, logID, lines] { consoleLog(app, *logID, *lines); }));

  auto snapID = std::make_shared<std::string>();
  auto snapName = std::make_shared<std::string>();
  cmd.add(withID(app, cmdtree::Command("snapshot <id>", "Snapshot an instance into a Glance image (tier 1)"), snapID.get())
              .longHelp(
                  "Make an image (Glance) from the instance's root disk.\n\n"
                  "The compute service does not quiesce the guest filesystem: a snapshot of a RUNNING\n"
                  "instance is crash-consistent, equivalent to pulling the power cord. Stop the instance\n"
                  "first when the workload cannot tolerate that.")
              .example("  vesk compute instance snapshot srv-1 --name web-golden")
              .flag(snapName.get(), "name", "image name (required)", cmdtree::Required)
              .run([&app, snapID, snapName] {
                serverAction(app, *snapID, Object{{"createImage", Object{{"name", *snapName}}}});
              }));

  auto renameID = std::make_shared<std::string>();
  auto newName = std::make_shared<std::string>();
  cmd.add(withID(app, cmdtree::Command("rename <id>", "Rename an instance (tier 1)"), renameID.get())
              .flag(newName.get(), "name", "new instance name (required)", cmdtree::Required)
              .run([&app, renameID, newName] { renameInstance(app, *renameID, *newName); }));

  auto delID = std::make_shared<std::string>();
  auto delWait = std::make_shared<bool>(false);
  cmd.add(withID(app, cmdtree::Command("delete <id>", "Delete an instance (tier 2; confirmation unless --yes)"), delID.get())
              .flag(delWait.get(), "wait", "wait until the instance is gone (exit 4 on timeout, 5 on ERROR)")
              .run([&app, delID, delWait] { deleteInstance(app, *delID, *delWait); }));
  return cmd;
}

}  // namespace

cmdtree::Command computeCmd(App& app) {
  cmdtree::Command cmd("compute", "Compute (Nova) operations");
  cmd.noArgs();
  cmd.add(instanceCmd(app));
  cmd.add(keypairCmd(app));
  return cmd;
}

}  // namespace veskcmd
