// Kubernetes clusters from the cluster factory: list, get (with their LoadBalancer
// services), create, scale, autoscaling, delete, and the admin kubeconfig read through
// the gateway's Kubernetes proxy.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "sys/crypto.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `cluster` command tree on top of the cluster factory. Handlers turn parsed options
// into factory requests under /v1/clusters: reads are rendered directly, changes go through
// app.send, and deletion is confirmed first. Kubeconfig is the exception, as it reads a Secret
// through the Kubernetes proxy and prints the decoded bytes. Options structs are shared with the
// run callbacks, and optional fields mark flags where zero is a meaningful value.
const std::string kClusters = "/v1/clusters";

// Encodes the name as one segment; the suffixes "/scale" and "/autoscaling" are appended to the
// result afterwards so that they remain real path steps.
std::string clusterPath(const std::string& name) { return memberPath(kClusters, name); }

// Shared by list, get, create and scale, so a cluster shows the same columns in all four; a change
// here alters each of them.
const std::vector<Column> kClusterColumns = {
    {"NAME", "name"},
    {"PHASE", "phase"},
    {"VERSION", "version"},
    {"ENDPOINT", "endpoint"},
    {"READY", "workers.ready"},
    {"DESIRED", "workers.desired"},
    {"AUTOSCALING", "autoscaling.enabled"},
};
const std::vector<Column> kServiceColumns = {
    {"NAMESPACE", "namespace"}, {"NAME", "name"}, {"ADDRESS", "address"}, {"PORTS", "ports"}};

// ---- options and requests ----

struct NameOpts {
  std::string name;
};

struct CreateOpts {
  std::string name, version, flavor, image;
  // Sent only when given, so that the factory's defaults (which help names) apply otherwise.
  std::optional<int64_t> workers = 1, cpReplicas = 1;
};

struct ScaleOpts {
  std::string name;
  // The flag is Required, so -1 is only a filler until parsing replaces it. Zero could not serve
  // as the marker, because scaling to 0 workers is a valid request.
  int64_t workers = -1;
};

struct AutoscalingOpts {
  std::string name;
  bool enabled = true;
  // Optional rather than zero by default, because `--min 0` and `--max 0` are real values.
  // autoscalingRequest needs to know whether max was given, and clusterAutoscaling reports either
  // one when it goes unused.
  std::optional<int64_t> min, max;
};

Request createRequest(const CreateOpts& o) {
  Object body{{"name", o.name}};
  // An empty text leaves the key out altogether instead of sending "", which is how the factory
  // gets to apply its own version, flavor and image.
  if (!o.version.empty()) body.set("version", o.version);
  if (!o.flavor.empty()) body.set("flavor", o.flavor);
  if (!o.image.empty()) body.set("image", o.image);
  if (o.workers) body.set("worker_count", *o.workers);
  if (o.cpReplicas) body.set("cp_replicas", *o.cpReplicas);
  return veskclient::Factory("POST", kClusters, std::move(body));
}

// The autoscaling body, after the two rules the factory cannot check for us: a ceiling
// must be named, and the range must not be empty.
Request autoscalingRequest(const AutoscalingOpts& o) {
  // When disabling, this single field is the whole body: min and max are neither checked nor sent,
  // so `--enabled=false --min 4 --max 3` is accepted.
  Object body{{"enabled", o.enabled}};
  if (o.enabled) {
    if (!o.max) {
      throw usageError(
          "--max is required when enabling autoscaling: the ceiling is what tenant-quota admission charges, so it "
          "cannot default");
    }
    // A missing floor becomes 0 and is sent explicitly. Retuning with `--max 5` alone therefore
    // sends min 0 and max 5; it does not keep an earlier floor.
    const int64_t min = o.min.value_or(0);
    // Equal bounds pass: min 3 with max 3 pins the size, while min 4 with max 3 is refused.
    if (*o.max < min) {
      throw usageError("--min " + std::to_string(min) + " exceeds --max " + std::to_string(*o.max) +
                       ": an empty range gives the autoscaler no legal size to converge to");
    }
    body.set("min", min);
    body.set("max", *o.max);
  }
  return veskclient::Factory("PATCH", clusterPath(o.name) + "/autoscaling", std::move(body));
}

