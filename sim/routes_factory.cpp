// Cluster factory: Kubernetes clusters, keyed by name, provisioning then ready.
#include "collections.hpp"

namespace vesksim {

void RegisterFactory(Router& r) {
  ResourceKind clusters;
  clusters.collection = "clusters";
  clusters.singular = "cluster";
  clusters.plural = "clusters";
  // The name takes the place of an id, which is why the route below hands the {name} part of the
  // path to FindOwned.
  clusters.idField = "name";
  clusters.stateField = "phase";
  clusters.buildState = "provisioning";
  clusters.readyState = "ready";
  clusters.deletingState = "deleting";
  clusters.make = [](const Call*, const std::string&, const Object& req, std::size_t seq) {
    const Value* name = req.find("name");
    // A name that is missing or not a string becomes the stem plus seq, for instance
    // sim-cluster-3.
    return Object{
        {"name", name && name->isString() ? *name : Value("sim-cluster-" + std::to_string(seq))},
        {"version", "v1.30.2"},
        {"endpoint", ""},
        {"workers", Object{{"ready", 1}, {"desired", 1}}},
        {"autoscaling", Object{{"enabled", false}}},
        {"load_balancers", Array{}},
    };
  };
  r.addKind(std::move(clusters));

  r.factory("GET", "/v1/clusters", [](Call& c) {
    Array items;
    for (Resource* res : c.world.collection("clusters").list(c.caller.projectID, c.now)) items.push_back(res->body);
    c.json(200, Object{{"clusters", std::move(items)}});
  });
  // The handler keeps a reference to the router, so the router must outlive it. When FindOwned
  // gives null, this handler adds no reply of its own.
  r.factory("GET", "/v1/clusters/{name}", [&r](Call& c) {
    if (Resource* res = FindOwned(c, *r.kind("clusters"), c.param("name"))) c.json(200, res->body);
  });
}

}  // namespace vesksim
