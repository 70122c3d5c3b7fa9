// Workload identity configurations on the gateway: one per ready cluster of the
// project, with the cluster's OIDC issuer; provisioning, then active.
#include "sim/kit.hpp"

namespace vesksim {

namespace {


// The project's configuration, or 404 in the gateway's words.
Resource* findIdentity(Call& c, const std::string& id) {
  Resource* r = c.world.collection(coll::kWorkloadIdentities).get(id, c.now);
  // An entry of another project gets the same 404 as an absent one, so the reply does not reveal
  // that the id exists. The reply is already written when this returns null, so the caller only
  // has to return.
  if (!r || r->project != c.caller.projectID) {
    c.detail(404, "workload identity config " + id + " not found");
    return nullptr;
  }
  return r;
}

// The checks run from cheap to specific: a readable body, the cluster_id field, the cluster's
// ownership and phase, then duplicates. Nothing is stored until they have all passed.
void createIdentity(Call& c, const ResourceKind& kind) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks chk(*body);
  const auto cluster = chk.text("cluster_id", true);
  if (chk.refuse(c)) return;
  Resource* k8s = FindOwned(c, coll::kClusters, *cluster);
  if (!k8s || !RequireState(c, *k8s, {"ready", "scaling"},
                            "cluster {id} is {state}; enable workload identity once it is ready", "phase")) {
    return;
  }
  // Scanning the project's own entries keeps one configuration per cluster: a second POST for the
  // same cluster gets 409 with the existing id. Deleting that entry frees the cluster for a new
  // one.
  for (Resource* r : c.world.collection(coll::kWorkloadIdentities).list(c.caller.projectID, c.now)) {
    if (StateOf(*r, "cluster_id") == *cluster) {
      return c.detail(409, "cluster " + *cluster + " already has workload identity (" + r->id + ")");
    }
  }
  // The id is "wi-" and the first twelve digits of a fresh hex id. No state is set here; the kind
  // passed in carries the build and ready states.
  Resource& made = CreateSettling(
      c.world, kind, c.caller.projectID,
      Object{{"id", "wi-" + NewHexID().substr(0, 12)},
             {"cluster_id", *cluster},
             {"issuer_url", "https://oidc.vesk-sim.test/" + c.caller.projectID + "/" + *cluster},
             {"created_at", c.stamp()}});
  c.json(201, made.body);
}

// ---- routes ----

void listIdentities(Call& c) {
  Array items;
  for (Resource* w : c.world.collection(coll::kWorkloadIdentities).list(c.caller.projectID, c.now)) items.push_back(w->body);
  c.json(200, Object{{"workload_identities", std::move(items)}});
}

void postIdentity(Call& c) { createIdentity(c, *c.router.kind(coll::kWorkloadIdentities)); }

void deleteIdentity(Call& c) {
  Resource* w = findIdentity(c, c.param("id"));
  if (!w) return;
  c.world.collection(coll::kWorkloadIdentities).erase(w->id);
  c.res.empty(204);
}

}  // namespace

void RegisterIrsa(Router& r) {
  // postIdentity looks this kind up by the same collection name and dereferences the result, so
  // the registration has to stay in step with it.
  r.addKind({.singular = "workload_identity",
             .plural = "workload_identities",
             .collection = coll::kWorkloadIdentities,
             .buildState = "provisioning",
             .readyState = "active"});
  r.api("GET", "/v1/workload-identity", listIdentities);
  r.api("POST", "/v1/workload-identity", postIdentity);
  r.api("DELETE", "/v1/workload-identity/{id}", deleteIdentity);
}

}  // namespace vesksim
