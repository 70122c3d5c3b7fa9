// Security group rules: list one group's rules with a readable port range and remote,
// add a rule whose remote is always named (and which asks before opening SSH to the
// whole internet), and remove one.
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "text/text.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// The remotes that mean "everyone", compared as written: another spelling of the same
// range is not recognised.
const std::set<std::string, std::less<>> kOpenCIDRs = {"0.0.0.0/0", "::/0"};

// ---- options and requests ----

struct ListOpts {
  std::string group;
};

struct AddOpts {
  std::string group;
  // Stands unless --direction overwrites it. addRule compares the exact lower-case words, so
  // "Ingress" is refused.
  std::string direction = "ingress";
  std::string protocol;
  std::string ethertype = "IPv4";
  std::optional<int64_t> portMin, portMax;  // absent unless given: a bound left out is not 0
  // addRule lets exactly one of these two through non-empty, and addRequest relies on that to
  // choose the remote.
  std::string remoteCIDR, remoteGroup;
};

struct RemoveOpts {
  std::string id;
};

// Whether the rule would let inbound TCP reach port 22.
bool coversSSH(const std::string& direction, const std::string& protocol, std::optional<int64_t> lo,
               std::optional<int64_t> hi) {
  // Only inbound rules can expose the port here, so an egress rule never leads to the question in
  // addRule.
  if (direction != "ingress") return false;
  // The protocol is free text from the flag and is not checked against a list, so it is
  // lower-cased first: "TCP" counts as tcp.
  if (vesktext::Lower(protocol) != "tcp") return false;
  // A tcp rule without a range opens every port.
  if (!lo && !hi) return true;
  // A single missing bound is read as the open end of the range. With only a minimum of 20, 20 <=
  // 22 and 65535 >= 22 hold, so SSH is covered; with only a maximum of 21, 21 >= 22 fails; 443 to
  // 443 fails on the lower bound.
  return lo.value_or(0) <= 22 && hi.value_or(65535) >= 22;
}

// Builds the body without checking anything, so it must run after addRule's checks. With both
// remotes empty it would send an empty remote_group_id.
Request addRequest(const AddOpts& o) {
  Object rule{{"security_group_id", o.group},
              {"direction", o.direction},
              {"ethertype", o.ethertype},
              {"protocol", o.protocol}};
  if (!o.remoteCIDR.empty()) {
    rule.set("remote_ip_prefix", o.remoteCIDR);
  } else {
    rule.set("remote_group_id", o.remoteGroup);
  }
  // A bound that was not given is left out of the body altogether, so the service sees no member
  // instead of a zero.
  if (o.portMin) rule.set("port_range_min", *o.portMin);
  if (o.portMax) rule.set("port_range_max", *o.portMax);
  return veskclient::OpenStack("POST", kSecurityGroupRulesPath, Object{{"security_group_rule", std::move(rule)}});
}

// A port number as a whole decimal: the fraction dropped, the magnitude kept within
// what an integer holds.
std::string portText(double n) {
  // Just under 2^63, about 9.22e18, so the cast below stays in range; converting a double that
  // int64_t cannot hold is undefined behaviour.
  constexpr double kMax = 9.0e18;
  // fmin and fmax return the other operand when one is NaN, so a NaN comes out as kMax and not as
  // an undefined cast. Ordinary values only lose their fraction: 443.9 gives 443.
  const double whole = std::trunc(std::fmax(-kMax, std::fmin(kMax, n)));
  return std::to_string(static_cast<int64_t>(whole));
}

// The PORTS cell: a bound counts only when it is a number.
std::string portsCell(const Value* lo, const Value* hi) {
  // A missing member arrives as a null pointer and a JSON null as a non-number; both mean that
  // this side has no bound.
  const bool hasLo = lo && lo->isNumber(), hasHi = hi && hi->isNumber();
  if (!hasLo && !hasHi) return "all";
  if (!hasLo) return "*-" + portText(hi->asNumber());
  const std::string first = portText(lo->asNumber());
  if (!hasHi) return first + "-*";
  const std::string last = portText(hi->asNumber());
  // The printed texts are compared, not the doubles, so equal whole parts collapse to one port: 22
  // and 22 give "22", 80 and 443 give "80-443". With one side missing the cell reads "*-1024" or
  // "1024-*".
  return first == last ? first : first + "-" + last;
}

