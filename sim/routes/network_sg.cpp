// Security groups and their rules under the OpenStack proxy: every project has its
// "default" group, made on first use; a group shows its rules inside it.
#include <algorithm>
#include <cmath>

#include "sim/network_kit.hpp"
#include "text/text.hpp"

namespace vesksim {

namespace {

// ruleRequest lowercases a protocol before looking it up here, so entries must be lowercase to
// match. The refusal message in ruleRequest spells the same names out by hand, so a change here
// needs one there too.
const std::vector<std::string> kProtocols = {"ah",        "dccp",      "egp",       "esp",        "gre",
                                             "hopopt",    "icmp",      "igmp",      "ipip",       "ipv6-encap",
                                             "ipv6-frag", "ipv6-icmp", "icmpv6",    "ipv6-nonxt", "ipv6-opts",
                                             "ipv6-route", "ospf",     "pgm",       "rsvp",       "sctp",
                                             "tcp",       "udp",       "udplite",   "vrrp"};
// Protocols whose rules take a port range (by name and by number).
const std::vector<std::string> kPortProtocols = {"tcp", "udp", "sctp", "dccp", "udplite", "6", "17", "132", "33", "136"};
// Holds names and numbers side by side because the protocol is kept as text: a rule asked for with
// "58" has to be found here just as "icmpv6" is.
const std::vector<std::string> kIcmpProtocols = {"icmp", "icmpv6", "ipv6-icmp", "1", "58"};

// Sets no id and starts with an empty rule array. Whoever stores the group supplies the id, and
// refreshRules fills the array later from the rules collection.
Object groupBody(const std::string& name, const std::string& description, const std::string& project, Wall at) {
  return Owned(project, Object{{"name", name},
                               {"description", description},
                               {"stateful", true},
                               {"shared", false},
                               {"security_group_rules", Array{}}}, at);
}

// Builds a group without any of createGroup's checks. The call may be null, in which case the
// project is empty, and a missing name becomes a numbered one, where createGroup would store an
// empty name.
Object makeGroup(const Call* c, const std::string&, const Object& req, std::size_t seq, Wall at) {
  return groupBody(TextOr(req, "name", Numbered("sim-sg-", seq)), TextOr(req, "description", ""),
                   c ? c->caller.projectID : "", at);
}

// Carries a rule between the code that decides it and ruleBody, which turns it into JSON. A Value
// member left null means "not given", and sameRule and validPorts both rely on that.
struct RuleSpec {
  std::string group, direction, ethertype = "IPv4";
  Value protocol, portMin, portMax, remotePrefix, remoteGroup;
};

// Fields that were not given still appear in the body, as null, so a rule has the same keys
// whatever was asked for. normalized_cidr repeats the prefix exactly as it was accepted.
Object ruleBody(const RuleSpec& s, const std::string& project, Wall at) {
  return Owned(project, Object{{"security_group_id", s.group},
                               {"direction", s.direction},
                               {"ethertype", s.ethertype},
                               {"protocol", s.protocol},
                               {"port_range_min", s.portMin},
                               {"port_range_max", s.portMax},
                               {"remote_ip_prefix", s.remotePrefix},
                               {"remote_group_id", s.remoteGroup},
                               {"remote_address_group_id", Value()},
                               {"normalized_cidr", s.remotePrefix}}, at);
}

// Reads just the group and the direction from the request; the rest keeps the RuleSpec defaults,
// IPv4 and nulls. Direction falls back to ingress here, whereas ruleRequest insists on being given
// one.
Object makeRule(const Call* c, const std::string&, const Object& req, std::size_t, Wall at) {
  RuleSpec s{.group = TextOr(req, "security_group_id", ""), .direction = TextOr(req, "direction", "ingress")};
  return ruleBody(s, c ? c->caller.projectID : "", at);
}

// Stores the rule without checking it, so the spec must already be valid. The id goes both into
// the body and onto the Resource, and the two must agree. The parent group's embedded array is not
// updated here: that takes a later refreshRules.
Resource& addRule(Call& c, const RuleSpec& s) {
  const std::string id = NewUUID();
  Object body = ruleBody(s, c.caller.projectID, c.wall);
  body.set("id", id);
  return c.world.collection(coll::kSecurityGroupRules).insert(Resource{id, c.caller.projectID, std::move(body), {}});
}

// A new group lets everything out and nothing in.
void addEgressRules(Call& c, const std::string& group) {
  for (const char* ethertype : {"IPv4", "IPv6"}) addRule(c, {.group = group, .direction = "egress", .ethertype = ethertype});
}

// The group's "security_group_rules" as the rules collection holds them.
void refreshRules(Call& c, Resource& group) {
  // Rebuilt from nothing on each call, so repeating it is harmless and erased rules drop out. It
  // does not call Touch, which leaves plain reads of a group from counting as changes; createRule
  // and deleteRule call Touch themselves.
  Array rules;
  for (Resource* r : c.world.collection(coll::kSecurityGroupRules).list("", c.now)) {
    if (TextOr(r->body, "security_group_id", "") == group.id) rules.push_back(r->body);
  }
  group.body.set("security_group_rules", std::move(rules));
}

// The order matters: the default group has to exist before the scope is read, or a project's first
// listing would lack it, and the embedded rules are brought up to date last, on the groups
// actually returned.
std::vector<Resource*> groupsInScope(Call& c) {
  DefaultSecurityGroup(c);
  std::vector<Resource*> groups = InScope(c, coll::kSecurityGroups, false);
  for (Resource* g : groups) refreshRules(c, *g);
  return groups;
}

// Returns null after it has already answered 404, so a caller must simply return and write nothing
// more. A group that is found comes back with its embedded rules refreshed.
Resource* findGroup(Call& c, const std::string& id) {
  DefaultSecurityGroup(c);
  Resource* g = FindInScope(c, coll::kSecurityGroups, id, false);
  if (!g) {
    NeutronError(c, 404, "SecurityGroupNotFound", "Security group " + id + " does not exist");
    return nullptr;
  }
  refreshRules(c, *g);
  return g;
}

// The comparison is exact, case included, so the text must be lowercased beforehand, as
// ruleRequest does for protocols.
bool in(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ---- groups ----

void listGroups(Call& c) { NeutronList(c, *c.router.kind(coll::kSecurityGroups), groupsInScope(c)); }

// On a null group nothing is written here, because findGroup has sent the 404.
void getGroup(Call& c) {
  if (Resource* g = findGroup(c, c.param("id"))) c.json(200, Object{{"security_group", g->body}});
}

void createGroup(Call& c) {
  auto req = NeutronBody(c, "security_group", {"name", "description", "stateful"});
  if (!req) return;
  // Made before the name check so that the 409 below is true even when this is the project's first
  // request: by then a group called "default" does exist.
  DefaultSecurityGroup(c);
  const std::string name = TextOr(*req, "name", "");
  if (name == "default") {
    return NeutronError(c, 409, "SecurityGroupDefaultAlreadyExists", "Default security group already exists.");
  }
  // Leaving the key out passes, but an explicit null does not, since null is not a string. A
  // string of 255 bytes is accepted and one of 256 is refused.
  for (const char* text : {"name", "description"}) {
    const Value* v = req->find(text);
    if (v && (!v->isString() || v->asString().size() > 255)) {
      return NeutronError(c, 400, "InvalidInput",
                          std::string("Invalid input for ") + text + ". Reason: '" + veskjson::FormatDefault(*v) +
                              "' is not a valid string of at most 255 characters.");
    }
  }
  Object body = groupBody(name, TextOr(*req, "description", ""), c.caller.projectID, c.wall);
  Resource& made = CreateSettling(c.world, *c.router.kind(coll::kSecurityGroups), c.caller.projectID, std::move(body));
  // The rules refer to the group by id, so they can be added only once the group is stored.
  // Without the refresh that follows, the reply would still show the empty array from groupBody.
  addEgressRules(c, made.id);
  refreshRules(c, made);
  c.json(201, Object{{"security_group", made.body}});
}

void deleteGroup(Call& c) {
  // Runs ahead of the port scan below, so that the in-use check looks at the ports after the sync.
  SyncServerPorts(c);
  Resource* g = findGroup(c, c.param("id"));
  if (!g) return;
  // The default group is recognised by its name alone, the same test DefaultSecurityGroup uses to
  // find it.
  if (TextOr(g->body, "name", "") == "default") {
    return NeutronError(c, 409, "SecurityGroupCannotRemoveDefault",
                        "Insufficient rights for removing default security group.");
  }
  // A port blocks the deletion if its security_groups array holds this id as a string. Ports
  // without such an array are passed over.
  for (Resource* p : c.world.collection(coll::kPorts).list("", c.now)) {
    const Value* groups = p->body.find("security_groups");
    if (groups && groups->isArray() && std::find(groups->asArray().begin(), groups->asArray().end(), Value(g->id)) !=
                                           groups->asArray().end()) {
      return NeutronError(c, 409, "SecurityGroupInUse", "Security Group " + g->id + " in use.");
    }
  }
  // Its own rules go, and so do the rules of other groups that admit its members.
  Collection& rules = c.world.collection(coll::kSecurityGroupRules);
  // Ids are collected first, so nothing is erased while the listed pointers are still being read.
  // If group A has a rule whose remote_group_id is B, deleting B removes that rule too; A's
  // embedded array loses it at the next refreshRules, when A is listed or looked up.
  std::vector<std::string> gone;
  for (Resource* r : rules.list("", c.now)) {
    if (TextOr(r->body, "security_group_id", "") == g->id || TextOr(r->body, "remote_group_id", "") == g->id) {
      gone.push_back(r->id);
    }
  }
  for (const std::string& id : gone) rules.erase(id);
  // The group goes last because the checks and the rule scan above read its id through g.
  c.world.collection(coll::kSecurityGroups).erase(g->id);
  c.res.empty(204);
}

// ---- rules ----

// A port bound: a whole number or null; otherwise answers 400 and gives nullopt.
std::optional<Value> portBound(Call& c, const Object& req, const std::string& field) {
  // There are two kinds of empty result: a missing or null field gives an optional holding a null
  // Value, while nullopt means a 400 has been sent. Callers must therefore test the optional, not
  // the Value.
  const Value* v = req.find(field);
  if (!v || v->isNull()) return Value();
  // The type is tested first, so asNumber is reached only for numbers. 22 passes; 22.5 fails
  // because its floor is 22; the string "22" fails for its type.
  if (!v->isNumber() || std::floor(v->asNumber()) != v->asNumber()) {
    NeutronError(c, 400, "InvalidInput",
                 "Invalid input for " + field + ". Reason: '" + veskjson::FormatDefault(*v) + "' is not an integer.");
    return std::nullopt;
  }
  return *v;
}

// Checks the port range against the protocol, as the networking service does.
bool validPorts(Call& c, const RuleSpec& s) {
  // A rule without ports is fine for any protocol, or for none. Past this line at least one bound
  // is set, which the ICMP branch depends on.
  if (s.portMin.isNull() && s.portMax.isNull()) return true;
  if (s.protocol.isNull()) {
    NeutronError(c, 400, "SecurityGroupProtocolRequiredWithPorts", "Must also specify protocol if port range is given.");
    return false;
  }
  // Reading it as a string works because ruleRequest stores the protocol as text even when the
  // request gave a number.
  const std::string protocol = s.protocol.asString();
  if (in(kPortProtocols, protocol)) {
    // A null bound is skipped here and caught by the range test that follows. 0 and 65536 are
    // refused, 1 and 65535 pass.
    for (const Value* p : {&s.portMin, &s.portMax}) {
      if (p->isNumber() && (p->asNumber() < 1 || p->asNumber() > 65535)) {
        NeutronError(c, 400, "SecurityGroupInvalidPortValue",
                     "Invalid value for port " + veskjson::FormatDefault(*p) + ".");
        return false;
      }
    }
    // Both ends are needed. 80 to 80 passes for a single port, while 80 with no upper end, or 90
    // to 80, falls through to the range error.
    if (s.portMin.isNumber() && s.portMax.isNumber() && s.portMin.asNumber() <= s.portMax.asNumber()) return true;
    NeutronError(c, 400, "SecurityGroupInvalidPortRange",
                 "For TCP/UDP protocols, port_range_min must be <= port_range_max");
    return false;
  }
  if (in(kIcmpProtocols, protocol)) {
    // For ICMP the two fields carry the type (min) and the code (max), so the limit is 0 to 255
    // and no ordering between them is required.
    for (const auto& [field, p] : {std::pair{"port_range_min", &s.portMin}, std::pair{"port_range_max", &s.portMax}}) {
      if (p->isNumber() && (p->asNumber() < 0 || p->asNumber() > 255)) {
        NeutronError(c, 400, "SecurityGroupInvalidIcmpValue",
                     std::string("Invalid value for ICMP field (") + field + "): " + veskjson::FormatDefault(*p) +
                         ". It must be 0 to 255.");
        return false;
      }
    }
    // One of the two is set by now, so a null min means a code without its type. Type 8 with no
    // code is accepted; code 0 with no type is refused.
    if (s.portMin.isNull()) {
      NeutronError(c, 400, "SecurityGroupMissingIcmpType",
                   "ICMP code (port-range-max) " + veskjson::FormatDefault(s.portMax) +
                       " is provided but ICMP type (port-range-min) is missing.");
      return false;
    }
    return true;
  }
  // Reached for protocols that have neither ports nor ICMP types, such as "gre" with a port range.
  // The same protocol without a range has already returned true above.
  NeutronError(c, 400, "SecurityGroupInvalidProtocolForPort",
               "Invalid protocol " + protocol + " for port range, only supported for TCP, UDP, UDPLITE, SCTP and DCCP.");
  return false;
}

// The rule the request asks for; otherwise answers 4xx and gives nullopt.
std::optional<RuleSpec> ruleRequest(Call& c) {
  // The checks run in the order they depend on one another: ports need the protocol, and the
  // prefix needs the ethertype. The first failure answers and stops. Whether security_group_id
  // names a group is left to createRule.
  auto req = NeutronBody(c, "security_group_rule",
                         {"security_group_id", "direction", "ethertype", "protocol", "port_range_min", "port_range_max",
                          "remote_ip_prefix", "remote_group_id", "description"});
  if (!req) return std::nullopt;
  if (!RequireAttributes(c, *req, {"security_group_id", "direction"})) return std::nullopt;
  RuleSpec s;
  s.group = TextOr(*req, "security_group_id", "");
  s.direction = TextOr(*req, "direction", "");
  if (s.direction != "ingress" && s.direction != "egress") {
    NeutronError(c, 400, "InvalidInput",
                 "Invalid input for direction. Reason: '" + veskjson::FormatDefault(*req->find("direction")) +
                     "' is not in ['ingress', 'egress'].");
    return std::nullopt;
  }
  // Without the key, the RuleSpec default of IPv4 stands; an explicit null is refused. The input
  // may be in any case but is stored in one spelling, since the prefix check and sameRule compare
  // it exactly.
  if (const Value* e = req->find("ethertype")) {
    const std::string lower = e->isString() ? vesktext::Lower(e->asString()) : "";
    if (lower != "ipv4" && lower != "ipv6") {
      NeutronError(c, 400, "InvalidInput",
                   "Invalid input for ethertype. Reason: '" + veskjson::FormatDefault(*e) +
                       "' is not in ['IPv4', 'IPv6'].");
      return std::nullopt;
    }
    s.ethertype = lower == "ipv4" ? "IPv4" : "IPv6";
  }
  if (const Value* p = req->find("protocol"); p && !p->isNull()) {
    std::string text = p->isString() ? vesktext::Lower(p->asString()) : veskjson::FormatDefault(*p);
    int number = -1;
    // The length limit keeps std::stoi within range. "17" becomes 17 and is accepted, "999"
    // converts but exceeds 255, and "1000" or "-1" leave number at -1; the last three are refused.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
        text.size() <= 3) {
      number = std::stoi(text);
    }
    if (!in(kProtocols, text) && !(number >= 0 && number <= 255)) {
      NeutronError(c, 400, "SecurityGroupRuleInvalidProtocol",
                   "Security group rule protocol " + veskjson::FormatDefault(*p) +
                       " not supported. Only protocol values [None, 'ah', 'dccp', 'egp', 'esp', 'gre', 'hopopt', "
                       "'icmp', 'igmp', 'ipip', 'ipv6-encap', 'ipv6-frag', 'ipv6-icmp', 'icmpv6', 'ipv6-nonxt', "
                       "'ipv6-opts', 'ipv6-route', 'ospf', 'pgm', 'rsvp', 'sctp', 'tcp', 'udp', 'udplite', 'vrrp'] "
                       "and integer representations [0 to 255] are supported.");
      return std::nullopt;
    }
    s.protocol = text;
  }
  auto lo = portBound(c, *req, "port_range_min");
  if (!lo) return std::nullopt;
  auto hi = portBound(c, *req, "port_range_max");
  if (!hi) return std::nullopt;
  s.portMin = *lo;
  s.portMax = *hi;
  // Must come after the protocol and both bounds are in the spec, since validPorts reads nothing
  // else.
  if (!validPorts(c, s)) return std::nullopt;

  const Value* prefix = req->find("remote_ip_prefix");
  const Value* remoteGroup = req->find("remote_group_id");
  // Null counts as not given, so a client may send both keys as long as one of them is null.
  if (prefix && !prefix->isNull() && remoteGroup && !remoteGroup->isNull()) {
    NeutronError(c, 400, "SecurityGroupRemoteGroupAndRemoteIpPrefix",
                 "Only remote_ip_prefix or remote_group_id may be provided.");
    return std::nullopt;
  }
  if (prefix && !prefix->isNull()) {
    const std::string text = prefix->isString() ? prefix->asString() : veskjson::FormatDefault(*prefix);
    auto cidr = ParseCidr(text);
    if (!prefix->isString() || !cidr) {
      NeutronError(c, 400, "InvalidInput",
                   "Invalid input for remote_ip_prefix. Reason: '" + text + "' is not a valid IP subnet.");
      return std::nullopt;
    }
    // As ethertype defaults to IPv4, an IPv6 prefix must come with ethertype "IPv6". An IPv4
    // prefix with "IPv6" compares true with false and is refused.
    if ((cidr->version == 4) != (s.ethertype == "IPv4")) {
      NeutronError(c, 400, "SecurityGroupConflictingEthertypeAndCidr",
                   "Conflicting value ethertype " + s.ethertype + " for CIDR " + text);
      return std::nullopt;
    }
    s.remotePrefix = text;
  }
  if (remoteGroup && !remoteGroup->isNull()) {
    const std::string id = remoteGroup->isString() ? remoteGroup->asString() : veskjson::FormatDefault(*remoteGroup);
    // The remote group must be one the caller can reach. It may be the rule's own group, which is
    // how the default group admits its members.
    if (!remoteGroup->isString() || !FindInScope(c, coll::kSecurityGroups, id, false)) {
      NeutronError(c, 404, "SecurityGroupNotFound", "Security group " + id + " does not exist");
      return std::nullopt;
    }
    s.remoteGroup = id;
  }
  return s;
}

bool sameRule(const Object& r, const RuleSpec& s) {
  // A key missing from the stored body equals a null in the spec, so rules match on what was left
  // out as well as on what was set.
  auto eq = [&](const char* key, const Value& v) {
    const Value* have = r.find(key);
    return have ? *have == v : v.isNull();
  };
  return TextOr(r, "security_group_id", "") == s.group && TextOr(r, "direction", "") == s.direction &&
         TextOr(r, "ethertype", "") == s.ethertype && eq("protocol", s.protocol) && eq("port_range_min", s.portMin) &&
         eq("port_range_max", s.portMax) && eq("remote_ip_prefix", s.remotePrefix) &&
         eq("remote_group_id", s.remoteGroup);
}

void listRules(Call& c) {
  // Called for its side effect; the result is dropped. It makes the default group if needed, so a
  // new project's first rule listing already shows that group's two egress and two ingress rules.
  groupsInScope(c);
  NeutronList(c, *c.router.kind(coll::kSecurityGroupRules), InScope(c, coll::kSecurityGroupRules, false));
}

void getRule(Call& c) {
  Resource* r = FindInScope(c, coll::kSecurityGroupRules, c.param("id"), false);
  if (!r) {
    return NeutronError(c, 404, "SecurityGroupRuleNotFound", "Security group rule " + c.param("id") + " does not exist");
  }
  c.json(200, Object{{"security_group_rule", r->body}});
}

void createRule(Call& c) {
  auto spec = ruleRequest(c);
  if (!spec) return;
  Resource* group = findGroup(c, spec->group);
  if (!group) return;
  // The group id is part of sameRule, so the same rule may exist in two groups but not twice in
  // one.
  for (Resource* r : c.world.collection(coll::kSecurityGroupRules).list("", c.now)) {
    if (sameRule(r->body, *spec)) {
      return NeutronError(c, 409, "SecurityGroupRuleExists", "Security group rule already exists. Rule id is " + r->id + ".");
    }
  }
  // The rule has to be stored before the refresh, or the group's embedded array would miss it.
  Resource& made = addRule(c, *spec);
  refreshRules(c, *group);
  Touch(*group, c.wall);
  c.json(201, Object{{"security_group_rule", made.body}});
}

void deleteRule(Call& c) {
  Resource* r = FindInScope(c, coll::kSecurityGroupRules, c.param("id"), false);
  if (!r) {
    return NeutronError(c, 404, "SecurityGroupRuleNotFound", "Security group rule " + c.param("id") + " does not exist");
  }
  // Taken before the erase, because r points at the resource about to be removed.
  const std::string group = TextOr(r->body, "security_group_id", "");
  c.world.collection(coll::kSecurityGroupRules).erase(r->id);
  // The parent is looked up by id and may be absent, in which case there is no embedded array to
  // bring up to date.
  if (Resource* g = c.world.collection(coll::kSecurityGroups).get(group, c.now)) {
    refreshRules(c, *g);
    Touch(*g, c.wall);
  }
  c.res.empty(204);
}

}  // namespace

// Returns the id of the project's default group, creating it on the first call. Later calls find
// it by name, so handlers can call this freely. The embedded rule array stays empty here;
// groupsInScope and findGroup fill it when the group is read.
std::string DefaultSecurityGroup(Call& c) {
  for (Resource* g : c.world.collection(coll::kSecurityGroups).list(c.caller.projectID, c.now)) {
    if (TextOr(g->body, "name", "") == "default") return g->id;
  }
  const std::string id = NewUUID();
  Object body = groupBody("default", "Default security group", c.caller.projectID, c.wall);
  // The group is inserted directly, not through CreateSettling, so the id has to be written into
  // the body by hand.
  body.set("id", id);
  c.world.collection(coll::kSecurityGroups).insert(Resource{id, c.caller.projectID, std::move(body), {}});
  // Members of the default group reach each other; nothing else gets in.
  addEgressRules(c, id);
  // The group names itself as the remote group, so its id must be fixed before these rules are
  // built.
  for (const char* ethertype : {"IPv4", "IPv6"}) {
    addRule(c, {.group = id, .direction = "ingress", .ethertype = ethertype, .remoteGroup = id});
  }
  return id;
}

// The handlers dereference what c.router.kind finds, so both kinds must be registered along with
// the routes.
void RegisterNetworkSg(Router& r) {
  r.addKind({.singular = "security_group", .plural = "security_groups", .stateField = "", .make = makeGroup});
  r.addKind({.singular = "security_group_rule", .plural = "security_group_rules", .stateField = "", .make = makeRule});
  NeutronRoutes(r, "network/v2.0/security-groups",
                {.list = listGroups, .create = createGroup, .get = getGroup, .remove = deleteGroup});
  NeutronRoutes(r, "network/v2.0/security-group-rules",
                {.list = listRules, .create = createRule, .get = getRule, .remove = deleteRule});
}

}  // namespace vesksim