// ---- handlers ----

void listClusters(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Factory("GET", kClusters)), "clusters"), kClusterColumns);
  });
}

void getCluster(App& app, const NameOpts& o) {
  veskclient::Client c = app.client();
  const Value cluster = c.Send(veskclient::Factory("GET", clusterPath(o.name)));
  // Rendered ahead of the format check, so json and yaml output is already complete when the
  // function returns below.
  app.render(cluster, kClusterColumns);
  // Under json and yaml the cluster, which holds its load_balancers, is the whole
  // answer: a second document after it would leave output no program can parse.
  if (app.format != "table") return;
  // A missing field, a value that is not an array and an empty array all end in the same "no
  // LoadBalancer services" line. The pointer refers into `cluster`, which must stay alive until
  // the render below.
  const Value* services = cluster.isObject() ? cluster.get("load_balancers") : nullptr;
  if (services && services->isArray() && !services->asArray().empty()) {
    app.print("LoadBalancer services:\n");
    app.render(*services, kServiceColumns);
  } else {
    app.print("no LoadBalancer services\n");
  }
}

void createCluster(App& app, const CreateOpts& o) {
  const Request req = createRequest(o);
  app.send(req, {.columns = kClusterColumns});
}

void scaleCluster(App& app, const ScaleOpts& o) {
  // The count is absolute, not a difference: on a cluster with 2 workers, `--workers 3` asks for 3
  // in total. The factory has the last word, and answers 409 while autoscaling is enabled.
  const Request req = veskclient::Factory("PATCH", clusterPath(o.name) + "/scale", Object{{"worker_count", o.workers}});
  app.send(req, {.columns = kClusterColumns});
}

void clusterAutoscaling(App& app, const AutoscalingOpts& o) {
  // Built first so that a missing --max or an empty range throws before anything is printed or
  // sent.
  const Request req = autoscalingRequest(o);
  if (!o.enabled) {
    // Both pairs deduce to pair<const char*, bool>; the braced list needs one common element type,
    // so an added entry must have the same shape.
    for (const auto& [flag, given] : {std::pair{"min", o.min.has_value()}, std::pair{"max", o.max.has_value()}}) {
      if (given) {
        // Just a note: the request to disable still goes out. With both flags given, two notes
        // appear, min first.
        app.note("--" + std::string(flag) + " is unused — --enabled=false clears the autoscaler annotations entirely");
      }
    }
  }
  app.send(req);
}

void deleteCluster(App& app, const NameOpts& o) {
  // Nothing is sent until this returns, so it has to remain the first step.
  app.confirm("Delete cluster " + o.name);
  const Request req = veskclient::Factory("DELETE", clusterPath(o.name));
  app.send(req);
}

// A credential: written to standard output exactly as decoded, never rendered, kept or logged.
void kubeconfig(App& app, const NameOpts& o) {
  veskclient::Client c = app.client();
  // The namespace comes from the active context, not from the command line, so the same cluster
  // name can lead to a different Secret under another context.
  const std::string& ns = app.ctx.clusterNamespace;
  // For cluster `demo` this reads the Secret demo-admin-kubeconfig. The suffix is joined before
  // encoding, so name and suffix form one path segment, and the nested memberPath call does the
  // same for the namespace.
  const Value secret = c.Send(veskclient::Secret(
      veskclient::Kubernetes("GET", memberPath(memberPath("api/v1/namespaces", ns) + "/secrets", o.name + "-admin-kubeconfig"))));
  const Value* data = secret.get("data");
  // "admin.conf" is one literal key with a dot in it, not a path into a nested object. An absent
  // data member and an empty value both give an empty string, so a single error below covers them.
  const std::string encoded = data && data->isObject() ? data->getString("admin.conf") : "";
  if (encoded.empty()) {
    throw failure("secret " + o.name + "-admin-kubeconfig in namespace " + ns +
                  " carries no admin.conf (control plane still provisioning?)");
  }
  // Kubernetes serves the values under a Secret's data in base64, so one decoding step yields the
  // YAML. An empty optional means malformed input and becomes an error instead of partial output.
  const std::optional<std::string> conf = vesksys::Base64Decode(encoded);
  if (!conf) throw failure("decode the admin.conf secret: illegal base64 data");
  // Reached only once decoding has succeeded, so a redirected file never receives half a
  // kubeconfig.
  app.print(*conf);
}

