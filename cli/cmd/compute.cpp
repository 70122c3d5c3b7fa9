// Compute instances: list, show, create, the state actions, resize, console log,
// snapshot, rename and delete, through the gateway's compute proxy.
#include <ostream>
#include <stdexcept>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Shared by get, rename, delete and, through actionRequest, by every action, so the id is turned
// into a path in one place. Code that needs an instance URL should start here instead of joining
// kServersPath and the id by hand.
std::string serverPath(const std::string& id) { return memberPath(kServersPath, id); }

// ---- options and requests ----

struct GetOpts {
  std::string id;
};

struct CreateOpts {
  bool wait = false;
  std::string name, image, flavor, keyName, userData;
  std::vector<std::string> networks;
  int64_t count = 1;
};

// Builds the body {"server": {...}} for a create. The name is always present, while an option left
// empty is omitted entirely, so the compute service sees a missing field and not an empty string.
Request createRequest(const CreateOpts& o) {
  Object s{{"name", o.name}};
  if (!o.flavor.empty()) s.set("flavorRef", o.flavor);
  if (!o.image.empty()) s.set("imageRef", o.image);
  if (!o.keyName.empty()) s.set("key_name", o.keyName);
  // The compute API expects Base64 user data; it is sent exactly as given.
  if (!o.userData.empty()) s.set("user_data", o.userData);
  if (!o.networks.empty()) {
    Array nets;
    // The API takes objects, not bare ids: --network a --network b becomes [{"uuid": "a"},
    // {"uuid": "b"}], in the order given. With no network the key is absent, not an empty array.
    for (const auto& n : o.networks) nets.push_back(Object{{"uuid", n}});
    s.set("networks", std::move(nets));
  }
  // A count of 1 is what the service does anyway, so only larger values are sent: --count 3 adds
  // "min_count": 3, while 1, 0 or a negative number adds nothing.
  if (o.count > 1) s.set("min_count", o.count);
  return veskclient::OpenStack("POST", kServersPath, Object{{"server", std::move(s)}});
}

// Every action is a POST of a one-member body to the instance's action path.
Request actionRequest(const std::string& id, const std::string& action, Value args) {
  // The action name is the sole key and its arguments are the value. A reboot of srv-1 posts
  // {"reboot": {"type": "SOFT"}}, and a state action posts a null, as in {"os-start": null}.
  return veskclient::OpenStack("POST", serverPath(id) + "/action", Object{{action, std::move(args)}});
}

// The six bodiless state actions: one row each, one handler for all.
struct StateAction {
  // The lookup key for stateActionRow, also used in the example text. It must match both the first
  // word of the usage string beside it and the literal passed in instanceCmd.
  const char* name;
  const char* use;
  const char* shortHelp;
  // The key sent to the compute API, which can differ from the command word: "stop" sends
  // "os-stop" and "resize-confirm" sends "confirmResize".
  const char* action;
};
const StateAction kStateActions[] = {
    {"start", "start <id>", "Start a stopped instance", "os-start"},
    {"stop", "stop <id>", "Stop a running instance (compute billing continues while stopped)", "os-stop"},
    {"resize-confirm", "resize-confirm <id>", "Confirm a pending resize (frees the old host's copy)", "confirmResize"},
    {"resize-revert", "resize-revert <id>", "Revert a pending resize back to the old flavor", "revertResize"},
    {"shelve", "shelve <id>",
     "Shelve an instance (frees its hypervisor slot; billing unchanged until the collector is state-aware)", "shelve"},
    {"unshelve", "unshelve <id>", "Unshelve a shelved instance back onto a host", "unshelve"},
};

// Finds a row by comparing text, since a string_view stands on one side of the test. The returned
// reference points into the static table, so it stays valid for the whole run. An unknown name is
// a programming error, not a user error, hence logic_error.
const StateAction& stateActionRow(std::string_view name) {
  for (const StateAction& a : kStateActions) {
    if (a.name == name) return a;
  }
  throw std::logic_error("no state action " + std::string(name));
}

struct StateActionOpts {
  std::string id;
  std::string action;  // from the row, not a flag
};

