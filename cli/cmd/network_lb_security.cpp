// The listener security group of a load balancer: the group the build makes and
// attaches beside the VIP port's groups, the SECURITY GROUP facet of list and get, and
// the removal of that group (and only that group) when the load balancer goes.
#include <stdexcept>

#include "cmd/core/paths.hpp"
#include "cmd/network_lb.hpp"
#include "text/text.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

std::string portPath(const std::string& id) { return memberPath(kPortsPath, id); }

// How to open the listener by hand, for the failure accounts.
std::string ruleHint(const std::string& groupID, const std::string& protocol, int64_t port, const std::string& vipPort) {
  const std::string p = std::to_string(port);
  return "`vesk network sg rule add " + groupID + " --protocol " + vesktext::Lower(protocol) + " --port-min " + p +
         " --port-max " + p + " --remote-cidr 0.0.0.0/0`, then add that group id to the security_groups of VIP port " +
         vipPort + " (`PUT /v1/openstack/network/v2.0/ports/" + vipPort +
         "` — no `vesk` verb attaches a group to a port yet)";
}

// The text members of a JSON list that are non-empty, in order.
std::vector<std::string> texts(const Value* list) {
  std::vector<std::string> out;
  if (!list || !list->isArray()) return out;
  for (const Value& v : list->asArray()) {
    if (v.isString() && !v.asString().empty()) out.push_back(v.asString());
  }
  return out;
}

}  // namespace