// ---- builders ----

cmdtree::CompletionHook clusterNames(App& app) {
  // Used by the subcommands that act on an existing cluster; create takes free text because its
  // name does not exist yet.
  return app.argList(veskclient::Factory("GET", kClusters), "clusters");
}

cmdtree::Command clusterListCmd(App& app) {
  return cmdtree::Command("list", "List clusters")
      .example("  vesk cluster list")
      .noArgs()
      .run([&app] { listClusters(app); });
}

cmdtree::Command clusterGetCmd(App& app) {
  auto o = std::make_shared<NameOpts>();
  return cmdtree::Command("get <name>", "Show one cluster's detail (incl. LoadBalancer services)")
      .example("  vesk cluster get demo")
      .exactArgs(1, &o->name)
      .completeArgs(clusterNames(app))
      .run([&app, o] { getCluster(app, *o); });
}

cmdtree::Command clusterCreateCmd(App& app) {
  // The flags and the name are written through raw pointers into this object when the command line
  // is parsed. The copy captured by the run lambda keeps it alive after the builder returns.
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create <name>", "Create a cluster (tier 1)")
      .example("  vesk cluster create demo --workers 2 --yes")
      .exactArgs(1, &o->name)
      .completeArgs(cmdtree::FreeText())
      .flag(&o->version, "version", "Kubernetes version (default: the factory's, vX.Y.Z)")
      .flag(&o->flavor, "flavor", "worker flavor (default: the factory's)")
      .completeFlag("flavor", flavorValues(app))
      .flag(&o->image, "image", "worker image (default: the factory's)")
      .completeFlag("image", imageValues(app))
      .flag(&o->workers, "workers", "worker count (0-10)")
      .flag(&o->cpReplicas, "cp-replicas", "control-plane replicas (1-3)")
      .run([&app, o] { createCluster(app, *o); });
}

cmdtree::Command clusterScaleCmd(App& app) {
  // Marking the flag as Required is what keeps the -1 in ScaleOpts from reaching the factory,
  // since scaleCluster sends whatever it finds there.
  auto o = std::make_shared<ScaleOpts>();
  return cmdtree::Command("scale <name>", "Scale the worker plane to an absolute count (tier 1)")
      .example("  vesk cluster scale demo --workers 3")
      .longHelp(
          "Scale the worker plane to an absolute count.\n\n"
          "Refused (409) while autoscaling is enabled: the cluster-autoscaler then owns the\n"
          "worker count, and two writers of one replica field flap capacity, each \"winning\"\n"
          "until the other's next pass. The ways out: `vesk cluster autoscaling <name>\n"
          "--enabled=false` returns the count to manual control, or retune the autoscaler's\n"
          "--min/--max range instead.")
      .exactArgs(1, &o->name)
      .completeArgs(clusterNames(app))
      .flag(&o->workers, "workers", "target worker count (required, 0-10)", cmdtree::Required)
      .run([&app, o] { scaleCluster(app, *o); });
}