// Gives each rule object its "ports" and "remote" members, so that JSON and YAML carry
// the same reading as the table.
Value annotateRules(Value rules) {
  // asArray needs an array, which listRules ensures by passing an empty one when the member is
  // missing or of another type. The parameter is a copy, so the edits do not touch the caller's
  // value.
  for (Value& rule : rules.asArray()) {
    if (!rule.isObject()) continue;
    Object& r = rule.asObject();
    // The service's own port members stay beside the new one. portsCell returns a finished string
    // before set changes the object, so no pointer from find is used after the change.
    r.set("ports", portsCell(r.find("port_range_min"), r.find("port_range_max")));
    std::string remote = "any";
    // A CIDR wins over a group when both are present, and an empty string counts as absent. With
    // neither, the cell keeps "any"; a group id sg-1 shows as "group:sg-1".
    if (const std::string prefix = rule.getString("remote_ip_prefix"); !prefix.empty()) {
      remote = prefix;
    } else if (const std::string group = rule.getString("remote_group_id"); !group.empty()) {
      remote = "group:" + group;
    }
    r.set("remote", remote);
  }
  return rules;
}

// ---- handlers ----

void listRules(App& app, const ListOpts& o) {
  // The client, the request and the rendering all sit inside the callback, so each run of it reads
  // the group afresh.
  app.watchRun([&] {
    veskclient::Client c = app.client();
    // The rules are taken from the group's own document, so one request by group id is enough and
    // no filter on the rules collection is needed.
    const Value group =
        veskout::UnwrapList(c.Send(veskclient::OpenStack("GET", memberPath(kSecurityGroupsPath, o.group))), "security_group");
    // Points into group, which therefore has to stay alive until the rules have been copied for
    // annotateRules.
    const Value* rules = group.get("security_group_rules");
    app.render(annotateRules(rules && rules->isArray() ? *rules : Value(Array{})),
               {{"ID", "id"}, {"DIRECTION", "direction"}, {"PROTOCOL", "protocol"}, {"PORTS", "ports"}, {"REMOTE", "remote"}});
  });
}

void addRule(App& app, const AddOpts& o) {
  // The checks come first, so a malformed rule ends in a usage error before any question is asked
  // or request built.
  if (o.direction != "ingress" && o.direction != "egress") throw usageError("--direction must be ingress or egress");
  if (o.ethertype != "IPv4" && o.ethertype != "IPv6") throw usageError("--ethertype must be IPv4 or IPv6");
  // The two tests are equal both when neither remote is given and when both are. The command's
  // mutuallyExclusive covers only the second case, so this is what refuses a rule without a
  // remote. A flag given as an empty string counts as not given.
  if (o.remoteCIDR.empty() == o.remoteGroup.empty()) {
    throw usageError("give exactly one of --remote-cidr or --remote-group");
  }
  // Absent bounds pass; 0 and 65536 are refused. The list holds copies of the optionals, so the
  // loop only reads them.
  for (const auto& bound : {o.portMin, o.portMax}) {
    if (bound && (*bound < 1 || *bound > 65535)) throw usageError("ports must be within 1-65535");
  }
  // Asked before the dry run too: showing the request is no reason to skip the question.
  if (kOpenCIDRs.count(o.remoteCIDR) && coversSSH(o.direction, o.protocol, o.portMin, o.portMax)) {
    // Reached only for a CIDR listed in kOpenCIDRs. A group remote leaves remoteCIDR empty, which
    // is not in the set, so it never asks. The rule is sent only if confirm returns.
    app.confirm("Opening TCP/22 (SSH) to " + o.remoteCIDR +
                " exposes SSH to the WHOLE internet — prefer a real CIDR (your office/VPN range)");
  }
  const Request req = addRequest(o);
  app.send(req, {.unwrap = "security_group_rule"});
}

void removeRule(App& app, const RemoveOpts& o) {
  app.confirm("Remove security group rule " + o.id);
  // Rules are addressed in their own collection by rule id, so the group they belong to is not
  // needed.
  const Request req = veskclient::OpenStack("DELETE", memberPath(kSecurityGroupRulesPath, o.id));
  app.send(req);
}