// Works in four requests: create the group, add one ingress rule, read the VIP port, write the
// port back with the group appended. Each step needs the one before it. A failure throws at once
// and rolls nothing back, so every message has to say exactly what exists by then and how to
// finish by hand. The rule goes in before the attach, so the group already allows the port when it
// reaches the VIP.
Value lbSecureListener(const veskclient::Client& c, const std::string& lbID, const Value& lb, const std::string& name,
                       const std::string& protocol, int64_t port) {
  const std::string vip = lb.getString("vip_address");
  const std::string vipPort = lb.getString("vip_port_id");
  // This name is the link between the group and its load balancer: LBSecurityIndex::managed
  // rebuilds name + "-lb" to recognise the group later. Changing the suffix here without changing
  // it there would leave new groups unrecognised by list, get and delete.
  const std::string groupName = name + "-lb";
  const std::string opened = protocol + "/" + std::to_string(port);
  const std::string p = std::to_string(port);
  const std::string lbAndVIP = "load balancer " + lbID + " (VIP " + vip + ")";
  // Checked before the first request, so a load balancer without a VIP port does not leave behind
  // a group that could be attached to nothing. No exception caused this, which is why it builds
  // its own message instead of going through lbPublishFailed.
  if (vipPort.empty()) {
    throw failure(lbAndVIP +
                  " was created, but Octavia reported no vip_port_id, so there is no port to attach a security "
                  "group to — nothing was removed, and the VIP will REFUSE traffic on " +
                  opened + " until one is attached. Read the port with `vesk network lb get " + lbID +
                  "`, then `vesk network sg create --name " + groupName + "`, `vesk network sg rule add <sg-id> --protocol " +
                  vesktext::Lower(protocol) + " --port-min " + p + " --port-max " + p +
                  " --remote-cidr 0.0.0.0/0` and add that id to the port's security_groups");
  }

  const std::string createStep = "creating the listener security group";
  Value answer;
  try {
    answer = c.Send(veskclient::OpenStack(
        "POST", kSecurityGroupsPath,
        Object{{"security_group",
                Object{{"name", groupName}, {"description", "listener ports for load balancer " + name + " (managed by VESK)"}}}}));
  } catch (const std::exception& e) {
    throw lbPublishFailed(createStep, e,
                          lbAndVIP + " was created and works east-west, but no group was created and nothing opened " +
                              opened +
                              " on its VIP port — the VIP keeps the project's default group, which allows no inbound, "
                              "so it REFUSES traffic; nothing was removed. Finish by hand: `vesk network sg create "
                              "--name " +
                              groupName + "`, then " + ruleHint("<sg-id>", protocol, port, vipPort));
  }
  Value group = lbUnwrap(answer, "security_group");
  const std::string groupID = group.getString("id");
  // The request succeeded but the answer has no id to build the rule on. The group may well exist,
  // so the message sends the reader to the group list rather than claiming that nothing was
  // created.
  if (groupID.empty()) {
    throw lbPublishFailed(createStep, std::runtime_error("Neutron returned no security group id"),
                          lbAndVIP + " was created and works east-west; a group named " + groupName +
                              " may exist (`vesk network sg list`) but nothing opened " + opened +
                              " on the VIP port, so it REFUSES traffic — nothing was removed. Finish by hand with that "
                              "group's id: " +
                              ruleHint("<sg-id>", protocol, port, vipPort));
  }
  const std::string groupRef = groupName + " (" + groupID + ")";

  try {
    // One IPv4 ingress rule for a single port: for "TCP" and 443 both range ends are 443 and the
    // protocol is sent as "tcp". The answer is not read; only an exception counts as failure.
    c.Send(veskclient::OpenStack("POST", kSecurityGroupRulesPath,
                                 Object{{"security_group_rule", Object{{"security_group_id", groupID},
                                                                       {"direction", "ingress"},
                                                                       {"ethertype", "IPv4"},
                                                                       {"protocol", vesktext::Lower(protocol)},
                                                                       {"remote_ip_prefix", "0.0.0.0/0"},
                                                                       {"port_range_min", port},
                                                                       {"port_range_max", port}}}}));
  } catch (const std::exception& e) {
    throw lbPublishFailed("opening the listener port on the security group", e,
                          lbAndVIP + " was created and works east-west, and security group " + groupRef +
                              " exists — but it has NO rule and is NOT on the VIP port, so the VIP still REFUSES "
                              "traffic on " +
                              opened + "; nothing was removed. Finish by hand: " +
                              ruleHint(groupID, protocol, port, vipPort) +
                              " (or delete the empty group with `vesk network sg delete " + groupID + " --yes`)");
  }

  // Shared by the read failure and the attach failure below, because both leave the same state:
  // the group and its rule exist and only the port update is left to do.
  const std::string byHand = "; nothing was removed. Finish by hand: add " + groupID + " to the security_groups of port " +
                             vipPort + " (`PUT /v1/openstack/network/v2.0/ports/" + vipPort +
                             "`, keeping the ids already there)";
  const std::string readStep = "reading the VIP port before attaching the security group";
  // Built ahead of the read because two paths use it: the request failing, and an answer that
  // arrives without a usable list of groups.
  const std::string unread = lbAndVIP + " was created and works east-west, and security group " + groupRef +
                             " allows " + opened + " — but port " + vipPort +
                             " could not be read, so the group was NOT attached (attaching it blind would have "
                             "replaced the groups already on the port) and the VIP still REFUSES traffic" +
                             byHand;
  Value portAnswer;
  try {
    portAnswer = c.Send(veskclient::OpenStack("GET", portPath(vipPort)));
  } catch (const std::exception& e) {
    throw lbPublishFailed(readStep, e, unread);
  }
  // The new list must keep every group already there; an answer that does not show
  // them cannot be trusted any more than a failed read.
  const Value* portObject = portAnswer.get("port");
  // Stays null when the answer has no port object or the port has no security_groups, so the next
  // check covers those shapes together with a value that is not an array. An empty array passes:
  // the port simply has no groups yet.
  const Value* current = portObject && portObject->isObject() ? portObject->get("security_groups") : nullptr;
  if (!current || !current->isArray()) {
    throw lbPublishFailed(readStep, std::runtime_error("Neutron returned no security_groups list for the port"), unread);
  }
  // A copy, so the existing ids keep their order and the new one goes last: ["g-default","g-user"]
  // becomes ["g-default","g-user","g-new"]. Neutron applies the rules of all groups on a port
  // together, so the added group opens the listener port without taking away what the others
  // allow.
  Array groups = current->asArray();
  groups.push_back(groupID);

  try {
    // Neutron replaces the whole security_groups list with the one sent, which is why the full
    // list goes out and not just the new id. Port attributes left out of the body stay as they
    // are.
    c.Send(veskclient::OpenStack("PUT", portPath(vipPort), Object{{"port", Object{{"security_groups", std::move(groups)}}}}));
  } catch (const std::exception& e) {
    throw lbPublishFailed("attaching the security group to the VIP port", e,
                          lbAndVIP + " was created and works east-west, and security group " + groupRef + " allows " +
                              opened + " — but it is NOT on port " + vipPort + ", so the VIP still REFUSES traffic" +
                              byHand);
  }
  // This is the answer to the create request, taken before the rule was added, so use it for the
  // id and name and not as a picture of the group's rules.
  return group;
}

// Returns the error instead of throwing it, so callers must write `throw` themselves. The finished
// text reads "<step> failed: <cause> — <account>", with exit code 1.
CliError lbPublishFailed(const std::string& step, const std::exception& cause, const std::string& account) {
  return lbBuildFailed(step, cause, account);
}