cmdtree::Command clusterAutoscalingCmd(App& app) {
  // `enabled` starts as true, so `vesk cluster autoscaling demo` with no flags is a request to
  // enable and fails for want of --max. Turning it off has to be spelled --enabled=false.
  auto o = std::make_shared<AutoscalingOpts>();
  return cmdtree::Command("autoscaling <name>", "Enable, retune or disable worker autoscaling (tier 1)")
      .longHelp(
          "Enable, retune or disable worker autoscaling.\n\n"
          "Enabling hands the worker count to the cluster-autoscaler within [--min, --max].\n"
          "While it is enabled, scale is refused with 409 (one writer per replica count):\n"
          "retuning --min/--max with this command is how capacity moves meanwhile.\n"
          "--enabled=false returns the count to manual control.\n\n"
          "--max is required when enabling, and it is what tenant-quota admission charges: the\n"
          "autoscaler may reach the ceiling without a further API call, so the ceiling, not the\n"
          "current count, must fit the tier's worker-node grant next to the other clusters'\n"
          "worst cases. A breach is a 409 stating all the numbers.\n\n"
          "--min 0 parks the pool: the autoscaler may drain every worker while nothing is\n"
          "scheduled. A pool parked at 0 restarts on the next range change, not on pod pressure.")
      .example("  vesk cluster autoscaling demo --min 1 --max 5\n  vesk cluster autoscaling demo --enabled=false")
      .exactArgs(1, &o->name)
      .completeArgs(clusterNames(app))
      .flag(&o->enabled, "enabled", "true enables/retunes the autoscaler; false disables it (worker count becomes manual again)")
      .flag(&o->min, "min", "floor the autoscaler may shrink to (0 parks the pool)")
      .flag(&o->max, "max", "ceiling the autoscaler may reach (required when enabling; what quota admission charges, 0-10)")
      .run([&app, o] { clusterAutoscaling(app, *o); });
}

cmdtree::Command clusterDeleteCmd(App& app) {
  auto o = std::make_shared<NameOpts>();
  return cmdtree::Command("delete <name>", "Delete a cluster (tier 2; confirmation unless --yes)")
      .example("  vesk cluster delete demo\n"
               "  vesk cluster delete demo --yes")
      .exactArgs(1, &o->name)
      .completeArgs(clusterNames(app))
      .run([&app, o] { deleteCluster(app, *o); });
}

cmdtree::Command clusterKubeconfigCmd(App& app) {
  // Needs no more than the name: the Secret's name is derived from it, and the namespace is read
  // from the context when the handler runs.
  auto o = std::make_shared<NameOpts>();
  return cmdtree::Command("kubeconfig <name>",
                          "Print the cluster's admin kubeconfig (k8s read proxy; handle as a secret)")
      .longHelp(
          "Print the admin kubeconfig that the hosted control plane publishes, as raw YAML on\n"
          "stdout.\n\n"
          "The read goes through the API's Kubernetes read proxy (Secret <name>-admin-kubeconfig,\n"
          "key admin.conf, in the context's cluster namespace), because the factory's own\n"
          "kubeconfig endpoint is admin-gated.\n\n"
          "The output is a secret: pipe it to a file readable by you alone (mode 0600), never\n"
          "into logs.")
      .example("  (umask 077; vesk cluster kubeconfig demo > demo.kubeconfig)")
      .exactArgs(1, &o->name)
      .completeArgs(clusterNames(app))
      .run([&app, o] { kubeconfig(app, *o); });
}

}  // namespace

// Subcommands become reachable only by being added here. The run lambdas below it hold `app` by
// reference, so it must outlive the returned command.
cmdtree::Command clusterCmd(App& app) {
  return cmdtree::Command("cluster", "Kubernetes clusters (KaaS factory)")
      .noArgs()
      .add(clusterListCmd(app))
      .add(clusterGetCmd(app))
      .add(clusterCreateCmd(app))
      .add(clusterScaleCmd(app))
      .add(clusterAutoscalingCmd(app))
      .add(clusterDeleteCmd(app))
      .add(clusterKubeconfigCmd(app));
}

}  // namespace veskcmd
