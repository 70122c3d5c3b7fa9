// Floating IPs under the OpenStack proxy: addresses of an external network, bound to
// a port through the platform's gateway router.
#include <set>

#include "sim/network_kit.hpp"

namespace vesksim {

namespace {

// The binding members start as explicit nulls rather than being left out, so an unbound address
// shows the same members as a bound one.
Object fipBody(const std::string& address, const std::string& network, const std::string& project, Wall at) {
  return Owned(project, Object{{"floating_ip_address", address},
                               {"floating_network_id", network},
                               {"fixed_ip_address", Value()},
                               {"port_id", Value()},
                               {"router_id", Value()},
                               {"status", "DOWN"},
                               {"dns_domain", ""},
                               {"dns_name", ""},
                               {"qos_policy_id", Value()}}, at);
}

Object makeFip(const Call* c, const std::string&, const Object&, std::size_t seq, Wall at) {
  return fipBody("100.64.200." + std::to_string(seq % 250 + 2), kPublicNetworkID, c ? c->caller.projectID : "", at);
}

// Has already answered 404 when it gives null, also for another project's floating IP.
Resource* findFip(Call& c, const std::string& id) {
  Resource* f = FindInScope(c, coll::kFloatingIPs, id, false);
  if (!f) NeutronError(c, 404, "FloatingIPNotFound", "Floating IP " + id + " could not be found.");
  return f;
}

// Points the floating IP at the port (null: at nothing). Answers 4xx and gives false
// when the port cannot take it.
bool bind(Call& c, Resource& fip, const Value& portID) {
  // Unbinding takes effect at once. The waiting changes are cleared first, or an earlier bind
  // could still set the status to ACTIVE on an address without a port.
  if (portID.isNull()) {
    fip.pending.clear();
    for (const char* member : {"port_id", "fixed_ip_address", "router_id"}) fip.body.set(member, Value());
    fip.body.set("status", "DOWN");
    Touch(fip, c.wall);
    return true;
  }
  if (!portID.isString()) {
    NeutronError(c, 400, "InvalidInput",
                 "Invalid input for port_id. Reason: '" + veskjson::FormatDefault(portID) + "' is not a valid UUID.");
    return false;
  }
  Resource* port = FindPort(c, portID.asString());
  if (!port) return false;
  // The first IPv4 address of the port wins and IPv6 ones are passed over. A port with only IPv6
  // or no addresses ends in the 400 below.
  std::string fixed;
  if (const Value* ips = port->body.find("fixed_ips"); ips && ips->isArray()) {
    for (const Value& ip : ips->asArray()) {
      if (IsAddress(ip.getString("ip_address"), 4)) {
        fixed = ip.getString("ip_address");
        break;
      }
    }
  }
  if (fixed.empty()) {
    BadRequest(c, "floatingip", "Port " + port->id + " does not have any IPv4 address on it.");
    return false;
  }
  const std::string network = TextOr(fip.body, "floating_network_id", "");
  // A port may hold one floating IP per external network. The floating IP's own id is skipped, so
  // binding it again to its present port is no conflict.
  for (Resource* other : c.world.collection(coll::kFloatingIPs).list("", c.now)) {
    if (other->id == fip.id || TextOr(other->body, "port_id", "") != port->id ||
        TextOr(other->body, "floating_network_id", "") != network) {
      continue;
    }
    NeutronError(c, 409, "FloatingIPPortAlreadyAssociated",
                 "Cannot associate floating IP " + TextOr(fip.body, "floating_ip_address", "") + " (" + fip.id +
                     ") with port " + port->id + " using fixed IP " + fixed +
                     ", as that fixed IP already has a floating IP on external network " + network + ".");
    return false;
  }
  // Comes only after the last check, so a refused request leaves the old binding and its waiting
  // change untouched. It must also precede the new settling change, so that the two do not mix.
  fip.pending.clear();
  // The gateway router's agent takes a moment to plumb the address.
  SettleLater(c.world, fip,
              {{"port_id", port->id}, {"fixed_ip_address", fixed}, {"router_id", kPlatformRouterID}, {"status", "DOWN"}},
              {{"status", "ACTIVE"}});
  // The revision rises once, at the time of the request.
  Touch(fip, c.wall);
  return true;
}

// Reads see a deleted server's floating IPs already unbound.
void listFips(Call& c) {
  SyncServerPorts(c);
  NeutronList(c, *c.router.kind(coll::kFloatingIPs), InScope(c, coll::kFloatingIPs, false));
}

void getFip(Call& c) {
  SyncServerPorts(c);
  if (Resource* f = findFip(c, c.param("id"))) c.json(200, Object{{"floatingip", f->body}});
}

void createFip(Call& c) {
  auto req = NeutronBody(c, "floatingip", {"floating_network_id", "port_id", "description", "floating_ip_address"});
  if (!req) return;
  if (!RequireAttributes(c, *req, {"floating_network_id"})) return;
  Resource* network = FindNetwork(c, TextOr(*req, "floating_network_id", ""));
  if (!network) return;
  const Value* external = network->body.find("router:external");
  // A flag that is missing or not a boolean counts as not external.
  if (!external || !external->isBool() || !external->asBool()) {
    return BadRequest(c, "floatingip", "Network " + network->id + " is not a valid external network.");
  }
  Resource* subnet = nullptr;
  // The shared scope is needed because an external network's subnet need not belong to the caller.
  // IPv6 subnets are skipped, as FreeAddress can only serve IPv4.
  for (Resource* s : InScope(c, coll::kSubnets, true)) {
    if (TextOr(s->body, "network_id", "") == network->id && NumberOr(s->body, "ip_version", 4) == 4) {
      subnet = s;
      break;
    }
  }
  std::string address;
  // A network without an IPv4 subnet and one whose subnet is full both leave the address empty and
  // get the same 409.
  if (subnet) address = FreeAddress(c, *subnet).value_or("");
  if (address.empty()) {
    return NeutronError(c, 409, "IpAddressGenerationFailure",
                        "No more IP addresses available on network " + network->id + ".");
  }
  Object body = fipBody(address, network->id, c.caller.projectID, c.wall);
  body.set("description", TextOr(*req, "description", ""));
  // Stored before binding, because bind works on a stored resource and compares its id with the
  // others.
  Resource& made = CreateSettling(c.world, *c.router.kind(coll::kFloatingIPs), c.caller.projectID, std::move(body));
  if (const Value* port = req->find("port_id"); port && !port->isNull()) {
    // The port may belong to a server that has just finished building and exist only after this
    // sync.
    SyncServerPorts(c);
    if (!bind(c, made, *port)) {
      // bind has already answered with the error; erasing the new floating IP makes the failed
      // create leave nothing behind and frees its address again.
      c.world.collection(coll::kFloatingIPs).erase(made.id);
      return;
    }
  }
  c.json(201, Object{{"floatingip", made.body}});
}

void updateFip(Call& c) {
  Resource* fip = findFip(c, c.param("id"));
  if (!fip) return;
  auto req = NeutronBody(c, "floatingip", {"port_id", "fixed_ip_address", "description"});
  if (!req) return;
  // An absent port_id keeps the binding, while an explicit null releases it. Binding goes first,
  // so when it is refused the description stays unchanged too.
  if (const Value* port = req->find("port_id")) {
    SyncServerPorts(c);
    if (!bind(c, *fip, *port)) return;
  }
  if (const Value* d = req->find("description"); d && d->isString()) fip->body.set("description", *d);
  c.json(200, Object{{"floatingip", fip->body}});
}

void deleteFip(Call& c) {
  Resource* fip = findFip(c, c.param("id"));
  if (!fip) return;
  // Ports need no update, since the binding is recorded only on the floating IP.
  c.world.collection(coll::kFloatingIPs).erase(fip->id);
  c.res.empty(204);
}

}  // namespace

void RegisterNetworkFip(Router& r) {
  // The kind must be registered with the routes, because listing and creating dereference its
  // lookup unchecked.
  r.addKind({.singular = "floatingip", .plural = "floatingips", .stateField = "", .make = makeFip});
  NeutronRoutes(r, "network/v2.0/floatingips",
                {.list = listFips, .create = createFip, .get = getFip, .update = updateFip, .remove = deleteFip});
}

}  // namespace vesksim
