// The networking service's shared forms and state (sim/routes/network.hpp) and its
// ports, which every networking family reads or makes: servers', routers' and load
// balancers' interfaces, and the targets of floating IPs.
#include "sim/routes/network.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace vesksim {

namespace {

// The operator's project, which owns the external networks and which no tenant addresses.
const std::string kOperatorProject = "0c2f4e6a8b1d4f3a9e5c7b0d2f4a6c8e";

// NeutronList leaves these query names out of its filters. A paging or sorting name missing here
// would be compared with a body member of that name, and resources without one would drop out of
// the list.
const std::set<std::string, std::less<>> kListControls = {"limit", "marker", "fields", "sort_key", "sort_dir",
                                                          "page_reverse"};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether a member's value reads as the filter's text.
bool filterMatches(const Value* v, const std::string& text) {
  // An absent member matches no text, and neither does a null, array or object. Strings compare
  // exactly, while for booleans the filter text is lowercased first, so "True" matches true.
  if (!v) return false;
  if (v->isString()) return v->asString() == text;
  if (v->isBool()) return ToLower(text) == (v->asBool() ? "true" : "false");
  if (v->isNumber()) return veskjson::FormatDefault(*v) == text;
  return false;
}

// Appends three random bytes to a fixed three-byte prefix, each as two hex digits: byte 0x0a
// becomes ":0a".
std::string macAddress() {
  static const char digits[] = "0123456789abcdef";
  const std::string raw = RandomBytes(3);
  std::string mac = "fa:16:3e";
  for (char ch : raw) {
    // Plain char may be signed; without the cast a byte such as 0xf0 could turn negative and index
    // outside digits.
    const auto b = static_cast<unsigned char>(ch);
    mac += ':';
    mac += digits[b >> 4];
    mac += digits[b & 15];
  }
  return mac;
}

// Addresses of the subnet already taken by ports, floating IPs and its gateway.
std::set<std::string> usedAddresses(Call& c, const Resource& subnet) {
  std::set<std::string> used;
  // A subnet without a gateway adds an empty string here, which matches no generated address.
  used.insert(TextOr(subnet.body, "gateway_ip", ""));
  // The empty project takes in other tenants' ports too, as in InScope, which filters by project
  // only afterwards. Tenants can share an external network, so their addresses must not collide.
  for (Resource* p : c.world.collection("ports").list("", c.now)) {
    const Value* ips = p->body.find("fixed_ips");
    if (!ips || !ips->isArray()) continue;
    for (const Value& ip : ips->asArray()) {
      if (ip.getString("subnet_id") == subnet.id) used.insert(ip.getString("ip_address"));
    }
  }
  // Servers and floating IPs record a network rather than a subnet, so their addresses count for
  // each subnet of that network. An address from a sibling subnet in the set does no harm, since
  // it lies outside this one's range unless the two overlap.
  const std::string network = TextOr(subnet.body, "network_id", "");
  // A server holds its addresses from its create on; its ports come while it builds.
  for (Resource* s : c.world.collection("servers").list("", c.now)) {
    const Value* addresses = s->body.find("addresses");
    const Value* onNetwork = addresses && addresses->isObject() ? addresses->get(network) : nullptr;
    if (!onNetwork || !onNetwork->isArray()) continue;
    for (const Value& a : onNetwork->asArray()) used.insert(a.getString("addr"));
  }
  for (Resource* f : c.world.collection("floatingips").list("", c.now)) {
    if (TextOr(f->body, "floating_network_id", "") == network) used.insert(TextOr(f->body, "floating_ip_address", ""));
  }
  return used;
}

}  // namespace

// Gives the lowest unused IPv4 address, or nothing for a bad CIDR, an IPv6 subnet, a block under
// four addresses or a full one. The address is not reserved: a caller that needs several must
// store each one before asking again, or pass those already picked in alsoTaken.
std::optional<std::string> FreeAddress(Call& c, const Resource& subnet, const std::vector<std::string>& alsoTaken) {
  auto net = ParseCidr(TextOr(subnet.body, "cidr", ""));
  if (!net || net->version != 4 || Size(*net) < 4) return std::nullopt;
  std::set<std::string> used = usedAddresses(c, subnet);
  used.insert(alsoTaken.begin(), alsoTaken.end());
  for (std::uint32_t n = 2; n + 1 < Size(*net); ++n) {
    std::string a = NthAddress(*net, n);
    if (!used.count(a)) return a;
  }
  return std::nullopt;
}

