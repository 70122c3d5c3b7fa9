// vesk wait: polls a resource of the wait table until it reaches a state.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "text/text.hpp"
#include "veskclient/veskclient.hpp"
#include "veskwait/poll.hpp"

namespace veskcmd {

namespace {

using namespace std::chrono_literals;

struct WaitOpts {
  // Both positional words in the order typed: args[0] is the resource kind and args[1] its id or
  // name. waitCommand indexes them without a size check and relies on exactArgs(2) in waitCmd.
  std::vector<std::string> args;
  std::string state;
  // With these defaults a wait spans 300 seconds at 2 seconds apart, so roughly 150 polls at most.
  cmdtree::Duration timeout = 5min;
  cmdtree::Duration interval = 2s;
};

void waitCommand(App& app, const WaitOpts& o) {
  // The flag is not marked required in the tree, so an omitted state is caught here, before a
  // client is made.
  if (o.state.empty()) {
    throw usageError("--for is required (e.g. --for active, --for deleted, --for available, --for ready)");
  }
  veskclient::Client c = app.client();
  const std::string& id = o.args[1];
  // Kind and state are matched exactly, so they are lowercased first: "VM srv-1 --for Active"
  // looks up "vm" and "active". The id is passed as typed.
  veskwait::Spec s = app.waitSpec(c, vesktext::Lower(o.args[0]), id, vesktext::Lower(o.state));
  s.interval = o.interval;
  s.timeout = o.timeout;
  veskwait::Outcome out = app.runWait(s);
  // A wait that ends with the resource gone has no object to show. A small one is made up in its
  // place, such as state "deleted" with id "vol-1", so the command still renders a result.
  if (out.object) {
    app.render(*out.object);
  } else {
    app.render(Object{{"state", "deleted"}, {"id", id}});
  }
}

}  // namespace

cmdtree::Command waitCmd(App& app) {
  auto o = std::make_shared<WaitOpts>();
  return cmdtree::Command("wait <resource> <id> --for <state>", "Wait for a resource to reach a state")
      .example("  vesk wait vm srv-1 --for active\n"
               "  vesk wait volume vol-1 --for deleted --timeout 10m\n"
               "  vesk wait cluster demo --for ready --interval 10s")
      .longHelp(
          "Poll a resource until it reaches a state. Supported waits:\n"
          "  vm <id> --for active|deleted\n"
          "  volume <id> --for available|deleted\n"
          "  lb <id> --for active\n"
          "  cluster <name> --for ready\n"
          "\n"
          "Exit 0 when it arrives, 4 on timeout, 5 when the resource enters an error state.")
      .exactArgs(2)
      .bindArgs(&o->args)
      .completeArgs(app.waitArgCompletion())
      .flag(&o->state, "for", "target state: active|deleted|available|ready")
      .completeFlag("for", app.waitStateCompletion())
      .flag(&o->timeout, "timeout", "give up after this long (exit 4)")
      .flag(&o->interval, "interval", "poll interval")
      .run([&app, o] { waitCommand(app, *o); });
}

}  // namespace veskcmd
