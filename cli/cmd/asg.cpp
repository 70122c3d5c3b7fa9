// VM autoscaling groups of the factory's reconciler: list, get, create (the group
// definition checked here first), update (the manual scale path) and delete (drain first).
#include <ostream>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

const std::string kGroups = "/v1/asgs";

// Get, update and delete all take their path from here, so the three address a group in the same
// way.
std::string groupPath(const std::string& name) { return memberPath(kGroups, name); }

// Used by the list only; getGroup renders without columns because its answer is one whole document
// rather than rows.
const std::vector<Column> kGroupColumns = {
    {"NAME", "name"},       {"MIN", "min"},       {"MAX", "max"},
    {"DESIRED", "desired"}, {"CURRENT", "current"}, {"STATUS", "status"},
    {"COOLDOWN-UNTIL", "cooldown_until"},
};

// ---- options and requests ----

struct NameOpts {
  // Filled from the single positional argument, not from a flag.
  std::string name;
};

// The defaults must themselves pass checkDefinition: "nova" needs no port, and an empty pool with
// port 0 counts as no load balancer at all.
struct CreateOpts {
  std::string name, flavor, image, network, userData, healthCheck = "nova", lbPool, scaleOutAlarm, scaleInAlarm;
  // Zero in lbPoolMemberPort means "not given", which is why it needs no optional; min and max are
  // plain numbers because their flags are required.
  int64_t min = 0, max = 0, lbPoolMemberPort = 0;
  // Sent only when given; the factory's defaults apply otherwise (help names the cooldown's).
  std::optional<int64_t> desired, healthCheckPort, cooldown = 300;
};

// The fields are optional so that an explicit zero differs from an absent flag: --min 0 sends 0,
// while leaving --min out sends nothing about it.
struct UpdateOpts {
  std::string name;
  std::optional<int64_t> min, max, desired;
};

// The checks the definition must pass before anything is sent, as usage errors.
void checkDefinition(App& app, const CreateOpts& o) {
  // The match is exact, so "TCP" is refused. Testing this first lets the rules below, and
  // createRequest, assume one of just two values.
  if (o.healthCheck != "nova" && o.healthCheck != "tcp") {
    throw usageError("--health-check " + veskjson::Quote(o.healthCheck) +
                     " is not a health check type: 'nova' trusts Nova's own instance status, 'tcp' additionally "
                     "requires a TCP connect on --health-check-port");
  }
  // createRequest relies on this rule when it reads the port for a tcp check.
  if (o.healthCheck == "tcp" && !o.healthCheckPort) {
    throw usageError(
        "--health-check tcp needs --health-check-port — without one there is nothing to probe; use --health-check "
        "nova to rely on Nova's own instance status instead");
  }
  // This is a note and not an error: the group is still created, and createRequest leaves the port
  // out of the body.
  if (o.healthCheck == "nova" && o.healthCheckPort) {
    app.note("--health-check-port is unused — --health-check is 'nova', so nothing probes a port");
  }
  // The two sides differ exactly when one option is present without the other. With a pool and
  // port 0 it compares false with true and throws; with neither it compares true with true and
  // passes.
  if (o.lbPool.empty() != (o.lbPoolMemberPort == 0)) {
    throw usageError(
        "--lb-pool and --lb-pool-member-port come together: the pool names where members register, the port names "
        "what they register as — one without the other configures nothing");
  }
  // An omitted desired is judged as min, so the test below then comes down to min <= max. With min
  // 3 and max 2, desired becomes 3 and 3 <= 2 fails. The value is used for the check and the
  // message only; it is not written back, so the request still omits desired.
  const int64_t desired = o.desired.value_or(o.min);
  if (!(o.min <= desired && desired <= o.max)) {
    throw usageError("min <= desired <= max must hold: min=" + std::to_string(o.min) +
                     ", desired=" + std::to_string(desired) + ", max=" + std::to_string(o.max));
  }
}