struct RebootOpts {
  std::string id;
  bool hard = false;
};

struct ResizeOpts {
  std::string id, flavor;
};

struct ConsoleLogOpts {
  std::string id;
  // Used when --lines is not given; the flag writes straight over it.
  int64_t lines = 200;
};

struct SnapshotOpts {
  std::string id, name;
};

struct RenameOpts {
  std::string id, name;
};

struct DeleteOpts {
  std::string id;
  bool wait = false;
};

// ---- handlers ----

void listInstances(App& app) {
  app.osList(kServerListPath, "servers",
             {{"ID", "id"}, {"NAME", "name"}, {"STATUS", "status"}, {"KEY NAME", "key_name"}});
}

void getInstance(App& app, const GetOpts& o) {
  // Client creation, request and rendering all sit inside the function handed to watchRun, so each
  // call of it fetches the instance afresh instead of showing an earlier answer again.
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::OpenStack("GET", serverPath(o.id))), "server"));
  });
}

void createInstance(App& app, const CreateOpts& o) {
  // The creation answer is shown, not the state the wait saw last.
  SendOpts send{.unwrap = "server"};
  if (o.wait) {
    // Runs with the create answer in hand, because the id to wait on is known only from there.
    // Without --wait the callback stays unset and the command ends with the answer.
    send.then = [&app](veskclient::Client& c, const Value& answer) {
      const auto id = createdID(answer, "server");
      // By this point the create request has been answered, so this failure concerns the wait
      // alone and does not mean that nothing was created.
      if (!id) throw failure("create answered without a server id; cannot --wait");
      app.waitAfter(c, "vm", *id, "active");
    };
  }
  app.send(createRequest(o), send);
}

// The action string comes from the table row by way of the builder, so one handler covers all six
// commands. The nullptr becomes the null argument of the body.
void stateAction(App& app, const StateActionOpts& o) { app.send(actionRequest(o.id, o.action, nullptr)); }

void rebootInstance(App& app, const RebootOpts& o) {
  app.send(actionRequest(o.id, "reboot", Object{{"type", o.hard ? "HARD" : "SOFT"}}));
}

// This only starts the resize. Nova then holds the instance until the new size is confirmed or
// reverted, which the resize-confirm and resize-revert rows of the state table do.
void resizeInstance(App& app, const ResizeOpts& o) {
  app.send(actionRequest(o.id, "resize", Object{{"flavorRef", o.flavor}}));
}

// Asks for the last o.lines lines and writes them as raw text. It goes through the client directly
// instead of app.send, because the usual rendering would wrap or reformat the log.
void consoleLog(App& app, const ConsoleLogOpts& o) {
  const Request req = actionRequest(o.id, "os-getConsoleOutput", Object{{"length", o.lines}});
  // Since app.send is bypassed, the dry run has to be handled here, before a client exists;
  // otherwise the request would really go out.
  if (app.dryRunRequest(req)) return;
  veskclient::Client c = app.client();
  Value answer = c.Send(req);
  // The console output is printed verbatim: it is the one view into a guest that never
  // booted far enough to answer, and -o/--query would only get in its way.
  if (const Value* out = answer.get("output"); out && out->isString()) {
    const std::string& text = out->asString();
    app.out() << text;
    // Ends the log on a full line so that the shell prompt starts on its own: "abc" gains a
    // newline, "abc\n" is left alone, and an empty log prints nothing.
    if (!text.empty() && text.back() != '\n') app.out() << '\n';
    viaErrAPI([&] {
      // Output is buffered, so a full disk or a closed pipe may show only at the flush. Testing
      // the stream before flushing could report success for text that was never written.
      app.out().flush();
      if (!app.out()) throw veskout::WriteFailure("write /dev/stdout: output error");
    });
    return;
  }
  app.render(answer);
}

void snapshotInstance(App& app, const SnapshotOpts& o) {
  app.send(actionRequest(o.id, "createImage", Object{{"name", o.name}}));
}

