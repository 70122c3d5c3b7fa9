// The platform's NAT gateway service: at most one gateway per project, on a router
// the platform runs for it, settling from PENDING_CREATE to ACTIVE.
#include "sim/kit.hpp"

namespace vesksim {

namespace {

const std::string kNatGateways = "/v1/nat-gateways";

Object makeGateway(const Call* c, const std::string&, const Object&, std::size_t seq, Wall at) {
  return Object{{"router_id", NewUUID()},
                {"external_ip", "203.0.113." + std::to_string(200 + seq % 50)},
                {"project_id", c ? c->caller.projectID : ""},
                {"created_at", RFC3339(at)}};
}

// The lookup is dereferenced unchecked, so RegisterNat must have added the kind before a handler
// runs.
const ResourceKind& gatewayKind(const Call& c) { return *c.router.kind(coll::kNatGateways); }

void listGateways(Call& c) {
  Array out;
  for (Resource* g : c.world.collection(coll::kNatGateways).list(c.caller.projectID, c.now)) out.push_back(g->body);
  c.json(200, Object{{"nat_gateways", std::move(out)}});
}

void createGateway(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  // Create takes no parameters: only an empty object passes, and each key sent gets its own error,
  // so the caller sees them all in one answer.
  if (!body->empty()) {
    std::vector<FieldError> errors;
    for (const auto& [k, v] : *body) errors.push_back({Array{"body", k}, "Extra inputs are not permitted", "extra_forbidden"});
    return c.invalid(std::move(errors));
  }
  // The state is not looked at, so a listed gateway blocks a second one even while it is still
  // settling.
  const auto existing = c.world.collection(coll::kNatGateways).list(c.caller.projectID, c.now);
  if (!existing.empty()) {
    return c.detail(409, "project " + ProjectName(c.world, c.caller.projectID) + " already has a NAT gateway (" +
                             existing.front()->id + "); one per project");
  }
  const ResourceKind& k = gatewayKind(c);
  Object made = makeGateway(&c, "", Object{}, c.world.collection(k.collection).size() + 1, c.wall);
  c.json(201, CreateSettling(c.world, k, c.caller.projectID, std::move(made)).body);
}

void deleteGateway(Call& c) {
  const std::string id = c.param("id");
  Resource* g = c.world.collection(coll::kNatGateways).get(id, c.now);
  // Another project's gateway gets the same 404 as an unknown id.
  if (!g || g->project != c.caller.projectID) return c.detail(404, "NAT gateway " + id + " not found");
  // Refuses a gateway still in PENDING_CREATE or PENDING_DELETE, so a delete cannot overtake a
  // build or run twice.
  if (!RequireState(c, *g, {"ACTIVE", "ERROR"}, "NAT gateway {id} is {state}; wait until it settles")) return;
  DeleteSettling(c.world, gatewayKind(c), *g);
  c.res.empty(204);
}

}  // namespace

void RegisterNat(Router& r) {
  // deleteGateway tests for the ready state by its literal name, so a change here must be made
  // there too.
  r.addKind({.singular = "nat_gateway", .plural = "nat_gateways", .buildState = "PENDING_CREATE",
             .readyState = "ACTIVE", .deletingState = "PENDING_DELETE", .make = makeGateway});
  r.api("GET", kNatGateways, listGateways);
  r.api("POST", kNatGateways, createGateway);
  r.api("DELETE", kNatGateways + "/{id}", deleteGateway);
}

}  // namespace vesksim