// Expects options that checkDefinition has accepted, since it repeats none of those rules.
// Optional settings are left out of the body rather than sent as empty strings.
Request createRequest(const CreateOpts& o) {
  Object healthCheck{{"type", o.healthCheck}};
  // The fallback of 0 is not reached after checkDefinition, which refuses tcp without a port.
  if (o.healthCheck == "tcp") healthCheck.set("port", o.healthCheckPort.value_or(0));
  Object body{{"name", o.name},
              {"flavor", o.flavor},
              {"image", o.image},
              {"min", o.min},
              {"max", o.max},
              {"health_check", std::move(healthCheck)}};
  // Tests presence, not value, so --desired 0 is sent as 0.
  if (o.desired) body.set("desired", *o.desired);
  if (!o.network.empty()) body.set("network", o.network);
  if (!o.userData.empty()) body.set("user_data", o.userData);
  // Testing the pool alone is enough, because checkDefinition has made sure the port came with it.
  if (!o.lbPool.empty()) {
    body.set("lb_pool_id", o.lbPool);
    body.set("lb_pool_member_port", o.lbPoolMemberPort);
  }
  if (!o.scaleOutAlarm.empty()) body.set("scale_out_alarm", o.scaleOutAlarm);
  if (!o.scaleInAlarm.empty()) body.set("scale_in_alarm", o.scaleInAlarm);
  if (o.cooldown) body.set("cooldown_seconds", *o.cooldown);
  return veskclient::Factory("POST", kGroups, std::move(body));
}

// The PATCH with the flags given; nullopt when none was.
std::optional<Request> updateRequest(const UpdateOpts& o) {
  Object body;
  if (o.min) body.set("min", *o.min);
  if (o.max) body.set("max", *o.max);
  if (o.desired) body.set("desired", *o.desired);
  // An empty body means no flag was given; the caller turns this into a usage error instead of
  // sending a PATCH that changes nothing.
  if (body.empty()) return std::nullopt;
  return veskclient::Factory("PATCH", groupPath(o.name), std::move(body));
}

// ---- handlers ----

void listGroups(App& app) {
  app.watchRun([&] {
    // The client and request are made inside the callback, so nothing is carried over from one
    // call of it to the next.
    veskclient::Client c = app.client();
    // "groups" is the key the list sits under in the answer; groupNames uses the same key for
    // completion, so the two must change together.
    app.render(veskout::UnwrapList(c.Send(veskclient::Factory("GET", kGroups)), "groups"), kGroupColumns);
  });
}

void getGroup(App& app, const NameOpts& o) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(c.Send(veskclient::Factory("GET", groupPath(o.name))));
  });
}

void createGroup(App& app, const CreateOpts& o) {
  // Must come before createRequest, which trusts the combinations checked here. A usage error
  // thrown here leaves before anything is sent.
  checkDefinition(app, o);
  const Request req = createRequest(o);
  app.send(req);
}

void updateGroup(App& app, const UpdateOpts& o) {
  // Unlike create, no ordering of the numbers is checked here: with only --max 3 given, the
  // group's current min and desired are not known to this command.
  const std::optional<Request> req = updateRequest(o);
  if (!req) throw usageError("nothing to update: set at least one of --min, --max, --desired");
  app.send(*req);
}

void deleteGroup(App& app, const NameOpts& o) {
  // Runs before the request is built, so an exception from the confirmation leaves the group
  // untouched.
  app.confirm("Delete autoscaling group " + o.name +
              " (members drain from the LB pool first, instances are deleted after the drain window)");
  const Request req = veskclient::Factory("DELETE", groupPath(o.name));
  app.send(req);
}

// ---- builders ----

cmdtree::CompletionHook groupNames(App& app) { return app.argList(veskclient::Factory("GET", kGroups), "groups"); }

cmdtree::Command asgListCmd(App& app) {
  return cmdtree::Command("list", "List autoscaling groups")
      .example("  vesk asg list")
      .noArgs()
      .run([&app] { listGroups(app); });
}

