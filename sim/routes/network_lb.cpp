// The load-balancing service (OVN provider) under the OpenStack proxy, at both version
// spellings of its path: load balancers with their VIP ports, listeners, pools, health
// monitors and members. Every write leaves its load balancer PENDING_UPDATE until the
// settle time has passed, and a write on a load balancer that is not ACTIVE is refused
// with 409, as the real service does while it is still programming the last change.
#include <algorithm>
#include <cstdint>

#include "sim/network_kit.hpp"

namespace vesksim {

namespace {

// Both spellings are registered in one loop with the same handlers. The handlers never look at the
// prefix, so a load balancer created under one spelling can be given listeners or be deleted under
// the other.
const char* const kPrefixes[] = {"load-balancer/v2/lbaas", "load-balancer/v2.0/lbaas"};

// Armed through the control interface: the next write of a kind settles its load
// balancer in this state instead of ACTIVE (a stuck or broken provider).

// The service's error body, with the "detail" text the gateway adds for its clients.
void fault(Call& c, int status, const std::string& message) {
  // Statuses below 500 are blamed on the client; the handlers here pass 400, 404 or 409. This only
  // fills in the response, so the caller still has to return after it.
  c.json(status, Object{{"faultcode", status < 500 ? "Client" : "Server"},
                        {"faultstring", message},
                        {"debuginfo", nullptr},
                        {"detail", message}});
}

// The caller's resource of the collection; otherwise answers 404 "<label> <id> not found.".
Resource* find(Call& c, const std::string& collection, const std::string& id, const std::string& label) {
  // A resource of another project gets the same 404 as one that does not exist, so callers can't
  // tell the two apart.
  Resource* r = c.world.collection(collection).get(id, c.now);
  if (!r || r->project != c.caller.projectID) {
    fault(c, 404, label + " " + id + " not found.");
    return nullptr;
  }
  return r;
}

// A referenced resource named in a request body: 400 rather than 404 when it is missing.
Resource* referenced(Call& c, const Object& req, const std::string& member, const std::string& collection,
                     const std::string& label) {
  // A missing member, one that is not a string and an empty string all count as missing and get
  // the same message, with 'None' as the value. Only a non-empty id reaches the lookup below.
  const Value* v = req.find(member);
  if (!v || !v->isString() || v->asString().empty()) {
    fault(c, 400, "Invalid input for field/attribute " + member + ". Value: 'None'. Mandatory field missing.");
    return nullptr;
  }
  Resource* r = c.world.collection(collection).get(v->asString(), c.now);
  if (!r || r->project != c.caller.projectID) {
    fault(c, 400, label + " " + v->asString() + " not found.");
    return nullptr;
  }
  return r;
}

// The inner object of {"<key>": {...}}; otherwise answers 400.
std::optional<Object> wrapped(Call& c, const std::string& key) {
  auto body = c.bodyObject();
  if (!body) return std::nullopt;
  const Value* inner = body->find(key);
  // An array, a string or null under the key is refused just like a missing key. On success the
  // inner object is returned by value, because the parsed body ends with this function.
  if (!inner || !inner->isObject()) {
    fault(c, 400, "Invalid input: the body must hold a \"" + key + "\" object");
    return std::nullopt;
  }
  return inner->asObject();
}

// Absent, null and non-string members all read as "", so a caller testing for empty covers a
// missing value and one of the wrong type: {"name": 5} gives "".
std::string text(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  return v && v->isString() ? v->asString() : "";
}

// A whole number within [lo, hi]; otherwise answers 400 naming the member.
std::optional<int64_t> bounded(Call& c, const Object& req, const std::string& member, int64_t lo, int64_t hi) {
  const Value* v = req.find(member);
  // The round trip through int64_t rejects fractions: 80.5 becomes 80 and no longer equals itself,
  // while 80.0 passes as 80. Both limits are inclusive.
  if (!v || !v->isNumber() || v->asNumber() != static_cast<double>(static_cast<int64_t>(v->asNumber())) ||
      v->asNumber() < static_cast<double>(lo) || v->asNumber() > static_cast<double>(hi)) {
    // The refused value is quoted as it was sent, or as None when the member is absent. A
    // protocol_port of 70000 yields "Value: '70000'. Value should be between 1 and 65535."
    fault(c, 400, "Invalid input for field/attribute " + member + ". Value: '" +
                      (v ? veskjson::FormatDefault(*v) : std::string("None")) + "'. Value should be between " +
                      std::to_string(lo) + " and " + std::to_string(hi) + ".");
    return std::nullopt;
  }
  return static_cast<int64_t>(v->asNumber());
}

// True when the provider implements the value; otherwise answers 400 in its words.
bool supported(Call& c, const std::string& value, std::initializer_list<std::string_view> implemented,
               const std::string& what) {
  // The comparison is exact, including case, so "tcp" is refused where "TCP" is implemented. An
  // empty value matches nothing in the lists passed here, which makes the option mandatory.
  if (std::find(implemented.begin(), implemented.end(), value) != implemented.end()) return true;
  fault(c, 400, "Provider 'ovn' does not support a requested option: OVN provider does not support " +
                    (value.empty() ? std::string("None") : value) + " " + what);
  return false;
}

// Appends {"id": id} to the list member of a body.
void link(Object& body, const std::string& member, const std::string& id) {
  // A missing or non-array member is replaced by an empty list and looked up again, since the
  // first lookup may have been null. Duplicates are not checked for: callers pass the id of a
  // child they have just created.
  Value* list = body.find(member);
  if (!list || !list->isArray()) {
    body.set(member, Array{});
    list = body.find(member);
  }
  list->asArray().push_back(Object{{"id", id}});
}

// Collects the ids in list order, skipping entries without one, and returns copies, so a caller
// may change the body while it loops. An id is no proof that its resource still exists, which is
// why the loops over the result test what get returns.
std::vector<std::string> linked(const Object& body, const std::string& member) {
  std::vector<std::string> ids;
  const Value* list = body.find(member);
  if (!list || !list->isArray()) return ids;
  for (const Value& v : list->asArray()) {
    if (std::string id = v.getString("id"); !id.empty()) ids.push_back(id);
  }
  return ids;
}

// Writes are accepted only on a settled, working load balancer.
bool requireActive(Call& c, const Resource& lb) {
  // Any state but ACTIVE is refused, ERROR as well as the pending ones. The create handlers call
  // this after checking the request's fields, so a malformed request gets its 400 even while the
  // load balancer is busy.
  if (StateOf(lb, "provisioning_status") == "ACTIVE") return true;
  fault(c, 409, "Load Balancer " + lb.id + " is immutable and cannot be updated.");
  return false;
}

// The state the load balancer settles in after a write of this kind: ACTIVE, or what
// the control interface armed for it (consumed).
std::string settledState(Call& c, const std::string& kind) {
  Collection& armed = c.world.collection(coll::kLbNextState);
  for (Resource* r : armed.list("", c.now)) {
    // Only the first entry armed for this kind is used, so arming "pool" twice affects two pool
    // writes, one each. Entries for other kinds stay armed.
    if (text(r->body, "after") != kind) continue;
    // The state is copied out before the erase because r points into the collection. Returning
    // straight afterwards also keeps the loop from going on over a list with an erased entry.
    std::string state = text(r->body, "state");
    armed.erase(r->id);
    return state;
  }
  return "ACTIVE";
}

// The load balancer is busy programming the change until the settle time has passed.
void busyAfterWrite(Call& c, Resource& lb, const std::string& kind) {
  // Changes still queued are dropped so that this write's settle alone decides the final state.
  // Call it after requireActive, never before, since it takes the load balancer out of ACTIVE. An
  // armed state is consumed here, when the write is accepted, not when it settles.
  lb.pending.clear();
  SettleLater(c.world, lb, Object{{"provisioning_status", "PENDING_UPDATE"}},
              Object{{"provisioning_status", settledState(c, kind)}});
}

// A child object, PENDING_CREATE until it settles with its load balancer.
Resource& createChild(Call& c, const std::string& collection, Object body) {
  // The kind is looked up by its plural name and dereferenced at once, so each collection passed
  // here must have been registered in RegisterNetworkLb, members included.
  const ResourceKind& k = *c.router.kind(collection);
  body.set("project_id", c.caller.projectID);
  body.set("tenant_id", c.caller.projectID);
  // A starting value for every child; createMember replaces it after the call, depending on
  // whether the pool has a health monitor.
  body.set("operating_status", "ONLINE");
  body.set("created_at", c.stamp());
  return CreateSettling(c.world, k, c.caller.projectID, std::move(body));
}

// Marks a resource to disappear when the settle time is over instead of erasing it now. Its queued
// changes are cleared first, so an unfinished create can't still settle it in the meantime. The
// empty object means no member changes; the true flag asks for the removal.
void removeLater(World& w, Resource& r) {
  r.pending.clear();
  Schedule(r, {w.settleDue(), Object{}, true});
}

// ---- routes ----

Object makeLoadBalancer(const Call*, const std::string&, const Object& req, std::size_t seq, Wall at) {
  return Object{{"name", TextOr(req, "name", Numbered("sim-lb-", seq))},
                {"description", text(req, "description")},
                {"vip_subnet_id", text(req, "vip_subnet_id")},
                {"vip_address", "10.0.0." + std::to_string(10 + seq % 200)},
                {"vip_port_id", ""},
                {"provider", "ovn"},
                {"operating_status", "ONLINE"},
                {"admin_state_up", true},
                {"listeners", Array{}},
                {"pools", Array{}},
                {"created_at", RFC3339(at)}};
}

// Works in two stages, because the VIP port is named after the load balancer's id: the record is
// created first, then the port, whose id, network and address are copied back into the record. All
// checks on the request come before the first stage, so a refused request leaves nothing behind.
void createLoadBalancer(Call& c) {
  auto req = wrapped(c, "loadbalancer");
  if (!req) return;
  const std::string subnetID = text(*req, "vip_subnet_id");
  if (subnetID.empty()) {
    fault(c, 400, "Validation failure: VIP must contain one of: vip_port_id, vip_network_id, vip_subnet_id.");
    return;
  }
  const std::string name = text(*req, "name");
  if (name.size() > 255) {
    fault(c, 400, "Invalid input for field/attribute name. Value should have a maximum length of 255.");
    return;
  }
  const Resource* subnet = FindInScope(c, coll::kSubnets, subnetID, true);
  if (!subnet) {
    fault(c, 400, "Subnet " + subnetID + " not found.");
    return;
  }
  const ResourceKind& k = *c.router.kind(coll::kLoadBalancers);
  // The sequence number is the current count plus one and feeds only the default name and the
  // placeholder address. It can repeat after deletions, so nothing may use it as an identity.
  Object made = makeLoadBalancer(&c, "", *req, c.world.collection(k.collection).size() + 1, c.wall);
  made.set("project_id", c.caller.projectID);
  made.set("tenant_id", c.caller.projectID);
  // Replaces the ONLINE that makeLoadBalancer sets; the settle scheduled below turns it to ONLINE
  // together with the provisioning status.
  made.set("operating_status", "OFFLINE");
  // The id given here becomes the port's device id, "lb-" plus the id. deleteLoadBalancer finds
  // the port by that same string, so the two spellings must stay equal.
  Resource& lb = CreateSettling(c.world, k, c.caller.projectID, std::move(made));
  // The VIP port: port security on, the project's default group only, which is why a
  // new load balancer answers nothing until a group opening its listener is added.
  const Resource* port = CreatePort(c, *subnet, {.name = "octavia-lb-" + lb.id, .deviceID = "lb-" + lb.id,
                                                 .deviceOwner = "Octavia"});
  // CreatePort has already answered, for instance with 409 when the subnet has no free address.
  // The record has to go, or a load balancer without a VIP port would stay listed; lb must not be
  // used after the erase.
  if (!port) {
    c.world.collection(k.collection).erase(lb.id);
    return;
  }
  lb.body.set("vip_port_id", port->id);
  lb.body.set("vip_network_id", text(port->body, "network_id"));
  // Index 0 exists because CreatePort stores exactly one fixed_ips entry for each port it makes.
  lb.body.set("vip_address", port->body.find("fixed_ips")->asArray()[0].getString("ip_address"));
  // The settle that came with the creation is replaced by one that also raises operating_status
  // and respects an armed state. The empty object changes nothing now, so the response still shows
  // PENDING_CREATE.
  lb.pending.clear();
  SettleLater(c.world, lb, {},
              Object{{"provisioning_status", settledState(c, "loadbalancer")}, {"operating_status", "ONLINE"}});
  c.json(201, Object{{"loadbalancer", lb.body}});
}

// Checks the state first, then the children, and only then schedules removals, so a refused delete
// changes nothing. With cascade, the children are removed when the settle time is over, while the
// VIP port goes at once.
void deleteLoadBalancer(Call& c) {
  Resource* lb = find(c, "loadbalancers", c.param("id"), "Load Balancer");
  if (!lb) return;
  // A prefix test: PENDING_CREATE, PENDING_UPDATE and PENDING_DELETE are refused. A load balancer
  // in ERROR passes, so a broken one can be deleted although requireActive turns away other writes
  // on it.
  if (StateOf(*lb, "provisioning_status").rfind("PENDING_", 0) == 0) {
    fault(c, 409, "Invalid state " + StateOf(*lb, "provisioning_status") + " of loadbalancer resource " + lb->id);
    return;
  }
  const std::vector<std::string> listeners = linked(lb->body, "listeners");
  const std::vector<std::string> pools = linked(lb->body, "pools");
  // Only the exact text "true" turns cascading on; "True", "1" or a missing parameter leave it
  // off.
  const bool cascade = c.req.queryValue("cascade").value_or("") == "true";
  if (!cascade && (!listeners.empty() || !pools.empty())) {
    fault(c, 400, "Cannot delete Load Balancer " + lb->id + " - it has children");
    return;
  }
  // Everything under it goes when the delete has settled.
  World& w = c.world;
  for (const std::string& id : listeners) {
    if (Resource* r = w.collection(coll::kListeners).get(id, c.now)) removeLater(w, *r);
  }
  for (const std::string& id : pools) {
    Resource* pool = w.collection(coll::kPools).get(id, c.now);
    if (!pool) continue;
    // Members and the health monitor are recorded on the pool and not on the load balancer, so
    // this is the only way to reach them. Ids whose resource is already gone are skipped.
    for (const std::string& m : linked(pool->body, "members")) {
      if (Resource* r = w.collection(coll::kMembers).get(m, c.now)) removeLater(w, *r);
    }
    if (std::string hm = text(pool->body, "healthmonitor_id"); !hm.empty()) {
      if (Resource* r = w.collection(coll::kHealthMonitors).get(hm, c.now)) removeLater(w, *r);
    }
    removeLater(w, *pool);
  }
  // The provider releases the VIP port as it accepts the delete; floating IPs on it
  // are unbound.
  DeletePortsOf(c, "lb-" + lb->id);
  DeleteSettling(w, *c.router.kind(coll::kLoadBalancers), *lb);
  c.res.empty(204);
}

// Validates the request, then the load balancer's state, then the uniqueness of protocol and port.
// Nothing is stored until all three have passed.
void createListener(Call& c) {
  auto req = wrapped(c, "listener");
  if (!req) return;
  Resource* lb = referenced(c, *req, "loadbalancer_id", "loadbalancers", "Load Balancer");
  if (!lb) return;
  const std::string protocol = text(*req, "protocol");
  if (!supported(c, protocol, {"TCP", "UDP"}, "protocol")) return;
  auto port = bounded(c, *req, "protocol_port", 1, 65535);
  if (!port) return;
  if (!requireActive(c, *lb)) return;
  for (const std::string& id : linked(lb->body, "listeners")) {
    const Resource* other = c.world.collection(coll::kListeners).get(id, c.now);
    // Protocol and port count as a pair: TCP 53 and UDP 53 can share a load balancer, a second TCP
    // 53 gets 409. The fallback of 0 for a missing port can't match, as bounded admits only 1 to
    // 65535.
    if (other && text(other->body, "protocol") == protocol && NumberOr(other->body, "protocol_port", 0) == *port) {
      fault(c, 409, "Another Listener on this Load Balancer is already using protocol " + protocol +
                        " and protocol_port " + std::to_string(*port));
      return;
    }
  }
  Resource& l = createChild(c, "listeners",
                            Object{{"name", text(*req, "name")},
                                   {"protocol", protocol},
                                   {"protocol_port", *port},
                                   {"loadbalancers", Array{Object{{"id", lb->id}}}},
                                   {"default_pool_id", nullptr},
                                   {"admin_state_up", true}});
  // The link runs both ways: the listener names its load balancer, which ownerOf follows, and the
  // load balancer lists the listener, which the check above and the cascade read. Leaving one out
  // breaks those lookups.
  link(lb->body, "listeners", l.id);
  busyAfterWrite(c, *lb, "listener");
  c.json(201, Object{{"listener", l.body}});
}

// The load balancer a child object hangs under (404 for the caller when it vanished).
Resource* ownerOf(Call& c, const Object& child) {
  // createListener and createPool each store a single load balancer id, so taking the first is
  // enough. Going through find repeats the project check.
  const std::vector<std::string> lbs = linked(child, "loadbalancers");
  if (lbs.empty()) {
    fault(c, 404, "Load Balancer not found.");
    return nullptr;
  }
  return find(c, "loadbalancers", lbs.front(), "Load Balancer");
}

// A pool is created through a listener, and its load balancer is found from there with ownerOf. It
// is then recorded on both: on the listener as default pool, on the load balancer for the cascade.
void createPool(Call& c) {
  auto req = wrapped(c, "pool");
  if (!req) return;
  Resource* listener = referenced(c, *req, "listener_id", "listeners", "Listener");
  if (!listener) return;
  const std::string protocol = text(*req, "protocol");
  // The pool must repeat its listener's protocol exactly. There is no separate check against the
  // provider's list because createListener has already limited listeners to TCP and UDP.
  if (protocol != text(listener->body, "protocol")) {
    fault(c, 400, "Validation failure: The pool protocol '" + protocol + "' is invalid while the listener protocol is '" +
                      text(listener->body, "protocol") + "'.");
    return;
  }
  if (!supported(c, text(*req, "lb_algorithm"), {"SOURCE_IP_PORT"}, "algorithm")) return;
  Resource* lb = ownerOf(c, listener->body);
  if (!lb || !requireActive(c, *lb)) return;
  // default_pool_id is null until the first pool is set, so a string there means the listener is
  // taken. As this follows requireActive, a busy load balancer answers "immutable" before this
  // conflict is reported.
  if (const Value* existing = listener->body.find("default_pool_id"); existing && existing->isString()) {
    fault(c, 409, "Listener " + listener->id + " is already using default pool " + existing->asString() + ".");
    return;
  }
  Resource& p = createChild(c, "pools",
                            Object{{"name", text(*req, "name")},
                                   {"protocol", protocol},
                                   {"lb_algorithm", "SOURCE_IP_PORT"},
                                   {"listeners", Array{Object{{"id", listener->id}}}},
                                   {"loadbalancers", Array{Object{{"id", lb->id}}}},
                                   {"members", Array{}},
                                   {"healthmonitor_id", nullptr},
                                   {"admin_state_up", true}});
  listener->body.set("default_pool_id", p.id);
  link(lb->body, "pools", p.id);
  busyAfterWrite(c, *lb, "pool");
  c.json(201, Object{{"pool", p.body}});
}

void createHealthMonitor(Call& c) {
  auto req = wrapped(c, "healthmonitor");
  if (!req) return;
  Resource* pool = referenced(c, *req, "pool_id", "pools", "Pool");
  if (!pool) return;
  const std::string type = text(*req, "type");
  if (!supported(c, type, {"TCP", "UDP-CONNECT"}, "health monitor type")) return;
  // The upper limit for delay and timeout is the largest signed 32-bit integer.
  auto delay = bounded(c, *req, "delay", 1, 2147483647);
  if (!delay) return;
  auto timeout = bounded(c, *req, "timeout", 1, 2147483647);
  if (!timeout) return;
  auto retries = bounded(c, *req, "max_retries", 1, 10);
  if (!retries) return;
  // Equal values are allowed: delay 5 with timeout 5 passes, delay 5 with timeout 6 is refused.
  if (*timeout > *delay) {
    fault(c, 400, "Validation failure: The delay value must be greater than or equal to the timeout value.");
    return;
  }
  Resource* lb = ownerOf(c, pool->body);
  if (!lb || !requireActive(c, *lb)) return;
  // A pool holds at most one monitor; the member is null until line by line creation here fills it
  // with the monitor's id.
  if (const Value* existing = pool->body.find("healthmonitor_id"); existing && existing->isString()) {
    fault(c, 409, "This pool already has a health monitor");
    return;
  }
  Resource& hm = createChild(c, "healthmonitors",
                             Object{{"name", text(*req, "name")},
                                    {"type", type},
                                    {"delay", *delay},
                                    {"timeout", *timeout},
                                    {"max_retries", *retries},
                                    {"max_retries_down", 3},
                                    {"pools", Array{Object{{"id", pool->id}}}},
                                    {"admin_state_up", true}});
  // This id is read in two places: createMember uses it to choose a new member's operating status,
  // and deleteLoadBalancer to remove the monitor along with its pool.
  pool->body.set("healthmonitor_id", hm.id);
  busyAfterWrite(c, *lb, "healthmonitor");
  c.json(201, Object{{"healthmonitor", hm.body}});
}

// The provider reaches a member on the subnet it names, else on the VIP's subnet: an
// address outside that range cannot exist there. Otherwise answers 400 in its words.
bool onSubnet(Call& c, const Resource& lb, const Resource* subnet, const std::string& address) {
  if (subnet) {
    const std::string cidr = TextOr(subnet->body, "cidr", "");
    auto net = ParseCidr(cidr);
    if (net && Contains(*net, address)) return true;
    fault(c, 400, "Provider 'ovn' does not support a requested option: member address " + address +
                      " is not in subnet " + subnet->id + " (" + cidr + ")");
    return false;
  }
  const Resource* vip = FindInScope(c, coll::kSubnets, text(lb.body, "vip_subnet_id"), true);
  auto net = vip ? ParseCidr(TextOr(vip->body, "cidr", "")) : std::nullopt;
  // A VIP subnet that can't be found or whose range doesn't parse leaves net empty, and ends in
  // the same refusal as an address outside the range.
  if (net && Contains(*net, address)) return true;
  fault(c, 400,
        "Provider 'ovn' does not support a requested option: Subnet is required, or Loadbalancer associated with "
        "Pool must have a subnet, for Member creation with OVN Provider Driver if it is not the same as LB VIP "
        "subnet");
  return false;
}

void createMember(Call& c) {
  // The pool comes from the path and not from the body, so an unknown one gives 404, where
  // createHealthMonitor answers 400 for its pool_id. It is looked up before the body is read.
  Resource* pool = find(c, "pools", c.param("pool"), "Pool");
  if (!pool) return;
  auto req = wrapped(c, "member");
  if (!req) return;
  const std::string address = text(*req, "address");
  if (!IsAddress(address)) {
    fault(c, 400, "Invalid input for field/attribute address. Value: '" + address +
                      "'. Value should be IPv4 or IPv6 format");
    return;
  }
  auto port = bounded(c, *req, "protocol_port", 1, 65535);
  if (!port) return;
  const std::string subnetID = text(*req, "subnet_id");
  // The subnet is optional: null here means that none was named, and onSubnet then falls back to
  // the VIP's. A named but unknown subnet must be stopped below, or it would be taken for that
  // case.
  const Resource* subnet = subnetID.empty() ? nullptr : FindInScope(c, coll::kSubnets, subnetID, true);
  if (!subnetID.empty() && !subnet) {
    fault(c, 400, "Subnet " + subnetID + " not found.");
    return;
  }
  Resource* lb = ownerOf(c, pool->body);
  // Evaluated left to right and stopping at the first failure, so exactly one of the three writes
  // its error. onSubnet needs the load balancer that ownerOf has just found.
  if (!lb || !onSubnet(c, *lb, subnet, address) || !requireActive(c, *lb)) return;
  for (const std::string& id : linked(pool->body, "members")) {
    const Resource* other = c.world.collection(coll::kMembers).get(id, c.now);
    if (other && text(other->body, "address") == address && NumberOr(other->body, "protocol_port", 0) == *port) {
      fault(c, 409, "Another member on this pool is already using ip " + address + " on protocol_port " +
                        std::to_string(*port));
      return;
    }
  }
  const bool monitored = pool->body.find("healthmonitor_id") && pool->body.find("healthmonitor_id")->isString();
  Resource& m = createChild(c, "members",
                            Object{{"name", text(*req, "name")},
                                   {"address", address},
                                   {"protocol_port", *port},
                                   {"subnet_id", subnetID.empty() ? Value() : Value(subnetID)},
                                   {"weight", 1},
                                   {"admin_state_up", true}});
  // Overrides the ONLINE from createChild, since without a monitor nothing checks the member's
  // health.
  m.body.set("operating_status", monitored ? "ONLINE" : "NO_MONITOR");
  link(pool->body, "members", m.id);
  // The member hangs under the pool, but it is the load balancer that goes busy, so adding several
  // members means waiting for ACTIVE between them.
  busyAfterWrite(c, *lb, "member");
  c.json(201, Object{{"member", m.body}});
}

void listMembers(Call& c) {
  Resource* pool = find(c, "pools", c.param("pool"), "Pool");
  if (!pool) return;
  Array out;
  // Walks the pool's own list, so members come in the order they were added and those of other
  // pools stay out. A member already removed is left out of the answer.
  for (const std::string& id : linked(pool->body, "members")) {
    if (const Resource* m = c.world.collection(coll::kMembers).get(id, c.now)) out.push_back(m->body);
  }
  c.json(200, Object{{"members", std::move(out)}, {"members_links", Array{}}});
}

// Control: {"after": kind, "state": "ERROR"} arms the next write of that kind.
void armNextState(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  const std::string after = text(*body, "after");
  // These must be the same words that createLoadBalancer and the busyAfterWrite calls pass as
  // kind; an entry under any other word would never be consumed.
  static const char* const kKinds[] = {"loadbalancer", "listener", "pool", "healthmonitor", "member"};
  if (std::none_of(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return after == k; })) {
    ControlError(c, 400, "after must be loadbalancer, listener, pool, healthmonitor or member");
    return;
  }
  Resource r;
  r.id = NewUUID();
  // The state is stored as given, ERROR when absent. No project is recorded, so the entry applies
  // to the next matching write whichever project sends it.
  r.body = Object{{"id", r.id}, {"after", after}, {"state", TextOr(*body, "state", "ERROR")}};
  c.json(201, c.world.collection(coll::kLbNextState).insert(std::move(r)).body);
}

}  // namespace