namespace {

// The body has no id yet; insertPort adds it. The MAC address is drawn anew on each call.
Object portBody(const std::string& name, const std::string& networkID, Array fixedIPs, const std::string& deviceID,
                const std::string& deviceOwner, const std::string& status, Array groups, const std::string& project) {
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
                               {"binding:vnic_type", "normal"}});
}

// Stores the port under the caller's project, with one id both as its key and in its body, so
// lookups and answers agree. Addresses and groups are taken as given, so callers must check them
// first.
Resource& insertPort(Call& c, const std::string& networkID, Array fixedIPs, const PortSpec& spec, Array groups) {
  const std::string id = NewUUID();
  Object body = portBody(spec.name, networkID, std::move(fixedIPs), spec.deviceID, spec.deviceOwner, spec.status,
                         std::move(groups), c.caller.projectID);
  body.set("id", id);
  return c.world.collection("ports").insert(Resource{id, c.caller.projectID, std::move(body), {}});
}

// Builds a port without device, address or groups, in state DOWN. The name falls back to a
// numbered one when req has none, and the project is empty without a call.
Object makePort(const Call* c, const std::string&, const Object& req, std::size_t seq) {
  return portBody(TextOr(req, "name", Numbered("sim-port-", seq)), TextOr(req, "network_id", ""), Array{}, "", "",
                  "DOWN", Array{}, c ? c->caller.projectID : "");
}

// ---- routes ----

void listPorts(Call& c) {
  // Server ports are not stored when a server is made but derived on demand, so the sync must come
  // before the read, or new servers' ports would be absent and deleted servers' ports still
  // listed.
  SyncServerPorts(c);
  NeutronList(c, *c.router.kind("ports"), InScope(c, "ports", false));
}

void getPort(Call& c) {
  SyncServerPorts(c);
  if (Resource* p = FindPort(c, c.param("id"))) c.json(200, Object{{"port", p->body}});
}

// Checks run before the insert, so a refused request leaves no port behind. The Find helpers,
// NeutronBody and SecurityGroupList have already answered when they give nothing, hence the bare
// returns.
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
  // An absent member leaves spec.securityGroups unset, which later means the default group. An
  // explicit empty list sets it to empty, which means no groups at all.
  if (const Value* groups = req->find("security_groups")) {
    auto list = SecurityGroupList(c, *groups);
    if (!list) return;
    spec.securityGroups.emplace();
    for (const Value& g : *list) spec.securityGroups->push_back(g.asString());
  }
  Resource* subnet = nullptr;
  // Only the first entry is used. An absent, empty or non-array value falls through to the
  // network's first IPv4 subnet.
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
    // An empty address is left for CreatePort to choose. A given one must be checked here, because
    // CreatePort uses it as it stands.
    if (!spec.address.empty()) {
      auto net = ParseCidr(TextOr(subnet->body, "cidr", ""));
      if (!net || !Contains(*net, spec.address)) {
        return NeutronError(c, 400, "InvalidIpForSubnet",
                            "IP address " + spec.address + " is not a valid IP for the specified subnet.");
      }
      // The set also holds the subnet's gateway and addresses of servers whose ports do not exist
      // yet, so asking for one of those is a conflict too.
      if (usedAddresses(c, *subnet).count(spec.address)) {
        return NeutronError(c, 409, "IpAddressAlreadyAllocated",
                            "IP address " + spec.address + " already allocated in subnet " + subnet->id);
      }
    }
  } else {
    // May be null when the network has no IPv4 subnet; the port is then made without any fixed
    // address.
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
  // Null means CreatePort found no free address and has already answered 409.
  if (port) c.json(201, Object{{"port", port->body}});
}

void updatePort(Call& c) {
  SyncServerPorts(c);
  Resource* port = FindPort(c, c.param("id"));
  if (!port) return;
  auto req = NeutronBody(c, "port", {"name", "security_groups", "admin_state_up", "description", "device_id",
                                     "device_owner", "port_security_enabled"});
  if (!req) return;
  // The request's list is replaced by the checked one, free of duplicates, before the loop below
  // copies members into the port.
  if (const Value* groups = req->find("security_groups")) {
    auto list = SecurityGroupList(c, *groups);
    if (!list) return;
    req->set("security_groups", std::move(*list));
  }
  // Copies whatever remains in req, so the allowed names given to NeutronBody are what keeps id,
  // project_id and fixed_ips from being overwritten.
  for (const auto& [k, v] : *req) port->body.set(k, v);
  Touch(*port);
  c.json(200, Object{{"port", port->body}});
}

