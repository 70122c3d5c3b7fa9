// Load balancers under the OpenStack proxy (both version spellings of the path).
#include "collections.hpp"
#include "util.hpp"

namespace vesksim {

void RegisterLoadBalancer(Router& r) {
  ResourceKind lbs;
  lbs.collection = "loadbalancers";
  lbs.singular = "loadbalancer";
  lbs.plural = "loadbalancers";
  lbs.stateField = "provisioning_status";
  lbs.buildState = "PENDING_CREATE";
  lbs.readyState = "ACTIVE";
  lbs.deletingState = "PENDING_DELETE";
  lbs.make = [](const Call*, const std::string&, const Object& req, std::size_t seq) {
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
  };
  const OpenStackRoutes routes{.list = true, .detail = false, .get = true, .create = true, .remove = true,
                               .createStatus = 201, .deleteStatus = 204};
  // The first call gets a copy and the second may move, so this order matters. Both kinds name the
  // same collection, which is what lets a balancer made under one spelling be reached under the
  // other.
  RegisterOpenStackKind(r, "load-balancer/v2/lbaas/loadbalancers", lbs, routes);
  RegisterOpenStackKind(r, "load-balancer/v2.0/lbaas/loadbalancers", std::move(lbs), routes);
}

}  // namespace vesksim