cmdtree::Command asgGetCmd(App& app) {
  // The flag and argument bindings keep raw pointers into the options, which are used after this
  // function has returned. The run handler captures the shared pointer by value to keep them
  // alive; the other builders with options do the same.
  auto o = std::make_shared<NameOpts>();
  return cmdtree::Command("get <name>", "Show one group: members, drain/health standing, cooldown, degraded reasons")
      .example("  vesk asg get web")
      .longHelp(
          "Show one group as the engine sees it: every member with its Nova status and its\n"
          "drain and health standing, the persisted cooldown, the last scaling decision, and\n"
          "'degraded', every reason the engine could not act on its last pass (a missing tenant\n"
          "credential, Nova unreachable, an unresolvable alarm, a blocked drain, a refused\n"
          "admission). An empty 'degraded' is the healthy answer.")
      .exactArgs(1, &o->name)
      .completeArgs(groupNames(app))
      .run([&app, o] { getGroup(app, *o); });
}

// Required covers single flags only; rules that span several flags, such as tcp with its port or
// the pool with its member port, are left to checkDefinition when the command runs. The name is
// new, so its completion offers free text instead of the existing groups.
cmdtree::Command asgCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create <name>", "Create an autoscaling group (tier 1)")
      .longHelp(
          "Create an autoscaling group of plain Nova VMs, named <name>- and five characters.\n\n"
          "Instances boot under the project's own Keystone application credential; a\n"
          "platform-admin token without project scope is refused. When desired > 0, quota\n"
          "admission runs before the group is stored.\n\n"
          "--health-check tcp additionally probes each ACTIVE member on the port and replaces a\n"
          "member only after several consecutive failures. --lb-pool with --lb-pool-member-port\n"
          "registers members in an Octavia pool and drains them from it before any deletion.\n\n"
          "The alarm flags name your own alarms, resolved on every pass: an alarm may be created\n"
          "after the group, and until it resolves the group reports it in 'degraded' and scales\n"
          "manually only.")
      .example("  vesk asg create web --flavor m1.small --image ubuntu-24.04 --min 1 --max 5 --desired 2 \\\n"
               "    --health-check tcp --health-check-port 80 \\\n"
               "    --scale-out-alarm cpu-high --scale-in-alarm cpu-low")
      .exactArgs(1, &o->name)
      .completeArgs(cmdtree::FreeText())
      .flag(&o->flavor, "flavor", "instance flavor, id or name (required)", cmdtree::Required)
      .completeFlag("flavor", flavorValues(app))
      .flag(&o->image, "image", "instance image, id or unambiguous name (required)", cmdtree::Required)
      .completeFlag("image", imageValues(app))
      .flag(&o->network, "network", "Neutron network UUID (default: the platform tenant network)")
      .completeFlag("network", networkValues(app))
      .flag(&o->min, "min", "minimum instance count (required, 0-60)", cmdtree::Required)
      .flag(&o->max, "max", "maximum instance count (required, 1-60)", cmdtree::Required)
      .flag(&o->desired, "desired", "initial desired count (default: --min; the reconciler owns it between your moves)")
      .flag(&o->userData, "user-data", "cloud-init user data")
      .flag(&o->healthCheck, "health-check", "nova|tcp — how a member proves it is serving")
      .completeFlag("health-check", cmdtree::Values({{"nova", "the compute status"}, {"tcp", "a TCP connect to --health-check-port"}}))
      .flag(&o->healthCheckPort, "health-check-port", "TCP port to probe (required with --health-check tcp)")
      .flag(&o->lbPool, "lb-pool", "Octavia pool id members register in (drained from it before deletion)")
      .flag(&o->lbPoolMemberPort, "lb-pool-member-port", "port members register as in --lb-pool (required with it)")
      .flag(&o->scaleOutAlarm, "scale-out-alarm",
            "your alarm (id or unique name) whose ok->alarm transition adds one instance")
      .flag(&o->scaleInAlarm, "scale-in-alarm",
            "your alarm (id or unique name) whose ok->alarm transition removes one instance")
      .flag(&o->cooldown, "cooldown", "seconds after any scale during which alarms are not acted on (0-86400)")
      .run([&app, o] { createGroup(app, *o); });
}

