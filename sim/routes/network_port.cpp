// The networking service's ports, which every networking family reads or makes:
// servers', routers' and load balancers' interfaces, and the targets of floating IPs.
// A server's ports follow the server here, on the networking side's reads.
#include <algorithm>
#include <set>

#include "sim/network_kit.hpp"

namespace vesksim {

namespace {

// Three random bytes give six hex digits, appended in pairs to the fixed prefix: "0a1b2c" becomes
// fa:16:3e:0a:1b:2c.
std::string macAddress() {
  const std::string hex = Hex(RandomBytes(3));
  std::string mac = "fa:16:3e";
  for (std::size_t i = 0; i < hex.size(); i += 2) mac += ":" + hex.substr(i, 2);
  return mac;
}

// The subnets a port has addresses on.
void portSubnets(const Object& body, std::vector<std::string>& keys) {
  // Key function for the index used in usedAddresses. A port without fixed_ips yields no key and
  // so is never found by subnet.
  const Value* ips = body.find("fixed_ips");
  if (!ips || !ips->isArray()) return;
  for (const Value& ip : ips->asArray()) keys.push_back(ip.getString("subnet_id"));
}

// The networks a server has addresses on.
void addressNetworks(const Object& body, std::vector<std::string>& keys) {
  // The addresses object is keyed by network id, which is what usedAddresses and SyncServerPorts
  // compare it with.
  const Value* addresses = body.find("addresses");
  if (!addresses || !addresses->isObject()) return;
  for (const auto& [network, list] : addresses->asObject()) keys.emplace_back(network);
}

// Addresses of the subnet already taken by ports, floating IPs and its gateway.
std::set<std::string> usedAddresses(Call& c, const Resource& subnet) {
  // Servers and floating IPs are matched by network, not by subnet, so the set may also hold
  // addresses from the network's other subnets. Missing values go in as "", which matches no real
  // address.
  std::set<std::string> used;
  used.insert(TextOr(subnet.body, "gateway_ip", ""));
  // Found through indexes: a create must not walk every port and server of the platform.
  for (Resource* p : c.world.collection(coll::kPorts).with("fixed_ips subnets", portSubnets, subnet.id, c.now)) {
    const Value* ips = p->body.find("fixed_ips");
    if (!ips || !ips->isArray()) continue;
    for (const Value& ip : ips->asArray()) {
      if (ip.getString("subnet_id") == subnet.id) used.insert(ip.getString("ip_address"));
    }
  }
  const std::string network = TextOr(subnet.body, "network_id", "");
  // A server holds its addresses from its create on; its ports come while it builds.
  for (Resource* s : c.world.collection(coll::kServers).with("addresses networks", addressNetworks, network, c.now)) {
    const Value* addresses = s->body.find("addresses");
    const Value* onNetwork = addresses && addresses->isObject() ? addresses->get(network) : nullptr;
    if (!onNetwork || !onNetwork->isArray()) continue;
    for (const Value& a : onNetwork->asArray()) used.insert(a.getString("addr"));
  }
  for (Resource* f : c.world.collection(coll::kFloatingIPs).list("", c.now)) {
    if (TextOr(f->body, "floating_network_id", "") == network) used.insert(TextOr(f->body, "floating_ip_address", ""));
  }
  return used;
}

}  // namespace

// Returns the lowest free IPv4 address without reserving it: until a port or another holder is
// stored, a second call gives the same answer. A caller picking several at once passes the earlier
// ones in alsoTaken.
std::optional<std::string> FreeAddress(Call& c, const Resource& subnet, const std::vector<std::string>& alsoTaken) {
  auto net = ParseCidr(TextOr(subnet.body, "cidr", ""));
  if (!net || net->version != 4 || Size(*net) < 4) return std::nullopt;
  std::set<std::string> used = usedAddresses(c, subnet);
  used.insert(alsoTaken.begin(), alsoTaken.end());
  // Offsets 0 and 1 and the last address are never handed out. A /24 thus offers .2 to .254, and a
  // /30, the smallest size accepted above, only .2.
  for (std::uint32_t n = 2; n + 1 < Size(*net); ++n) {
    std::string a = NthAddress(*net, n);
    if (!used.count(a)) return a;
  }
  return std::nullopt;
}

namespace {

Object portBody(const std::string& name, const std::string& networkID, Array fixedIPs, const std::string& deviceID,
                const std::string& deviceOwner, const std::string& status, Array groups, const std::string& project,
                Wall at) {
  return Owned(project, Object{{"name", name},
                               {"network_id", networkID},
                               {"fixed_ips", std::move(fixedIPs)},
                               {"mac_address", macAddress()},
                               {"device_id", deviceID},
                               {"device_owner", deviceOwner},
                               {"status", status},
                               {"admin_state_up", true},
                               {"security_groups", std::move(groups)},
                               {"port_security_enabled", true},
                               {"allowed_address_pairs", Array{}},
                               {"binding:vnic_type", "normal"}}, at);
}

// Stores the port without checking address or groups, so callers must have settled both. The id is
// written to the record and to the body, as lookups use the one and responses show the other.
Resource& insertPort(Call& c, const std::string& networkID, Array fixedIPs, const PortSpec& spec, Array groups) {
  const std::string id = NewUUID();
  Object body = portBody(spec.name, networkID, std::move(fixedIPs), spec.deviceID, spec.deviceOwner, spec.status,
                         std::move(groups), c.caller.projectID, c.wall);
  body.set("id", id);
  return c.world.collection(coll::kPorts).insert(Resource{id, c.caller.projectID, std::move(body), {}});
}

Object makePort(const Call* c, const std::string&, const Object& req, std::size_t seq, Wall at) {
  // The call may be null, in which case the port belongs to no project. Such a port starts DOWN,
  // with no addresses and no groups.
  return portBody(TextOr(req, "name", Numbered("sim-port-", seq)), TextOr(req, "network_id", ""), Array{}, "", "",
                  "DOWN", Array{}, c ? c->caller.projectID : "", at);
}

// ---- routes ----

void listPorts(Call& c) {
  // Must run before the ports are read; otherwise a server that has finished building would show
  // no port, and one that is gone would still show its own.
  SyncServerPorts(c);
  NeutronList(c, *c.router.kind(coll::kPorts), InScope(c, coll::kPorts, false));
}

void getPort(Call& c) {
  SyncServerPorts(c);
  if (Resource* p = FindPort(c, c.param("id"))) c.json(200, Object{{"port", p->body}});
}

// Settles the groups first, then the subnet and address, and stores the port last, so a refused
// request leaves nothing behind.
void createPort(Call& c) {
  auto req = NeutronBody(c, "port", {"network_id", "name", "fixed_ips", "security_groups", "device_id", "device_owner",
                                     "admin_state_up", "description", "port_security_enabled"});
  if (!req) return;
  if (!RequireAttributes(c, *req, {"network_id"})) return;
  const std::string networkID = TextOr(*req, "network_id", "");
  Resource* network = FindNetwork(c, networkID);
  if (!network) return;
  PortSpec spec{.name = TextOr(*req, "name", ""),
                .deviceID = TextOr(*req, "device_id", ""),
                .deviceOwner = TextOr(*req, "device_owner", "")};
  if (const Value* groups = req->find("security_groups")) {
    auto list = SecurityGroupList(c, *groups);
    if (!list) return;
    // An empty list differs from an absent one. Once the optional is set, even to no groups, the
    // port gets exactly those; left unset, it gets the project's default group.
    spec.securityGroups.emplace();
    for (const Value& g : *list) spec.securityGroups->push_back(g.asString());
  }
  Resource* subnet = nullptr;
  if (const Value* fixed = req->find("fixed_ips"); fixed && fixed->isArray() && !fixed->asArray().empty()) {
    const Value& first = fixed->asArray().front();
    subnet = FindSubnet(c, first.getString("subnet_id"));
    if (!subnet) return;
    if (TextOr(subnet->body, "network_id", "") != networkID) {
      return NeutronError(c, 400, "InvalidInput",
                          "Invalid input for operation: Failed to create port on network " + networkID +
                              ", because fixed_ips included invalid subnet " + subnet->id + ".");
    }
    spec.address = first.getString("ip_address");
    // Without an address the entry only chooses the subnet, and CreatePort picks the first free
    // one. A requested address has to be checked here for range and use, because CreatePort takes
    // it as it stands.
    if (!spec.address.empty()) {
      auto net = ParseCidr(TextOr(subnet->body, "cidr", ""));
      if (!net || !Contains(*net, spec.address)) {
        return NeutronError(c, 400, "InvalidIpForSubnet",
                            "IP address " + spec.address + " is not a valid IP for the specified subnet.");
      }
      if (usedAddresses(c, *subnet).count(spec.address)) {
        return NeutronError(c, 409, "IpAddressAlreadyAllocated",
                            "IP address " + spec.address + " already allocated in subnet " + subnet->id);
      }
    }
  } else {
    // May be null when the network has no subnet; the port is then stored without any address
    // below.
    subnet = FirstSubnet(c, *network);
  }
  Resource* port = nullptr;
  if (subnet) {
    port = CreatePort(c, *subnet, spec);
  } else {
    Array groups;
    if (spec.securityGroups) {
      for (const auto& g : *spec.securityGroups) groups.push_back(g);
    } else {
      groups.push_back(DefaultSecurityGroup(c));
    }
    port = &insertPort(c, networkID, Array{}, spec, std::move(groups));
  }
  // A null port means that CreatePort has already answered with 409, so nothing more may be
  // written.
  if (port) c.json(201, Object{{"port", port->body}});
}

void updatePort(Call& c) {
  SyncServerPorts(c);
  Resource* port = FindPort(c, c.param("id"));
  if (!port) return;
  auto req = NeutronBody(c, "port", {"name", "security_groups", "admin_state_up", "description", "device_id",
                                     "device_owner", "port_security_enabled"});
  if (!req) return;
  // The groups are checked, and replaced by the resolved list, before the loop below touches the
  // port, so a refused update changes nothing. Members absent from the request keep their values.
  if (const Value* groups = req->find("security_groups")) {
    auto list = SecurityGroupList(c, *groups);
    if (!list) return;
    req->set("security_groups", std::move(*list));
  }
  for (const auto& [k, v] : *req) port->body.set(k, v);
  Touch(*port, c.wall);
  c.json(200, Object{{"port", port->body}});
}

void deletePort(Call& c) {
  SyncServerPorts(c);
  Resource* port = FindPort(c, c.param("id"));
  if (!port) return;
  const std::string owner = TextOr(port->body, "device_owner", "");
  // A router's interface has to be removed through the router, which would otherwise be left
  // pointing at a missing port.
  if (owner == "network:router_interface") {
    return NeutronError(c, 409, "ServicePortInUse",
                        "Port " + port->id + " cannot be deleted directly via the port API: has device owner " + owner +
                            ".");
  }
  // Comes before the erase so that no floating IP keeps the id of a port that no longer exists.
  ReleaseFloatingIPsOf(c, port->id);
  c.world.collection(coll::kPorts).erase(port->id);
  c.res.empty(204);
}

}  // namespace

// ---- shared state ----

Resource* CreatePort(Call& c, const Resource& subnet, const PortSpec& spec) {
  // Returns null only when the subnet has no free address, and has then already answered 409, so
  // callers just stop. On success nothing is sent: the caller writes the response.
  std::string address = spec.address;
  if (address.empty()) {
    auto free = FreeAddress(c, subnet);
    if (!free) {
      NeutronError(c, 409, "IpAddressGenerationFailure",
                   "No more IP addresses available on network " + TextOr(subnet.body, "network_id", "") + ".");
      return nullptr;
    }
    address = *free;
  }
  Array groups;
  if (spec.securityGroups) {
    for (const auto& g : *spec.securityGroups) groups.push_back(g);
  } else {
    groups.push_back(DefaultSecurityGroup(c));
  }
  Array fixed{Object{{"subnet_id", subnet.id}, {"ip_address", address}}};
  return &insertPort(c, TextOr(subnet.body, "network_id", ""), std::move(fixed), spec, std::move(groups));
}

void ReleaseFloatingIPsOf(Call& c, const std::string& portID) {
  for (Resource* f : c.world.collection(coll::kFloatingIPs).list("", c.now)) {
    if (TextOr(f->body, "port_id", "") != portID) continue;
    // A queued change could otherwise still settle the floating IP after it has been unbound. The
    // address itself stays allocated; only its binding is set to null.
    f->pending.clear();
    f->body.set("port_id", Value());
    f->body.set("fixed_ip_address", Value());
    f->body.set("router_id", Value());
    f->body.set("status", "DOWN");
    Touch(*f, c.wall);
  }
}

void DeletePortsOf(Call& c, const std::string& deviceID) {
  // The ids are gathered first, since erasing ports while walking the index result would pull
  // entries from under the loop.
  std::vector<std::string> gone;
  for (Resource* p : c.world.collection(coll::kPorts).with("device_id", deviceID, c.now)) gone.push_back(p->id);
  for (const std::string& id : gone) {
    ReleaseFloatingIPsOf(c, id);
    c.world.collection(coll::kPorts).erase(id);
  }
}

// Brings the caller's ports in line with its servers in two passes: first ports whose server is
// gone are removed, then each built server gets one port per network it has addresses on.
// Repeating it changes nothing, as existing ports count as bound.
void SyncServerPorts(Call& c) {
  Collection& servers = c.world.collection(coll::kServers);
  Collection& ports = c.world.collection(coll::kPorts);
  std::vector<std::string> orphans;
  for (Resource* p : ports.list(c.caller.projectID, c.now)) {
    // Only ports with a compute owner are candidates, so those of routers and load balancers,
    // whose device id names no server, survive this pass.
    if (TextOr(p->body, "device_owner", "").starts_with("compute:") &&
        !servers.get(TextOr(p->body, "device_id", ""), c.now)) {
      orphans.push_back(p->id);
    }
  }
  for (const std::string& id : orphans) {
    ReleaseFloatingIPsOf(c, id);
    ports.erase(id);
  }
  for (Resource* s : servers.list(c.caller.projectID, c.now)) {
    // The compute service binds a server's ports while it builds; until then it has none.
    if (StateIn(*s, {"BUILD", "DELETED", ""})) continue;
    const Value* addresses = s->body.find("addresses");
    if (!addresses || !addresses->isObject()) continue;
    for (const auto& [networkID, list] : addresses->asObject()) {
      Resource* network = FindInScope(c, coll::kNetworks, networkID, true);
      if (!network) continue;
      bool bound = false;
      for (Resource* p : ports.list(c.caller.projectID, c.now)) {
        // Device and network must both match: a server on two networks needs two ports, and a port
        // on one says nothing about the other.
        bound = bound || (TextOr(p->body, "device_id", "") == s->id && TextOr(p->body, "network_id", "") == networkID);
      }
      if (bound) continue;
      std::string address;
      // The server already holds this address, so it is copied rather than picked. For the same
      // reason insertPort is called directly below: FreeAddress would count the address as used
      // and hand out another.
      if (list.isArray() && !list.asArray().empty()) address = list.asArray().front().getString("addr");
      Array fixed;
      if (Resource* subnet = FirstSubnet(c, *network)) {
        fixed.push_back(Object{{"subnet_id", subnet->id}, {"ip_address", address}});
      }
      const PortSpec spec{.deviceID = s->id, .deviceOwner = "compute:nova", .status = "ACTIVE"};
      insertPort(c, networkID, std::move(fixed), spec, Array{DefaultSecurityGroup(c)});
    }
  }
}

void RegisterNetworkPort(Router& r) {
  // Ports have no state field here because they are stored complete and don't pass through a
  // settle time as load balancers do.
  r.addKind({.singular = "port", .plural = "ports", .stateField = "", .make = makePort});
  NeutronRoutes(r, "network/v2.0/ports",
                {.list = listPorts, .create = createPort, .get = getPort, .update = updatePort, .remove = deletePort});
}

}  // namespace vesksim
