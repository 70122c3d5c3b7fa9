// Load balancers under the OpenStack proxy (both version spellings of the path).
#include "sim/kit.hpp"

namespace vesksim {

namespace {

Object makeLoadBalancer(const Call*, const std::string&, const Object& req, std::size_t seq) {
  const Value* name = req.find("name");
  const Value* subnet = req.find("vip_subnet_id");
  return Object{
      {"name", name && name->isString() ? *name : Value("sim-lb-" + std::to_string(seq))},
      {"vip_subnet_id", subnet && subnet->isString() ? *subnet : Value("")},
      {"vip_address", "10.0.0." + std::to_string(10 + seq % 200)},
      {"provider", "ovn"},
      {"operating_status", "ONLINE"},
      {"listeners", Array{}},
      {"pools", Array{}},
      {"created_at", NowRFC3339()},
  };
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
  const OpenStackRoutes routes{.create = true, .remove = true, .createStatus = 201};
  RegisterOpenStackKind(r, "load-balancer/v2/lbaas/loadbalancers", lbs, routes);
  RegisterOpenStackKind(r, "load-balancer/v2.0/lbaas/loadbalancers", lbs, routes);
}

}  // namespace vesksim