void deletePort(Call& c) {
  SyncServerPorts(c);
  Resource* port = FindPort(c, c.param("id"));
  if (!port) return;
  const std::string owner = TextOr(port->body, "device_owner", "");
  // A router's interface port is refused here, so that the router does not lose its interface
  // behind its back.
  if (owner == "network:router_interface") {
    return NeutronError(c, 409, "ServicePortInUse",
                        "Port " + port->id + " cannot be deleted directly via the port API: has device owner " + owner +
                            ".");
  }
  // Must come before the erase, or floating IPs would go on naming a port that no longer exists.
  ReleaseFloatingIPsOf(c, port->id);
  c.world.collection("ports").erase(port->id);
  c.res.empty(204);
}

}  // namespace

// Subnets without an ip_version count as IPv4. The subnet's project is not checked, so the network
// passed in should already be one the caller may see.
Resource* FirstSubnet(Call& c, const Resource& network) {
  for (Resource* s : c.world.collection("subnets").list("", c.now)) {
    if (TextOr(s->body, "network_id", "") == network.id && NumberOr(s->body, "ip_version", 4) == 4) return s;
  }
  return nullptr;
}

// ---- shared forms ----

bool RequireAttributes(Call& c, const Object& req, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (req.find(name)) continue;
    NeutronError(c, 400, "HTTPBadRequest",
                 std::string("Failed to parse request. Required attribute '") + name + "' not specified");
    return false;
  }
  return true;
}

// Keeps a description the caller put in, but sets the other members regardless. Both timestamps
// come from one clock reading, so they start equal; Touch later moves updated_at and raises the
// revision from 1.
Object Owned(const std::string& project, Object members) {
  const std::string now = NowRFC3339();
  if (!members.find("description")) members.set("description", "");
  members.set("project_id", project);
  members.set("tenant_id", project);
  members.set("tags", Array{});
  members.set("created_at", now);
  members.set("updated_at", now);
  members.set("revision_number", 1);
  return members;
}

// A handler left empty gets no route, so a family can offer just some of the operations.
void NeutronRoutes(Router& r, const std::string& path, const NeutronHandlers& h) {
  if (h.list) r.openstack("GET", path, h.list);
  if (h.create) r.openstack("POST", path, h.create);
  if (h.get) r.openstack("GET", path + "/{id}", h.get);
  if (h.update) r.openstack("PUT", path + "/{id}", h.update);
  if (h.remove) r.openstack("DELETE", path + "/{id}", h.remove);
}

void NeutronError(Call& c, int status, const std::string& type, const std::string& message) {
  c.json(status, Object{{"NeutronError", Object{{"type", type}, {"message", message}, {"detail", ""}}},
                        {"detail", message}});
}

void BadRequest(Call& c, const std::string& resource, const std::string& why) {
  NeutronError(c, 400, "BadRequest", "Bad " + resource + " request: " + why);
}

// Unwraps a body such as {"port": {...}} and gives the inner object. When it gives nothing the
// request is finished and the caller must just return.
std::optional<Object> NeutronBody(Call& c, const std::string& key, const std::vector<std::string>& allowed) {
  auto body = c.bodyObject();
  if (!body) return std::nullopt;
  const Value* inner = body->find(key);
  if (!inner || !inner->isObject()) {
    NeutronError(c, 400, "HTTPBadRequest", "Unable to find '" + key + "' in request body");
    return std::nullopt;
  }
  // Gathers all unknown names before answering: foo and then bar give "Unrecognized attribute(s)
  // 'foo', 'bar'".
  std::string unknown;
  for (const auto& [k, v] : inner->asObject()) {
    if (std::find(allowed.begin(), allowed.end(), k) != allowed.end()) continue;
    unknown += (unknown.empty() ? "'" : ", '") + k + "'";
  }
  if (!unknown.empty()) {
    NeutronError(c, 400, "HTTPBadRequest", "Unrecognized attribute(s) " + unknown);
    return std::nullopt;
  }
  return inner->asObject();
}

void NeutronList(Call& c, const ResourceKind& k, const std::vector<Resource*>& all) {
  // Values of a repeated name are alternatives, while different names must all match. The query
  // status=ACTIVE&status=DOWN&name=a keeps resources named a in either status.
  std::map<std::string, std::vector<std::string>> filters;
  for (const auto& [name, value] : c.req.queryPairs()) {
    if (!kListControls.count(name)) filters[name].push_back(value);
  }
  std::vector<Resource*> kept;
  for (Resource* r : all) {
    bool ok = true;
    for (const auto& [name, values] : filters) {
      const Value* v = r->body.find(name);
      ok = std::any_of(values.begin(), values.end(), [&](const std::string& t) { return filterMatches(v, t); });
      if (!ok) break;
    }
    if (ok) kept.push_back(r);
  }
  const PageRules rules{.badLimit = "Bad limit request: Limit must be an integer 0 or greater and not '{limit}'.",
                        .badMarker = "Marker {marker} could not be found."};
  bool more = false;
  // Paging runs on the filtered list, so the filters must be applied before this call.
  auto page = PageOf(c, kept, c.world.collection(k.collection), rules, &more);
  if (page) AnswerPage(c, k, *page, more, false);
}

