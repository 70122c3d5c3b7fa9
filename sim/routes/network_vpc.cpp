// Tenant networks and their subnets under the OpenStack proxy, beside the operator's
// external networks that every project sees.
#include <algorithm>

#include "sim/network_kit.hpp"

namespace vesksim {

namespace {

const std::string kOperatorProject = "0c2f4e6a8b1d4f3a9e5c7b0d2f4a6c8e";
// Replaces the wall time on the seeded external networks, so their created and updated stamps do
// not vary from run to run.
const std::string kSeedTime = "2025-01-14T09:30:00Z";
// Overlay networks carry the encapsulation header inside the physical MTU.
constexpr int kOverlayMTU = 1442;

// The defaults of a new network, already ACTIVE and with no subnets. createNetwork lays the
// request's attributes over them, and addSubnetTo fills the subnet list later.
Object networkBody(const std::string& name, const std::string& project, Wall at) {
  return Owned(project, Object{{"name", name},
                               {"status", "ACTIVE"},
                               {"admin_state_up", true},
                               {"shared", false},
                               {"router:external", false},
                               {"subnets", Array{}},
                               {"mtu", kOverlayMTU},
                               {"port_security_enabled", true},
                               {"availability_zones", Array{"nova"}}}, at);
}

// The call may be null, which leaves the project empty. A missing name becomes a numbered one,
// while createNetwork would store an empty name.
Object makeNetwork(const Call* c, const std::string&, const Object& req, std::size_t seq, Wall at) {
  return networkBody(TextOr(req, "name", Numbered("sim-network-", seq)), c ? c->caller.projectID : "", at);
}

// A subnet of the network with the first host as gateway and the rest to hand out.
Object subnetBody(const std::string& name, const std::string& networkID, const std::string& cidr, int version,
                  const std::string& project, Wall at) {
  Value gateway, pools = Array{};
  if (auto net = ParseCidr(cidr); net && net->version == 4 && Size(*net) >= 4) {
    gateway = NthAddress(*net, 1);
    pools = Array{Object{{"start", NthAddress(*net, 2)}, {"end", NthAddress(*net, Size(*net) - 2)}}};
  }
  return Owned(project, Object{{"name", name},
                               {"network_id", networkID},
                               {"cidr", cidr},
                               {"ip_version", version},
                               {"gateway_ip", std::move(gateway)},
                               {"allocation_pools", std::move(pools)},
                               {"enable_dhcp", true},
                               {"dns_nameservers", Array{}},
                               {"host_routes", Array{}},
                               {"subnetpool_id", Value()},
                               {"ipv6_ra_mode", Value()},
                               {"ipv6_address_mode", Value()},
                               {"service_types", Array{}}}, at);
}

// Falls back to a fixed range when no cidr is given, where createSubnet would refuse. It does not
// enter the subnet in its network's list either; createSubnet does that through addSubnetTo.
Object makeSubnet(const Call* c, const std::string&, const Object& req, std::size_t seq, Wall at) {
  return subnetBody(TextOr(req, "name", Numbered("sim-subnet-", seq)), TextOr(req, "network_id", ""),
                    TextOr(req, "cidr", "10.0.0.0/24"), 4, c ? c->caller.projectID : "", at);
}

// Keeps the network's own list in step with the subnets collection. A missing or malformed list is
// replaced by one holding just this id. deleteSubnet does the reverse.
void addSubnetTo(Resource& network, const std::string& subnetID) {
  Value* subnets = network.body.find("subnets");
  if (!subnets || !subnets->isArray()) {
    network.body.set("subnets", Array{subnetID});
    return;
  }
  subnets->asArray().push_back(subnetID);
}

// Whether a server still building holds an address on the network (within `within`
// when given). The compute service makes its ports at the start of the build, while
// this simulator binds them only once the server is up: until then the addresses
// stand for them.
bool buildingServerOn(Call& c, const std::string& networkID, const std::optional<Cidr>& within) {
  // Looks at servers in BUILD alone, since those past it are covered by the port scans that
  // deleteNetwork and deleteSubnet run as well.
  for (Resource* s : c.world.collection(coll::kServers).list("", c.now)) {
    if (!StateIn(*s, {"BUILD"})) continue;
    // The server's addresses are an object keyed by network id, each entry an array of objects
    // with an "addr". A server with nothing under this network is skipped.
    const Value* addresses = s->body.find("addresses");
    const Value* list = addresses && addresses->isObject() ? addresses->get(networkID) : nullptr;
    if (!list || !list->isArray()) continue;
    for (const Value& a : list->asArray()) {
      if (!within || Contains(*within, a.getString("addr"))) return true;
    }
  }
  return false;
}

// ---- networks ----

void listNetworks(Call& c) { NeutronList(c, *c.router.kind(coll::kNetworks), InScope(c, coll::kNetworks, true)); }

void getNetwork(Call& c) {
  if (Resource* n = FindNetwork(c, c.param("id"))) c.json(200, Object{{"network", n->body}});
}

void createNetwork(Call& c) {
  auto req = NeutronBody(c, "network", {"name", "admin_state_up", "shared", "router:external", "description", "mtu",
                                        "port_security_enabled"});
  if (!req) return;
  for (const char* reserved : {"router:external", "shared"}) {
    // Only the operator makes networks that reach beyond one project.
    const Value* v = req->find(reserved);
    // An explicit false asks for nothing special and is let through for everyone. Whatever else is
    // sent, be it true, null or the text "false", needs a platform admin.
    if (v && !(v->isBool() && !v->asBool()) && !c.caller.platformAdmin) {
      return NeutronError(c, 403, "PolicyNotAuthorized",
                          std::string("(rule:create_network and rule:create_network:") + reserved +
                              ") is disallowed by policy");
    }
  }
  const Value* name = req->find("name");
  // A missing name is allowed and is stored as an empty string; a null one is refused because it
  // is not a string.
  if (name && (!name->isString() || name->asString().size() > 255)) {
    return NeutronError(c, 400, "InvalidInput",
                        "Invalid input for name. Reason: '" + veskjson::FormatDefault(*name) +
                            "' is not a valid string of at most 255 characters.");
  }
  const ResourceKind& k = *c.router.kind(coll::kNetworks);
  Object body = networkBody(TextOr(*req, "name", ""), c.caller.projectID, c.wall);
  // Request values win over the defaults: an mtu of 1400 replaces 1442, and a description enters
  // the body only by this route.
  for (const auto& [key, v] : *req) body.set(key, v);
  Resource& made = CreateSettling(c.world, k, c.caller.projectID, std::move(body));
  c.json(201, Object{{"network", made.body}});
}

void deleteNetwork(Call& c) {
  Resource* network = FindNetwork(c, c.param("id"));
  if (!network) return;
  // Being able to find a network does not mean owning it, as the operator's external ones show, so
  // a foreign project gets 403 instead of 404.
  if (network->project != c.caller.projectID) {
    return NeutronError(c, 403, "PolicyNotAuthorized", "(rule:delete_network) is disallowed by policy");
  }
  // The sync comes before the port scan, and buildingServerOn covers servers whose ports are not
  // bound yet. Both are needed to tell whether the network is in use.
  SyncServerPorts(c);
  bool inUse = buildingServerOn(c, network->id, std::nullopt);
  for (Resource* p : c.world.collection(coll::kPorts).list("", c.now)) {
    inUse = inUse || TextOr(p->body, "network_id", "") == network->id;
  }
  if (inUse) {
    return NeutronError(c, 409, "NetworkInUse",
                        "Unable to complete operation on network " + network->id +
                            ". There are one or more ports still in use on the network.");
  }
  // No port is left on the network by now, so its subnets can go with it. Their ids are gathered
  // before erasing starts, and the network is erased last because its id is read until then.
  std::vector<std::string> subnets;
  for (Resource* s : c.world.collection(coll::kSubnets).list("", c.now)) {
    if (TextOr(s->body, "network_id", "") == network->id) subnets.push_back(s->id);
  }
  for (const std::string& id : subnets) c.world.collection(coll::kSubnets).erase(id);
  c.world.collection(coll::kNetworks).erase(network->id);
  c.res.empty(204);
}

// ---- subnets ----

void listSubnets(Call& c) { NeutronList(c, *c.router.kind(coll::kSubnets), InScope(c, coll::kSubnets, true)); }

void getSubnet(Call& c) {
  if (Resource* s = FindSubnet(c, c.param("id"))) c.json(200, Object{{"subnet", s->body}});
}

void createSubnet(Call& c) {
  auto req = NeutronBody(c, "subnet", {"name", "network_id", "cidr", "ip_version", "gateway_ip", "enable_dhcp",
                                       "description", "dns_nameservers"});
  if (!req) return;
  if (!RequireAttributes(c, *req, {"network_id", "cidr"})) return;
  const Value* version = req->find("ip_version");
  // RequireAttributes does not ask for ip_version, so its absence is caught here and shown as
  // "None". Past this point version is a number, 4 or 6, which makes the cast below exact.
  if (!version || !version->isNumber() || (version->asNumber() != 4 && version->asNumber() != 6)) {
    const std::string shown = version ? veskjson::FormatDefault(*version) : "None";
    return NeutronError(c, 400, "InvalidInput", "Invalid input for ip_version. Reason: " + shown + " is not in [4, 6].");
  }
  const std::string cidrText = TextOr(*req, "cidr", "");
  auto cidr = ParseCidr(cidrText);
  if (!cidr) {
    return NeutronError(c, 400, "InvalidInput",
                        "Invalid input for cidr. Reason: '" + cidrText + "' is not a valid IP subnet.");
  }
  if (cidr->version != static_cast<int>(version->asNumber())) {
    return NeutronError(c, 400, "InvalidInput",
                        "Invalid input for operation: IP version " + veskjson::FormatDefault(*version) +
                            " does not match the family of cidr " + cidrText + ".");
  }
  if (cidr->version == 4 && NthAddress(*cidr, 0) + "/" + std::to_string(cidr->prefix) != cidrText) {
    return NeutronError(c, 400, "InvalidInput",
                        "Invalid input for cidr. Reason: '" + cidrText + "' isn't a recognized IP subnet cidr, '" +
                            NthAddress(*cidr, 0) + "/" + std::to_string(cidr->prefix) + "' is recommended.");
  }
  Resource* network = FindNetwork(c, TextOr(*req, "network_id", ""));
  if (!network) return;
  // A project may see a network, such as an external one, without being allowed to put subnets on
  // it.
  if (network->project != c.caller.projectID) {
    return NeutronError(c, 403, "PolicyNotAuthorized",
                        "(rule:create_subnet and rule:create_subnet:network_id) is disallowed by policy");
  }
  for (Resource* other : c.world.collection(coll::kSubnets).list("", c.now)) {
    if (TextOr(other->body, "network_id", "") != network->id) continue;
    auto theirs = ParseCidr(TextOr(other->body, "cidr", ""));
    if (theirs && Overlap(*cidr, *theirs)) {
      return NeutronError(c, 400, "InvalidInput",
                          "Invalid input for operation: Requested subnet with cidr: " + cidrText +
                              " for network: " + network->id + " overlaps with another subnet.");
    }
  }
  Object body = subnetBody(TextOr(*req, "name", ""), network->id, cidrText, cidr->version, c.caller.projectID, c.wall);
  // Laid over the computed defaults, so a gateway_ip or enable_dhcp from the request replaces what
  // subnetBody chose.
  for (const auto& [key, v] : *req) body.set(key, v);
  const ResourceKind& k = *c.router.kind(coll::kSubnets);
  Resource& made = CreateSettling(c.world, k, c.caller.projectID, std::move(body));
  // Needs the id of the stored subnet, so it follows the creation. The network shows its subnets
  // in its own body, hence the Touch on it too.
  addSubnetTo(*network, made.id);
  Touch(*network, c.wall);
  c.json(201, Object{{"subnet", made.body}});
}

void deleteSubnet(Call& c) {
  Resource* subnet = FindSubnet(c, c.param("id"));
  if (!subnet) return;
  // Subnets of the operator's networks can be found by other projects, so ownership is checked
  // separately from the lookup.
  if (subnet->project != c.caller.projectID) {
    return NeutronError(c, 403, "PolicyNotAuthorized", "(rule:delete_subnet) is disallowed by policy");
  }
  SyncServerPorts(c);
  // Passing the subnet's range keeps a server that is building on a sibling subnet of the same
  // network from blocking this deletion.
  bool inUse = buildingServerOn(c, TextOr(subnet->body, "network_id", ""), ParseCidr(TextOr(subnet->body, "cidr", "")));
  for (Resource* p : c.world.collection(coll::kPorts).list("", c.now)) {
    // Bound ports are matched by the subnet_id in their fixed_ips, not by address. A port may hold
    // several, and one on this subnet is enough.
    const Value* ips = p->body.find("fixed_ips");
    if (!ips || !ips->isArray()) continue;
    for (const Value& ip : ips->asArray()) inUse = inUse || ip.getString("subnet_id") == subnet->id;
  }
  if (inUse) {
    return NeutronError(c, 409, "SubnetInUse",
                        "Unable to complete operation on subnet " + subnet->id +
                            ": One or more ports have an IP allocation from this subnet.");
  }
  // The id is taken out of the network's list before the subnet is erased, because subnet->id is
  // still needed for the comparison. If the network is gone there is no list to mend.
  if (Resource* network = c.world.collection(coll::kNetworks).get(TextOr(subnet->body, "network_id", ""), c.now)) {
    if (Value* list = network->body.find("subnets"); list && list->isArray()) {
      auto& a = list->asArray();
      a.erase(std::remove(a.begin(), a.end(), Value(subnet->id)), a.end());
    }
  }
  c.world.collection(coll::kSubnets).erase(subnet->id);
  c.res.empty(204);
}

}  // namespace

void EnsureExternalNetworks(Call& c) {
  // Laid once per reset, so that a test may take one away again.
  Collection& laid = c.world.collection(coll::kExternalNetworksLaid);
  // The marker is what gets tested, not the networks themselves; otherwise a deleted external
  // network would come back on the next call.
  if (laid.get("laid", c.now)) return;
  laid.insert(Resource{"laid", "", Object{}, {}});
  // One row per external network. The ids are fixed, so they are the same after each reset.
  struct External {
    const char* id;
    const char* name;
    const char* subnetID;
    const char* cidr;
  };
  const External kExternal[] = {
      {kProviderNetworkID, "provider-network", "6c0e2a4b-3f5d-4c7e-8a9b-0d1f3e5a7c9b", "203.0.113.0/24"},
      {kPublicNetworkID, "public-network", "9e3a5c7d-1b4f-4e6a-8d0c-2f4b6d8a0c1e", "100.64.0.0/16"},
  };
  for (const External& e : kExternal) {
    Object net = networkBody(e.name, kOperatorProject, c.wall);
    net.set("id", e.id);
    net.set("router:external", true);
    // Links the network to its subnet directly, without addSubnetTo, so this id must be the one
    // the subnet is inserted under below.
    net.set("subnets", Array{e.subnetID});
    net.set("created_at", kSeedTime);
    net.set("updated_at", kSeedTime);
    // Inserted directly and not through CreateSettling, so the id is written both into the body
    // and onto the Resource.
    c.world.collection(coll::kNetworks).insert(Resource{e.id, "", std::move(net), {}});
    // subnetBody works out the gateway and pool from the range. The /16 has 65536 addresses, so
    // its pool runs from host 2 to host 65534.
    Object sub = subnetBody(std::string(e.name) + "-subnet", e.id, e.cidr, 4, kOperatorProject, c.wall);
    sub.set("id", e.subnetID);
    // Overrides the default in subnetBody, which turns DHCP on.
    sub.set("enable_dhcp", false);
    c.world.collection(coll::kSubnets).insert(Resource{e.subnetID, "", std::move(sub), {}});
  }
}

void RegisterNetworkVpc(Router& r) {
  // Both states are ACTIVE, matching the status networkBody writes, so a network has no separate
  // building status.
  r.addKind({.singular = "network", .plural = "networks", .buildState = "ACTIVE", .readyState = "ACTIVE",
             .make = makeNetwork});
  r.addKind({.singular = "subnet", .plural = "subnets", .stateField = "", .make = makeSubnet});
  // The handlers dereference what c.router.kind finds, so the routes depend on the two kinds
  // registered above.
  NeutronRoutes(r, "network/v2.0/networks",
                {.list = listNetworks, .create = createNetwork, .get = getNetwork, .remove = deleteNetwork});
  NeutronRoutes(r, "network/v2.0/subnets",
                {.list = listSubnets, .create = createSubnet, .get = getSubnet, .remove = deleteSubnet});
}

}  // namespace vesksim