// Expects the group returned by lbSecureListener and is true only after that call has succeeded,
// since it states that the rule is in place and the group is on the VIP port.
std::string lbSecuredNote(const Value& group, const std::string& protocol, int64_t port) {
  const std::string id = group.getString("id");
  return "security group " + group.getString("name") + " (" + id + ") now allows " + protocol + "/" +
         std::to_string(port) +
         " from 0.0.0.0/0 on the VIP port, beside the group(s) already there — Octavia puts a new VIP on the "
         "project's default group, which allows no inbound, so without this the listener would answer nothing. "
         "0.0.0.0/0 is the reach the NETWORK already permits, not a hole: east-west inside this project, and from "
         "outside only through a floating IP or an edge exposure you asked for. The group is yours — read it with "
         "`vesk network sg rule list " +
         id + "` and narrow it there — and `vesk network lb delete` removes it with the load balancer.";
}

std::string lbUnsecuredNote(const std::string& name, const std::string& protocol, int64_t port,
                            const std::string& vipPortID) {
  const std::string p = std::to_string(port);
  return "no security group is managed for this load balancer, at your request — Octavia leaves the VIP on the "
         "project's default group, which allows no inbound, so the VIP will REFUSE traffic on " +
         protocol + "/" + p + " until you attach a group that allows it: `vesk network sg create --name " + name +
         "-lb`, `vesk network sg rule add <sg-id> --protocol " + vesktext::Lower(protocol) + " --port-min " + p +
         " --port-max " + p +
         " --remote-cidr <your range>`, then add that id to the security_groups of VIP port " + vipPortID +
         " (`PUT /v1/openstack/network/v2.0/ports/" + vipPortID + "` — no `vesk` verb attaches a group to a port yet).";
}

// An empty portID reads every port in one request, which suits annotating many load balancers; a
// given one reads just that port. There are three outcomes: no index and an error when the ports
// cannot be read, an index together with an error when only the group names cannot be read, and an
// index alone on success.
LBIndexRead<LBSecurityIndex> lbLoadSecurityIndex(const veskclient::Client& c, const std::string& portID) {
  const std::string label = portID.empty() ? "listing ports" : "reading the VIP port";
  Value answer;
  try {
    answer = c.Send(veskclient::OpenStack("GET", portID.empty() ? kPortsPath : portPath(portID)));
  } catch (const std::exception& e) {
    return {std::nullopt, label + ": " + e.what()};
  }
  Array ports;
  if (portID.empty()) {
    if (const Value* list = answer.get("ports"); list && list->isArray()) ports = list->asArray();
  } else if (const Value* port = answer.get("port"); port && port->isObject() && !port->asObject().empty()) {
    ports.push_back(*port);
  }
  LBSecurityIndex index;
  bool anyGroup = false;
  for (const Value& port : ports) {
    const std::string id = port.getString("id");
    // Skipping ports without an id also means that looking up an empty vip_port_id never finds an
    // entry.
    if (id.empty()) continue;
    std::vector<std::string> groups = texts(port.get("security_groups"));
    // Has to run before the move on the next line, which empties the local vector.
    anyGroup = anyGroup || !groups.empty();
    // A port without groups still gets an entry. lbAnnotateSecurity relies on this to tell "no
    // group on the VIP port" from "the VIP port was not among the ports read".
    index.groupsByPort[id] = std::move(groups);
  }
  // With no group ids on the ports read there are no names to look up, so the second request is
  // skipped and nameByID stays empty.
  if (!anyGroup) return {std::move(index), std::nullopt};
  Value groups;
  try {
    groups = c.Send(veskclient::OpenStack("GET", kSecurityGroupsPath));
  } catch (const std::exception& e) {
    const std::string unread = std::string("listing security groups: ") + e.what();
    // The port data is still good, so it is returned with the error noted inside the index as
    // well. An annotator that holds only the index can then say the names are unknown and still
    // give the number of groups.
    index.groupsUnread = unread;
    return {std::move(index), unread};
  }
  if (const Value* list = groups.get("security_groups"); list && list->isArray()) {
    for (const Value& g : list->asArray()) {
      const std::string id = g.getString("id");
      // A group with an empty name is kept as such; the display falls back to its id.
      if (!id.empty()) index.nameByID[id] = g.getString("name");
    }
  }
  return {std::move(index), std::nullopt};
}

// A group counts as managed only when it is on this load balancer's VIP port and is called name +
// "-lb". With p1 carrying g-default and g-web, the latter named "web-lb", load balancer "web" gets
// {"g-web","web-lb"}, while "api" on the same port looks for "api-lb" and gets an empty pair. The
// first match in port order wins.
std::pair<std::string, std::string> LBSecurityIndex::managed(const Value& lb) const {
  // An empty pair here means "cannot tell", yet it looks the same as "none". Callers have to check
  // groupsUnread, or the error that comes with the index, before they read it as no group.
  if (groupsUnread) return {};
  const std::string name = lb.getString("name");
  // Without this check a nameless load balancer would look for a group called just "-lb".
  if (name.empty()) return {};
  const std::string wanted = name + "-lb";
  auto port = groupsByPort.find(lb.getString("vip_port_id"));
  if (port == groupsByPort.end()) return {};
  for (const std::string& id : port->second) {
    auto n = nameByID.find(id);
    if (n != nameByID.end() && n->second == wanted) return {id, n->second};
  }
  return {};
}