// With shared set, resources with an empty project are included beside the caller's own. The
// external networks are ensured first, so that the listing below can already find them.
std::vector<Resource*> InScope(Call& c, const std::string& collection, bool shared) {
  if (shared) EnsureExternalNetworks(c);
  std::vector<Resource*> out;
  for (Resource* r : c.world.collection(collection).list("", c.now)) {
    if (r->project == c.caller.projectID || (shared && r->project.empty())) out.push_back(r);
  }
  return out;
}

// Gives null both for an unknown id and for one outside the scope, and sends no answer itself;
// FindNetwork, FindSubnet and FindPort add the 404.
Resource* FindInScope(Call& c, const std::string& collection, const std::string& id, bool shared) {
  if (shared) EnsureExternalNetworks(c);
  Resource* r = c.world.collection(collection).get(id, c.now);
  if (!r) return nullptr;
  return r->project == c.caller.projectID || (shared && r->project.empty()) ? r : nullptr;
}

// Looks at shared networks too, so a tenant can use an external network it does not own. FindPort,
// in contrast, finds only the caller's own ports.
Resource* FindNetwork(Call& c, const std::string& id) {
  Resource* r = FindInScope(c, "networks", id, true);
  if (!r) NeutronError(c, 404, "NetworkNotFound", "Network " + id + " could not be found.");
  return r;
}

Resource* FindSubnet(Call& c, const std::string& id) {
  Resource* r = FindInScope(c, "subnets", id, true);
  if (!r) NeutronError(c, 404, "SubnetNotFound", "Subnet " + id + " could not be found.");
  return r;
}

Resource* FindPort(Call& c, const std::string& id) {
  Resource* r = FindInScope(c, "ports", id, false);
  if (!r) NeutronError(c, 404, "PortNotFound", "Port " + id + " could not be found.");
  return r;
}

// To be called after each change to a stored body. A missing revision counts as 0 and so becomes
// 1.
void Touch(Resource& r) {
  r.body.set("updated_at", NowRFC3339());
  r.body.set("revision_number", NumberOr(r.body, "revision_number", 0) + 1);
}

// All or nothing: the first bad entry is answered and ends the call. Duplicates are dropped and
// the first order kept, so a, b, a becomes a, b.
std::optional<Array> SecurityGroupList(Call& c, const Value& v) {
  if (!v.isArray()) {
    NeutronError(c, 400, "InvalidInput",
                 "Invalid input for security_groups. Reason: '" + veskjson::FormatDefault(v) + "' is not a list.");
    return std::nullopt;
  }
  Array out;
  for (const Value& g : v.asArray()) {
    const std::string id = g.isString() ? g.asString() : veskjson::FormatDefault(g);
    // An entry that is not a string is never looked up; its formatted value just goes into the
    // error text.
    if (!g.isString() || !FindInScope(c, "security_groups", id, false)) {
      NeutronError(c, 404, "SecurityGroupNotFound", "Security group " + id + " does not exist");
      return std::nullopt;
    }
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  return out;
}

// ---- addresses ----

std::optional<Cidr> ParseCidr(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string addr = text.substr(0, slash);
  const std::string bits = text.substr(slash + 1);
  Cidr out;
  if (inet_pton(AF_INET, addr.c_str(), out.bytes.data()) == 1) {
    out.version = 4;
  } else if (inet_pton(AF_INET6, addr.c_str(), out.bytes.data()) == 1) {
    out.version = 6;
  } else {
    return std::nullopt;
  }
  const int maxBits = out.version == 4 ? 32 : 128;
  // The whole text after the slash must be a number within range: "/", "/24x", "/-1" and an IPv4
  // "/33" are all refused.
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), out.prefix);
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || out.prefix < 0 || out.prefix > maxBits) {
    return std::nullopt;
  }
  return out;
}

// Version 0 accepts either family, 4 or 6 only that one, and other numbers give false.
bool IsAddress(const std::string& text, int version) {
  unsigned char buf[16];
  if ((version == 0 || version == 4) && inet_pton(AF_INET, text.c_str(), buf) == 1) return true;
  return (version == 0 || version == 6) && inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

namespace {

// Whether the first `bits` bits of a and b agree.
bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int bits) {
  // Bits count from the most significant one of byte 0: bit 10 is in byte 1 at shift 5. With zero
  // bits the loop does not run, so a /0 agrees with everything.
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, shift = 7 - i % 8;
    if (((a[static_cast<std::size_t>(byte)] >> shift) & 1) != ((b[static_cast<std::size_t>(byte)] >> shift) & 1)) {
      return false;
    }
  }
  return true;
}

