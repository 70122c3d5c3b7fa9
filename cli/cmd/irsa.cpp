// Workload identity (IRSA) for the tenant's Kubernetes clusters: one configuration per
// cluster, shown, created and deleted.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `irsa` command group, which reads and writes workload identity configs through the
// gateway. Each builder ties its arguments to a run callback, and the callback calls a handler
// that forms the request on this path. Showing runs its own fetch and render inside watchRun,
// whereas the two writes describe what to do with the answer in the options they give to send.
// Create is keyed by a cluster id and delete by the config's own id, so the two arguments are not
// interchangeable.
const std::string kWorkloadIdentity = "/v1/workload-identity";

const std::vector<Column> kShowColumns = {
    {"ID", "id"}, {"CLUSTER", "cluster_id"}, {"ISSUER", "issuer_url"}, {"STATUS", "status"}, {"CREATED", "created_at"}};
// The same columns as the show table, less CREATED.
const std::vector<Column> kCreateColumns = {
    {"ID", "id"}, {"CLUSTER", "cluster_id"}, {"ISSUER", "issuer_url"}, {"STATUS", "status"}};

// ---- options ----

struct CreateOpts {
  std::string cluster;
};

struct DeleteOpts {
  // Id of the config, as in the ID column of show, not the id of its cluster.
  std::string id;
};

// ---- handlers ----

void showIdentities(App& app) {
  // Client and request are both made inside the callback, so every pass fetches the list anew
  // instead of rendering an earlier answer again.
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kWorkloadIdentity)), "workload_identities"),
               kShowColumns);
  });
}

// Create and delete repeat under --watch like the reads; a dry run shows the one write.
void createIdentity(App& app, const CreateOpts& o) {
  // For `vesk irsa create 8d2f4b6a-cluster` the body is {"cluster_id": "8d2f4b6a-cluster"}.
  const Request req = veskclient::Gateway("POST", kWorkloadIdentity, Object{{"cluster_id", o.cluster}});
  // Designated initialisers have to follow the order in which the option members are declared, so
  // keep this order when adding one.
  app.send(req, {.then = AsOneRow,
                 .columns = kCreateColumns,
                 .watched = true});
}

void deleteIdentity(App& app, const DeleteOpts& o) {
  const Request req = veskclient::Gateway("DELETE", memberPath(kWorkloadIdentity, o.id));
  // Deleting 0c5e7f19 gives the text "Workload identity 0c5e7f19 deleted", which carries its own
  // newline.
  app.send(req, {.done = "Workload identity " + o.id + " deleted\n", .watched = true});
}

// ---- builders ----

cmdtree::Command irsaShowCmd(App& app) {
  return cmdtree::Command("show", "Show this project's workload identity configs")
      .example("  vesk irsa show")
      .noArgs()
      .run([&app] { showIdentities(app); });
}

// Completes from the factory's cluster list rather than from the gateway path above, because the
// argument names a cluster that may have no config yet.
cmdtree::Command irsaCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create <cluster-id>", "Enable workload identity for a cluster (tier 1)")
      .example("  vesk irsa create 8d2f4b6a-cluster")
      .exactArgs(1, &o->cluster)
      .completeArgs(app.argList(veskclient::Factory("GET", "/v1/clusters"), "clusters"))
      .run([&app, o] { createIdentity(app, *o); });
}

cmdtree::Command irsaDeleteCmd(App& app) {
  // Shared with the run callback, since the parser writes the id through a raw pointer after this
  // function has returned.
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <id>", "Delete a workload identity config")
      .example("  vesk irsa delete 0c5e7f19 --yes")
      .exactArgs(1, &o->id)
      .completeArgs(app.argList(veskclient::Gateway("GET", kWorkloadIdentity), "workload_identities"))
      .run([&app, o] { deleteIdentity(app, *o); });
}

}  // namespace

cmdtree::Command irsaCmd(App& app) {
  return cmdtree::Command("irsa", "Workload identity — IRSA for tenant Kubernetes clusters")
      .noArgs()
      .add(irsaShowCmd(app))
      .add(irsaCreateCmd(app))
      .add(irsaDeleteCmd(app));
}

}  // namespace veskcmd