// The order of the checks matters: each kind of missing data is reported before any conclusion is
// drawn, and the first case that applies sets the field. A value that is not an object is left
// untouched.
void lbAnnotateSecurity(Value& lb, const std::optional<LBSecurityIndex>& index) {
  if (!lb.isObject()) return;
  Object& o = lb.asObject();
  if (!index) {
    o.set("security_group", "unknown");
    return;
  }
  auto port = index->groupsByPort.find(lb.getString("vip_port_id"));
  if (port == index->groupsByPort.end()) {
    o.set("security_group", "unknown (the VIP port was not among the ports read)");
    return;
  }
  const std::vector<std::string>& groups = port->second;
  // Must come before the managed() check, which returns an empty pair when names are unread; the
  // code would otherwise go on to call the groups not managed.
  if (index->groupsUnread) {
    o.set("security_group", "unknown (" + std::to_string(groups.size()) +
                                " group(s) on the VIP port; the security-group list could not be read)");
    return;
  }
  if (auto [id, name] = index->managed(lb); !id.empty()) {
    o.set("security_group", name);
    o.set("security_group_id", id);
    return;
  }
  if (groups.empty()) {
    o.set("security_group",
          "— no group on the VIP port, so it refuses traffic until one allowing the listener port is attached");
    return;
  }
  std::string shown;
  for (const std::string& id : groups) {
    auto n = index->nameByID.find(id);
    if (!shown.empty()) shown += ", ";
    // Falls back to the id both when the group is missing from the list that was read and when its
    // name is empty, so each group on the port is shown as something.
    shown += n != index->nameByID.end() && !n->second.empty() ? n->second : id;
  }
  o.set("security_group",
        "— not managed by VESK: " + shown + " (the VIP refuses traffic unless one of them allows the listener port)");
}

// Has to run while the load balancer still exists, because the VIP port and the name come from
// reading it. The result has three states: an id to delete, an empty id without error when there
// is nothing to delete, and an error when it could not be decided.
LBManagedGroup lbManagedGroup(const veskclient::Client& c, const std::string& lbID) {
  Value answer;
  try {
    answer = c.Send(lbGetRequest(lbID));
  } catch (const std::exception& e) {
    // A load balancer that is gone has no group to find; the delete reports it.
    if (lbNotFound(e)) return {};
    return {"", "", e.what()};
  }
  const Value lb = lbUnwrap(answer, "loadbalancer");
  const std::string vipPort = lb.getString("vip_port_id");
  if (vipPort.empty() || lb.getString("name").empty()) return {};
  LBIndexRead<LBSecurityIndex> read = lbLoadSecurityIndex(c, vipPort);
  // Also catches the case where the ports were read but the group names were not. Going on would
  // get an empty pair from managed() and report "no group" for what is really unknown. Past this
  // line read.index is set, since each return without an error carries an index.
  if (read.error) return {"", "", read.error};
  auto [id, name] = read.index->managed(lb);
  return {id, name, std::nullopt};
}

// Reports by returned lines instead of throwing, so a failed request here does not turn the load
// balancer's own deletion into an error. An empty result means there was nothing to do or say.
// Neutron refuses to delete a group that a port still uses, so this belongs after the load
// balancer and its VIP port are gone.
std::vector<std::string> lbDeleteManagedGroup(const veskclient::Client& c, const LBManagedGroup& group) {
  if (group.error) {
    return {"could not tell whether this platform had created a security group for the listener port (" +
            *group.error +
            "), so none was deleted — if a group named after the load balancer with '-lb' remains, it is litter "
            "(free, but litter): `vesk network sg list`, then `vesk network sg delete <id> --yes`"};
  }
  if (group.id.empty()) return {};
  const std::string ref = group.name + " (" + group.id + ")";
  try {
    c.Send(veskclient::OpenStack("DELETE", memberPath(kSecurityGroupsPath, group.id)));
    return {"deleted security group " + ref + ", which this platform created for the listener port"};
  } catch (const std::exception& e) {
    // A group that is not found is the wanted end state, so it is reported as done and not as
    // something that may remain.
    if (lbNotFound(e)) return {"security group " + ref + " was already gone"};
    return {"security group " + ref + " could not be deleted (" + e.what() +
            ") — it MAY REMAIN; it costs nothing and holds no address, but it is litter: remove it with `vesk "
            "network sg delete " +
            group.id + " --yes`"};
  }
}

}  // namespace veskcmd