std::uint32_t v4(const Cidr& net) {
  return std::uint32_t(net.bytes[0]) << 24 | std::uint32_t(net.bytes[1]) << 16 | std::uint32_t(net.bytes[2]) << 8 |
         net.bytes[3];
}

}  // namespace

bool Overlap(const Cidr& a, const Cidr& b) {
  return a.version == b.version && samePrefix(a.bytes, b.bytes, std::min(a.prefix, b.prefix));
}

bool Contains(const Cidr& net, const std::string& address) {
  auto host = ParseCidr(address + (net.version == 4 ? "/32" : "/128"));
  return host && host->version == net.version && samePrefix(net.bytes, host->bytes, net.prefix);
}

std::string NthAddress(const Cidr& net, std::uint32_t n) {
  // A /0 needs its own case, because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = net.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - net.prefix);
  const std::uint32_t a = (v4(net) & mask) + n;
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

// A /29 gives 8 and a /24 gives 256. Prefixes shorter than 8 are capped at the size of a /8, which
// also avoids a shift by 32 for /0. IPv6 gives 0, which FreeAddress treats as having nothing to
// offer.
std::uint32_t Size(const Cidr& net) {
  if (net.version != 4) return 0;
  return net.prefix <= 8 ? (1u << 24) : (1u << (32 - net.prefix));
}

// ---- shared state ----

Resource* CreatePort(Call& c, const Resource& subnet, const PortSpec& spec) {
  std::string address = spec.address;
  // Only an empty address is filled in here. If none is free, the 409 has been sent and the null
  // result tells the caller to stop.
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
  for (Resource* f : c.world.collection("floatingips").list("", c.now)) {
    if (TextOr(f->body, "port_id", "") != portID) continue;
    // Drops any change still waiting to settle, so that it cannot turn the address ACTIVE after it
    // has been unbound.
    f->pending.clear();
    f->body.set("port_id", Value());
    f->body.set("fixed_ip_address", Value());
    f->body.set("router_id", Value());
    f->body.set("status", "DOWN");
    Touch(*f);
  }
}

// Ids are collected before anything is erased, so the list is not walked while it changes. An
// empty deviceID would match ports that belong to no device, so callers must pass a real id.
void DeletePortsOf(Call& c, const std::string& deviceID) {
  std::vector<std::string> gone;
  for (Resource* p : c.world.collection("ports").list("", c.now)) {
    if (TextOr(p->body, "device_id", "") == deviceID) gone.push_back(p->id);
  }
  for (const std::string& id : gone) {
    ReleaseFloatingIPsOf(c, id);
    c.world.collection("ports").erase(id);
  }
}

// Brings the caller's ports in line with its servers in two passes: ports of servers that are gone
// are removed, then missing ports are added. Repeating it without a change to the servers adds
// nothing, so handlers can call it before each read.
void SyncServerPorts(Call& c) {
  Collection& servers = c.world.collection("servers");
  Collection& ports = c.world.collection("ports");
  std::vector<std::string> orphans;
  for (Resource* p : ports.list(c.caller.projectID, c.now)) {
    // Only ports whose owner starts with "compute:" follow a server's life; router interfaces and
    // free-standing ports are left alone.
    if (startsWith(TextOr(p->body, "device_owner", ""), "compute:") &&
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
      Resource* network = FindInScope(c, "networks", networkID, true);
      if (!network) continue;
      bool bound = false;
      // One port per server and network is enough, whether made here or through the API. The ports
      // are listed afresh for each network, so those inserted a moment ago count as well.
      for (Resource* p : ports.list(c.caller.projectID, c.now)) {
        bound = bound || (TextOr(p->body, "device_id", "") == s->id && TextOr(p->body, "network_id", "") == networkID);
      }
      if (bound) continue;
      std::string address;
      // Takes the address the server already holds rather than a free one, so that the port and
      // the server's own record agree.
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

void RegisterNetwork(Router& r) {
  // listPorts dereferences this kind unchecked, so it has to be registered along with the routes.
  r.addKind({.singular = "port", .plural = "ports", .stateField = "", .make = makePort});
  NeutronRoutes(r, "network/v2.0/ports",
                {.list = listPorts, .create = createPort, .get = getPort, .update = updatePort, .remove = deletePort});
}

}  // namespace vesksim