// No flag is marked required, since any one of the three will do; updateGroup refuses the call
// when all are absent.
cmdtree::Command asgUpdateCmd(App& app) {
  auto o = std::make_shared<UpdateOpts>();
  return cmdtree::Command("update <name>", "Move min/max/desired — the manual scale path (tier 1)")
      .example("  vesk asg update web --desired 4\n"
               "  vesk asg update web --min 2 --max 10")
      .longHelp(
          "Move min, max or desired; only the flags given are sent.\n\n"
          "The factory checks min <= desired <= max against the merged values and never clamps\n"
          "a number that was not sent: raising min or lowering max so that desired must move\n"
          "needs --desired in the same call, or the update is refused with the three numbers.\n"
          "A raised desired passes quota admission first (409 naming the numbers). A manual\n"
          "change starts the cooldown clock; boots and drains happen in the reconcile pass.")
      .exactArgs(1, &o->name)
      .completeArgs(groupNames(app))
      .flag(&o->min, "min", "new minimum (0-60)")
      .flag(&o->max, "max", "new maximum (1-60)")
      .flag(&o->desired, "desired", "new desired count (admission-checked when raised)")
      .run([&app, o] { updateGroup(app, *o); });
}

cmdtree::Command asgDeleteCmd(App& app) {
  auto o = std::make_shared<NameOpts>();
  return cmdtree::Command("delete <name>",
                          "Delete a group: drain members from the LB pool, then the instances (tier 2; confirmation "
                          "unless --yes)")
      .example("  vesk asg delete web --yes")
      .longHelp(
          "Delete a group. Deletion is a process: the factory answers 202, members are drained\n"
          "from the LB pool first, the drain window is honoured, and only then are the\n"
          "instances deleted; the group disappears from the list when the last one is gone.\n"
          "The reconciler owns that sequence and it survives factory restarts: every drain\n"
          "deadline is persisted.")
      .exactArgs(1, &o->name)
      .completeArgs(groupNames(app))
      .run([&app, o] { deleteGroup(app, *o); });
}

}  // namespace

// Building the tree sends nothing by way of the handlers; they run only once their subcommand is
// chosen. A new subcommand needs its own builder and an add call here to be reachable.
cmdtree::Command asgCmd(App& app) {
  return cmdtree::Command("asg", "VM autoscaling groups (factory reconciler)")
      .longHelp(
          "VM autoscaling groups: fleets of plain Nova VMs that the factory's reconcile loop\n"
          "keeps between a minimum and a maximum, healing drift.\n\n"
          "What scales a group is manual moves (update) and alarm ok->alarm transitions only:\n"
          "never alarm levels, never insufficient data. An alarm that cannot read its metric\n"
          "moves no capacity, and a group that cannot observe its signal says so in 'degraded'.\n\n"
          "Every scale-out passes tenant-quota admission first: a refusal is a 409 naming the\n"
          "numbers (instances, vCPU, RAM against the tier grant) and the alternative; an\n"
          "unreadable quota is a 503, since growth fails closed.\n\n"
          "Scale-in is drain-first: a member leaves the LB pool, gets the drain window, and only\n"
          "then is deleted; if the pool operation fails nothing is deleted and the group reports\n"
          "why.\n\n"
          "'desired' drifts when alarms are configured, because the reconciler owns it between\n"
          "your moves; 'current' is shown beside it.")
      .noArgs()
      .add(asgListCmd(app))
      .add(asgGetCmd(app))
      .add(asgCreateCmd(app))
      .add(asgUpdateCmd(app))
      .add(asgDeleteCmd(app));
}

}  // namespace veskcmd