// Unlike the actions, a rename is a PUT on the instance itself, with a body such as {"server":
// {"name": "web-2"}}. Only the name is sent, so no other attribute is part of the update.
void renameInstance(App& app, const RenameOpts& o) {
  const Request req = veskclient::OpenStack("PUT", serverPath(o.id), Object{{"server", Object{{"name", o.name}}}});
  app.send(req, {.unwrap = "server"});
}

void deleteInstance(App& app, const DeleteOpts& o) {
  // Must stay ahead of the request. Its result is not examined, so a refusal can stop the delete
  // only by leaving this function.
  app.confirm("Delete instance " + o.id);
  SendOpts send;
  // The wait uses the id from the command line, as the delete answer is ignored. The captured
  // options outlive the callback because the command's run function shares ownership of them.
  if (o.wait) send.then = [&](veskclient::Client& c, const Value&) { app.waitAfter(c, "vm", o.id, "deleted"); };
  app.send(veskclient::OpenStack("DELETE", serverPath(o.id)), send);
}

// ---- builders ----

cmdtree::Command instanceListCmd(App& app) {
  return cmdtree::Command("list", "List instances")
      .example("  vesk compute instance list\n  vesk compute instance list -o json --query \"[?name=='web']\"")
      .noArgs()
      .run([&app] { listInstances(app); });
}

cmdtree::Command instanceGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <id>", "Show one instance")
      .example("  vesk compute instance get srv-1\n"
               "  vesk compute instance get srv-1 -o json --query \"addresses\"")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kServerListPath, "servers"))
      .run([&app, o] { getInstance(app, *o); });
}

cmdtree::Command instanceCreateCmd(App& app) {
  // The flags write through raw pointers into this object, and the run lambda holds a shared_ptr
  // copy. That copy keeps the targets alive after this builder returns; the other builders with
  // options rely on the same pattern.
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Create an instance")
      .example("  vesk compute instance create --name web-1 --image Ubuntu-24.04 --flavor m1.small --yes")
      .noArgs()
      .flag(&o->wait, "wait", "wait until the instance is ACTIVE (exit 4 on timeout, 5 on ERROR)")
      .flag(&o->name, "name", "instance name (required)", cmdtree::Required)
      .flag(&o->image, "image", "image id (see vesk image list)")
      .completeFlag("image", imageValues(app))
      .flag(&o->flavor, "flavor", "flavor id (see vesk flavor list)")
      .completeFlag("flavor", flavorValues(app))
      .flag(&o->keyName, "key-name", "SSH keypair name")
      .completeFlag("key-name", keypairValues(app))
      .flag(&o->userData, "user-data", "cloud-init user data")
      .flag(&o->networks, "network", "network id (repeatable)", cmdtree::Verbatim)
      .completeFlag("network", networkValues(app))
      .flag(&o->count, "count", "number of instances (min_count)")
      .run([&app, o] { createInstance(app, *o); });
}

// The state action of that name, from the table.
cmdtree::Command instanceStateActionCmd(App& app, std::string_view name) {
  // The lookup happens while the command tree is being built, so a name without a row throws at
  // that point and not when the user runs the command.
  const StateAction& a = stateActionRow(name);
  auto o = std::make_shared<StateActionOpts>();
  o->action = a.action;
  return cmdtree::Command(a.use, a.shortHelp)
      .example("  vesk compute instance " + std::string(a.name) + " srv-1")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kServerListPath, "servers"))
      .run([&app, o] { stateAction(app, *o); });
}

cmdtree::Command instanceRebootCmd(App& app) {
  auto o = std::make_shared<RebootOpts>();
  return cmdtree::Command("reboot <id>", "Reboot an instance (SOFT default, --hard)")
      .example("  vesk compute instance reboot srv-1\n"
               "  vesk compute instance reboot srv-1 --hard")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kServerListPath, "servers"))
      .flag(&o->hard, "hard", "hard reboot")
      .run([&app, o] { rebootInstance(app, *o); });
}