void RegisterNetworkLb(Router& r) {
  const ResourceKind lbs{.singular = "loadbalancer",
                         .plural = "loadbalancers",
                         .stateField = "provisioning_status",
                         .buildState = "PENDING_CREATE",
                         .readyState = "ACTIVE",
                         .deletingState = "PENDING_DELETE",
                         .make = makeLoadBalancer};
  // The children share the state names of the load balancer, but have no make function; their
  // bodies are built in the handlers above.
  auto child = [](const char* singular, const char* plural) {
    return ResourceKind{.singular = singular,
                        .plural = plural,
                        .stateField = "provisioning_status",
                        .buildState = "PENDING_CREATE",
                        .readyState = "ACTIVE",
                        .deletingState = "PENDING_DELETE"};
  };
  for (const std::string prefix : kPrefixes) {
    RegisterOpenStackKind(r, prefix + "/loadbalancers", lbs, {});
    r.openstack("POST", prefix + "/loadbalancers", createLoadBalancer);
    r.openstack("DELETE", prefix + "/loadbalancers/{id}", deleteLoadBalancer);
    RegisterOpenStackKind(r, prefix + "/listeners", child("listener", "listeners"), {});
    r.openstack("POST", prefix + "/listeners", createListener);
    RegisterOpenStackKind(r, prefix + "/pools", child("pool", "pools"), {});
    r.openstack("POST", prefix + "/pools", createPool);
    RegisterOpenStackKind(r, prefix + "/healthmonitors", child("healthmonitor", "healthmonitors"), {});
    r.openstack("POST", prefix + "/healthmonitors", createHealthMonitor);
    // Members live under a pool's path, so they get hand-written routes instead of the generic
    // set. The kind is still needed, because createChild looks it up in the router.
    r.addKind(child("member", "members"));
    r.openstack("GET", prefix + "/pools/{pool}/members", listMembers);
    r.openstack("POST", prefix + "/pools/{pool}/members", createMember);
  }
  r.control("POST", "/lbaas/next-state", armNextState);
}

}  // namespace vesksim