// ---- builders ----

cmdtree::Command ruleListCmd(App& app) {
  auto o = std::make_shared<ListOpts>();
  return cmdtree::Command("list <sg-id>", "List the rules of one security group")
      .example("  vesk network sg rule list 4c7e2a90-sg")
      .exactArgs(1, &o->group)
      .completeArgs(app.argIDs(kSecurityGroupsPath, "security_groups"))
      .run([&app, o] { listRules(app, *o); });
}

cmdtree::Command ruleAddCmd(App& app) {
  // The parser writes into this shared object, and flags left out keep the struct's defaults:
  // ingress, IPv4 and no port bounds. The handler's captured copy of the pointer keeps it alive
  // until the command runs.
  auto o = std::make_shared<AddOpts>();
  return cmdtree::Command("add <sg-id>", "Add a rule to a security group (tier 1)")
      .longHelp(
          "Add one rule to a security group. Two rules hold here.\n\n"
          "The remote is never implicit: give exactly one of --remote-cidr or --remote-group, so that a\n"
          "rule opened for one application cannot quietly become a rule open to everyone.\n\n"
          "A rule that would publish TCP/22 to 0.0.0.0/0 or ::/0 (an explicit port range spanning 22, or a\n"
          "tcp rule with no range at all) asks for confirmation first: --yes accepts it, and without a\n"
          "terminal the command exits 3. This is the same posture as the MCP server's\n"
          "allow_ssh_from_anywhere.")
      .example(
          "  vesk network sg rule add sg-1 --protocol tcp --port-min 443 --port-max 443 --remote-cidr 0.0.0.0/0\n"
          "  vesk network sg rule add sg-1 --protocol tcp --port-min 22 --port-max 22 --remote-cidr 198.51.100.0/24")
      .exactArgs(1, &o->group)
      .completeArgs(app.argIDs(kSecurityGroupsPath, "security_groups"))
      .flag(&o->direction, "direction", "ingress|egress")
      .completeFlag("direction", cmdtree::Values({{"ingress", ""}, {"egress", ""}}))
      .flag(&o->protocol, "protocol", "tcp|udp|icmp|… (required)", cmdtree::Required)
      .completeFlag("protocol", cmdtree::Values({{"tcp", ""}, {"udp", ""}, {"icmp", ""}}))
      .flag(&o->ethertype, "ethertype", "IPv4|IPv6")
      .completeFlag("ethertype", cmdtree::Values({{"IPv4", ""}, {"IPv6", ""}}))
      .flag(&o->portMin, "port-min", "first port (tcp/udp; omit for all ports)")
      .flag(&o->portMax, "port-max", "last port (tcp/udp; omit for all ports)")
      .flag(&o->remoteCIDR, "remote-cidr", "source/destination CIDR (or use --remote-group)")
      .flag(&o->remoteGroup, {.name = "remote-group",
                              .help = "allow from members of this security group instead of a CIDR",
                              .complete = app.flagIDs(kSecurityGroupsPath, "security_groups")})
      .mutuallyExclusive({"remote-cidr", "remote-group"})
      .run([&app, o] { addRule(app, *o); });
}

cmdtree::Command ruleRemoveCmd(App& app) {
  auto o = std::make_shared<RemoveOpts>();
  // Completion offers ids from the rules collection, not group ids, to match what removeRule puts
  // in the path.
  return cmdtree::Command("remove <rule-id>", "Remove a rule (tier 2; confirmation unless --yes)")
      .example("  vesk network sg rule remove 9b3d1f62-rule --yes")
      .longHelp(
          "Remove one security group rule. The argument is the rule id, not the group id (see\n"
          "`vesk network sg rule list`).\n\n"
          "Removal is destructive for the same reason as the MCP server's remove_security_group_rule:\n"
          "revoking access can cut a running workload off from its callers.")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kSecurityGroupRulesPath, "security_group_rules"))
      .run([&app, o] { removeRule(app, *o); });
}

}  // namespace

cmdtree::Command networkSgRuleCmd(App& app) {
  return cmdtree::Command("rule", "Security group rules")
      .noArgs()
      .add(ruleListCmd(app))
      .add(ruleAddCmd(app))
      .add(ruleRemoveCmd(app));
}

}  // namespace veskcmd