cmdtree::Command instanceResizeCmd(App& app) {
  auto o = std::make_shared<ResizeOpts>();
  return cmdtree::Command("resize <id>", "Resize an instance (--flavor; confirm/verify happens server-side)")
      .example("  vesk compute instance resize srv-1 --flavor m1.large\n"
               "  vesk compute instance resize-confirm srv-1")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kServerListPath, "servers"))
      .flag(&o->flavor, "flavor", "target flavor id (required)", cmdtree::Required)
      .completeFlag("flavor", flavorValues(app))
      .run([&app, o] { resizeInstance(app, *o); });
}

cmdtree::Command instanceConsoleLogCmd(App& app) {
  auto o = std::make_shared<ConsoleLogOpts>();
  return cmdtree::Command("console-log <id>", "Print the serial console log (the last --lines lines)")
      .longHelp(
          "Print the compute service's captured serial console output on stdout, verbatim.\n\n"
          "It is the only view into an instance that never boots far enough to answer SSH\n"
          "(cloud-init failures, a wrong image, an unreachable metadata service).")
      .example("  vesk compute instance console-log srv-1 --lines 500")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kServerListPath, "servers"))
      .flag(&o->lines, "lines", "number of trailing log lines")
      .run([&app, o] { consoleLog(app, *o); });
}

cmdtree::Command instanceSnapshotCmd(App& app) {
  auto o = std::make_shared<SnapshotOpts>();
  return cmdtree::Command("snapshot <id>", "Snapshot an instance into a Glance image (tier 1)")
      .longHelp(
          "Make an image (Glance) from the instance's root disk.\n\n"
          "The compute service does not quiesce the guest filesystem: a snapshot of a RUNNING\n"
          "instance is crash-consistent, equivalent to pulling the power cord. Stop the instance\n"
          "first when the workload cannot tolerate that.")
      .example("  vesk compute instance snapshot srv-1 --name web-golden")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kServerListPath, "servers"))
      .flag(&o->name, "name", "image name (required)", cmdtree::Required)
      .run([&app, o] { snapshotInstance(app, *o); });
}

cmdtree::Command instanceRenameCmd(App& app) {
  auto o = std::make_shared<RenameOpts>();
  return cmdtree::Command("rename <id>", "Rename an instance (tier 1)")
      .example("  vesk compute instance rename srv-1 --name web-2")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kServerListPath, "servers"))
      .flag(&o->name, "name", "new instance name (required)", cmdtree::Required)
      .run([&app, o] { renameInstance(app, *o); });
}

cmdtree::Command instanceDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <id>", "Delete an instance (tier 2; confirmation unless --yes)")
      .example("  vesk compute instance delete srv-1\n"
               "  vesk compute instance delete srv-1 --yes --wait")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kServerListPath, "servers"))
      .flag(&o->wait, "wait", "wait until the instance is gone (exit 4 on timeout, 5 on ERROR)")
      .run([&app, o] { deleteInstance(app, *o); });
}

// The state commands are picked by name from the table, so adding one takes both a row there and a
// line here. A row without a line is never offered to the user.
cmdtree::Command instanceCmd(App& app) {
  return cmdtree::Command("instance", "Manage compute instances")
      .noArgs()
      .add(instanceListCmd(app))
      .add(instanceGetCmd(app))
      .add(instanceCreateCmd(app))
      .add(instanceStateActionCmd(app, "start"))
      .add(instanceStateActionCmd(app, "stop"))
      .add(instanceRebootCmd(app))
      .add(instanceResizeCmd(app))
      .add(instanceStateActionCmd(app, "resize-confirm"))
      .add(instanceStateActionCmd(app, "resize-revert"))
      .add(instanceStateActionCmd(app, "shelve"))
      .add(instanceStateActionCmd(app, "unshelve"))
      .add(instanceConsoleLogCmd(app))
      .add(instanceSnapshotCmd(app))
      .add(instanceRenameCmd(app))
      .add(instanceDeleteCmd(app));
}

}  // namespace

cmdtree::Command computeCmd(App& app) {
  return cmdtree::Command("compute", "Compute (Nova) operations")
      .noArgs()
      .add(instanceCmd(app))
      .add(computeKeypairCmd(app));
}

}  // namespace veskcmd
