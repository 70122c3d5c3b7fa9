// Tenant routers under the OpenStack proxy: interfaces on the project's subnets;
// external gateways only for the platform's administrators.
#include "sim/network_kit.hpp"

namespace vesksim {

namespace {

// The prefix is shared by the standard routes and the two interface actions, so all of them move
// together.
const std::string kRouters = "network/v2.0/routers";

const char* const kGatewayReserved =
    "external gateways are reserved to the platform: the shared external segment tolerates exactly one "
    "gateway-bearing router, and a second one takes the data plane down for every tenant. Routing between your "
    "subnets needs no gateway (vesk router attach); north-south reach is a floating IP or an edge exposure "
    "(vesk edge expose)";

// A router starts with a null gateway and no routes. createRouter overwrites the gateway member
// only after it has made a gateway port.
Object routerBody(const std::string& name, const std::string& project, Wall at) {
  return Owned(project, Object{{"name", name},
                               {"status", "ACTIVE"},
                               {"admin_state_up", true},
                               {"external_gateway_info", Value()},
                               {"routes", Array{}},
                               {"distributed", false},
                               {"ha", false},
                               {"availability_zones", Array{"nova"}},
                               {"flavor_id", Value()}}, at);
}

// Without a call there is no caller to own the router, so the project is left empty. A missing
// name is replaced by a numbered one, whereas createRouter leaves it empty.
Object makeRouter(const Call* c, const std::string&, const Object& req, std::size_t seq, Wall at) {
  return routerBody(TextOr(req, "name", Numbered("sim-router-", seq)), c ? c->caller.projectID : "", at);
}

// The 404 is answered here, so callers simply return on nullptr and must not write a second
// answer.
Resource* findRouter(Call& c, const std::string& id) {
  Resource* r = FindInScope(c, coll::kRouters, id, false);
  if (!r) NeutronError(c, 404, "RouterNotFound", "Router " + id + " could not be found.");
  return r;
}

// The router's interface ports, in creation order.
std::vector<Resource*> interfaces(Call& c, const Resource& router) {
  std::vector<Resource*> out;
  for (Resource* p : c.world.collection(coll::kPorts).list("", c.now)) {
    // The owner test matters as much as the id: a gateway port carries the same device_id with
    // "network:router_gateway", and must not count as an interface in the overlap check or block a
    // deletion.
    if (TextOr(p->body, "device_id", "") == router.id &&
        TextOr(p->body, "device_owner", "") == "network:router_interface") {
      out.push_back(p);
    }
  }
  return out;
}

// Only the first fixed address is looked at, which suits interface ports made by addInterface on a
// single subnet. A port without addresses gives an empty string.
std::string subnetOf(const Resource& port) {
  const Value* ips = port.body.find("fixed_ips");
  if (!ips || !ips->isArray() || ips->asArray().empty()) return "";
  return ips->asArray().front().getString("subnet_id");
}

Value interfaceInfo(const Call& c, const Resource& router, const Resource& port) {
  // The subnet is given twice, alone and as a list of one. The project shown is the caller's, not
  // one read from the router.
  const std::string subnet = subnetOf(port);
  return Object{{"id", router.id},
                {"port_id", port.id},
                {"network_id", TextOr(port.body, "network_id", "")},
                {"subnet_id", subnet},
                {"subnet_ids", Array{subnet}},
                {"project_id", c.caller.projectID},
                {"tenant_id", c.caller.projectID}};
}

// The subnet named by an interface request; otherwise answers 4xx and gives nullptr.
Resource* interfaceSubnet(Call& c) {
  auto body = c.bodyObject();
  if (!body) return nullptr;
  const Value* subnet = body->find("subnet_id");
  const Value* port = body->find("port_id");
  // The test is for presence, not value, so a port_id of null is refused too. Having both comes
  // first because the port-only test below would otherwise catch that case with a less fitting
  // message.
  if (subnet && port) {
    BadRequest(c, "router", "Cannot specify both subnet-id and port-id.");
    return nullptr;
  }
  if (port) {
    BadRequest(c, "router", "Interfaces are given by subnet here; pass subnet_id.");
    return nullptr;
  }
  if (!subnet || !subnet->isString() || subnet->asString().empty()) {
    BadRequest(c, "router", "Either subnet_id or port_id must be specified.");
    return nullptr;
  }
  return FindSubnet(c, subnet->asString());
}

void listRouters(Call& c) { NeutronList(c, *c.router.kind(coll::kRouters), InScope(c, coll::kRouters, false)); }

void getRouter(Call& c) {
  if (Resource* r = findRouter(c, c.param("id"))) c.json(200, Object{{"router", r->body}});
}

void createRouter(Call& c) {
  auto req = NeutronBody(c, "router", {"name", "admin_state_up", "external_gateway_info", "description"});
  if (!req) return;
  Object body = routerBody(TextOr(*req, "name", ""), c.caller.projectID, c.wall);
  // A value that is not a boolean is ignored, and the router keeps the default of true.
  if (const Value* a = req->find("admin_state_up"); a && a->isBool()) body.set("admin_state_up", *a);
  body.set("description", TextOr(*req, "description", ""));
  const Value* gateway = req->find("external_gateway_info");
  Resource* external = nullptr;
  // An explicit null means the same as no gateway, so ordinary tenants may send it. The permission
  // is checked before the network is looked up, so they get the same 403 whether or not the
  // network exists.
  if (gateway && !gateway->isNull()) {
    if (!c.caller.platformAdmin) return NeutronError(c, 403, "PolicyNotAuthorized", kGatewayReserved);
    external = FindNetwork(c, gateway->getString("network_id"));
    if (!external) return;
    // The flag must be present and true; a network without it is refused like one that has it set
    // to false.
    const Value* flag = external->body.find("router:external");
    if (!flag || !flag->isBool() || !flag->asBool()) {
      return BadRequest(c, "router", "Network " + external->id + " is not an external network.");
    }
  }
  // The router has to exist before its gateway port, since the port records the router's id as its
  // device. The checks on the gateway request are all done above, so a refused one leaves no
  // router behind.
  Resource& made = CreateSettling(c.world, *c.router.kind(coll::kRouters), c.caller.projectID, std::move(body));
  if (external) {
    Array fixed;
    // The first subnet found on the external network supplies the address, and the loop stops
    // after one port. If the network has no subnet in scope, the gateway is still recorded, with
    // an empty external_fixed_ips.
    for (Resource* s : InScope(c, coll::kSubnets, true)) {
      if (TextOr(s->body, "network_id", "") != external->id) continue;
      Resource* port = CreatePort(c, *s, {.deviceID = made.id, .deviceOwner = "network:router_gateway",
                                          .securityGroups = std::vector<std::string>{}, .status = "ACTIVE"});
      if (!port) {
        // Without its gateway port the router would be half made, so it is taken out again and the
        // failed request leaves nothing to clean up.
        c.world.collection(coll::kRouters).erase(made.id);
        return;
      }
      // This relies on a port just created having at least one fixed address.
      fixed.push_back(port->body.find("fixed_ips")->asArray().front());
      break;
    }
    made.body.set("external_gateway_info",
                  Object{{"network_id", external->id}, {"enable_snat", true}, {"external_fixed_ips", std::move(fixed)}});
  }
  c.json(201, Object{{"router", made.body}});
}

void addInterface(Call& c) {
  Resource* router = findRouter(c, c.param("id"));
  if (!router) return;
  Resource* subnet = interfaceSubnet(c);
  if (!subnet) return;
  // The interface is given the gateway address as its own, so a subnet without one has nothing to
  // offer the router.
  const std::string gateway = TextOr(subnet->body, "gateway_ip", "");
  if (gateway.empty()) return BadRequest(c, "router", "Subnet for router interface must have a gateway IP.");
  auto cidr = ParseCidr(TextOr(subnet->body, "cidr", ""));
  for (Resource* port : interfaces(c, *router)) {
    const std::string attached = subnetOf(*port);
    // This must come before the overlap test: a subnet overlaps itself, and the caller would get
    // the wrong explanation.
    if (attached == subnet->id) {
      return BadRequest(c, "router", "Router already has a port on subnet " + subnet->id + ".");
    }
    const Resource* other = c.world.collection(coll::kSubnets).get(attached, c.now);
    auto theirs = other ? ParseCidr(TextOr(other->body, "cidr", "")) : std::nullopt;
    if (cidr && theirs && Overlap(*cidr, *theirs)) {
      return BadRequest(c, "router", "Cidr " + TextOr(subnet->body, "cidr", "") + " of subnet " + subnet->id +
                                         " overlaps with cidr " + TextOr(other->body, "cidr", "") + " of subnet " +
                                         other->id + ".");
    }
  }
  // The interface takes the subnet's gateway address, which only one router can hold.
  for (Resource* p : c.world.collection(coll::kPorts).list("", c.now)) {
    // A port may hold several addresses, so the whole list is searched. The subnet must match too,
    // because the same address can exist in another tenant's subnet.
    const Value* ips = p->body.find("fixed_ips");
    if (!ips || !ips->isArray()) continue;
    for (const Value& ip : ips->asArray()) {
      if (ip.getString("subnet_id") == subnet->id && ip.getString("ip_address") == gateway) {
        return NeutronError(c, 409, "IpAddressAlreadyAllocated",
                            "IP address " + gateway + " already allocated in subnet " + subnet->id);
      }
    }
  }
  Resource* port = CreatePort(c, *subnet, {.deviceID = router->id, .deviceOwner = "network:router_interface",
                                           .address = gateway, .securityGroups = std::vector<std::string>{},
                                           .status = "ACTIVE"});
  if (!port) return;
  // The router is touched only once the port exists, so a refused attachment leaves it unmarked.
  Touch(*router, c.wall);
  c.json(200, interfaceInfo(c, *router, *port));
}

void removeInterface(Call& c) {
  Resource* router = findRouter(c, c.param("id"));
  if (!router) return;
  Resource* subnet = interfaceSubnet(c);
  if (!subnet) return;
  for (Resource* port : interfaces(c, *router)) {
    if (subnetOf(*port) != subnet->id) continue;
    // The answer is built before the erase because it reads the port, which is gone afterwards.
    const Value info = interfaceInfo(c, *router, *port);
    c.world.collection(coll::kPorts).erase(port->id);
    Touch(*router, c.wall);
    return c.json(200, info);
  }
  // Reached only when the router and the subnet both exist but no interface joins them.
  NeutronError(c, 404, "RouterInterfaceNotFoundForSubnet",
               "Router " + router->id + " has no interface on subnet " + subnet->id);
}

void deleteRouter(Call& c) {
  Resource* router = findRouter(c, c.param("id"));
  if (!router) return;
  // Interfaces must be removed first, but a gateway does not hold the router back: its port is not
  // among the interfaces and goes with DeletePortsOf below.
  if (!interfaces(c, *router).empty()) {
    return NeutronError(c, 409, "RouterInUse", "Router " + router->id + " still has ports");
  }
  // The ports go before the router, while the pointer that supplies its id is still valid.
  DeletePortsOf(c, router->id);
  c.world.collection(coll::kRouters).erase(router->id);
  c.res.empty(204);
}

}  // namespace

void RegisterRouter(Router& r) {
  // Build state and ready state are the same and match the status in routerBody, so a new router
  // has no separate building phase.
  r.addKind({.singular = "router", .plural = "routers", .buildState = "ACTIVE", .readyState = "ACTIVE",
             .make = makeRouter});
  NeutronRoutes(r, kRouters, {.list = listRouters, .create = createRouter, .get = getRouter, .remove = deleteRouter});
  r.openstack("PUT", kRouters + "/{id}/add_router_interface", addInterface);
  r.openstack("PUT", kRouters + "/{id}/remove_router_interface", removeInterface);
}

}  // namespace vesksim
