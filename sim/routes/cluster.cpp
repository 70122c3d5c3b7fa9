// Kubernetes clusters of the cluster factory, keyed by name: provisioning, then ready.
#include "sim/kit.hpp"

namespace vesksim {

namespace {

Object makeCluster(const Call*, const std::string&, const Object& req, std::size_t seq) {
  const Value* name = req.find("name");
  return Object{
      {"name", name && name->isString() ? *name : Value("sim-cluster-" + std::to_string(seq))},
      {"version", "v1.30.2"},
      {"endpoint", ""},
      {"workers", Object{{"ready", 1}, {"desired", 1}}},
      {"autoscaling", Object{{"enabled", false}}},
      {"load_balancers", Array{}},
  };
}

}  // namespace

void RegisterCluster(Router& r) {
  const std::string clusters = r.addKind({.singular = "cluster",
                                          .plural = "clusters",
                                          .idField = "name",
                                          .stateField = "phase",
                                          .buildState = "provisioning",
                                          .readyState = "ready",
                                          .deletingState = "deleting",
                                          .make = makeCluster});

  r.factory("GET", "/v1/clusters", [clusters](Call& c) {
    Array items;
    for (Resource* res : c.world.collection(clusters).list(c.caller.projectID, c.now)) items.push_back(res->body);
    c.json(200, Object{{"clusters", std::move(items)}});
  });
  r.factory("GET", "/v1/clusters/{name}", [&r, clusters](Call& c) {
    if (Resource* res = FindOwned(c, *r.kind(clusters), c.param("name"))) c.json(200, res->body);
  });
}

}  // namespace vesksim
