// Kubernetes clusters of the cluster factory, keyed by name: provisioning, then ready;
// scaling by hand or by the autoscaler (one writer at a time), every worker count
// admitted against the tier's grant; deleting, then gone. The hosted control plane
// publishes each cluster's admin kubeconfig as a Secret behind the gateway's
// Kubernetes proxy.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "sim/kit.hpp"
#include "sim/routes/catalogue.hpp"

namespace vesksim {

namespace {

// Worker nodes a project's tier grants across all its clusters.
constexpr int64_t kWorkerGrant = 12;
// Cap for one cluster, below the grant for the whole project: clusters of 10 and 2 workers fill
// the grant of 12, and one more worker anywhere is refused.
constexpr int64_t kMaxWorkers = 10;
// createCluster's error text spells these versions out again, so change both together, and keep
// the default among them: it is applied without a check.
const std::vector<std::string> kVersions = {"v1.29.6", "v1.30.2", "v1.31.1"};
const char* const kDefaultVersion = "v1.30.2";
// Where the hosted control plane publishes admin kubeconfigs (the contexts' default).
const std::string kClusterNamespace = "default";

// Reads a number out of a nested object. A null pointer, a non-object, a missing key or a
// non-number gives the fallback; a fraction is cut off.
int64_t member(const Value* o, std::string_view key, int64_t fallback) {
  const Value* v = o && o->isObject() ? o->get(key) : nullptr;
  return v && v->isNumber() ? static_cast<int64_t>(v->asNumber()) : fallback;
}

bool autoscaling(const Resource& r) {
  const Value* a = r.body.find("autoscaling");
  const Value* e = a && a->isObject() ? a->get("enabled") : nullptr;
  return e && e->isBool() && e->asBool();
}

// This is the target and not the ready count, so workers still on their way already count against
// the grant.
int64_t desired(const Resource& r) { return member(r.body.find("workers"), "desired", 0); }

// What the cluster may grow to without another call: the autoscaler's ceiling, else its count.
int64_t worstCase(const Resource& r) {
  // With 2 workers desired and an autoscaling max of 6, the cluster counts as 6.
  return autoscaling(r) ? member(r.body.find("autoscaling"), "max", 0) : desired(r);
}

// The worst cases of the project's other clusters.
int64_t othersHeld(Call& c, const std::string& except) {
  // The named cluster is left out because its new count replaces the old one instead of adding to
  // it. A cluster being deleted frees its share at once, before it is gone.
  int64_t held = 0;
  for (Resource* r : c.world.collection(coll::kClusters).list(c.caller.projectID, c.now)) {
    if (r->id != except && StateOf(*r, "phase") != "deleting") held += worstCase(*r);
  }
  return held;
}

// Tenant-quota admission of a worker count: 409 with every number when it does not fit.
bool admitted(Call& c, const std::string& cluster, int64_t wanted, const std::string& what) {
  // With 7 held elsewhere, 5 more make 12 and fit, while 6 make 13 and are refused. On false the
  // 409 has been set, so callers must return without writing anything.
  const int64_t others = othersHeld(c, cluster);
  if (others + wanted <= kWorkerGrant) return true;
  c.detail(409, "tenant-quota admission refused " + what + ": " + std::to_string(wanted) + " worker node(s) + " +
                    std::to_string(others) + " held by the other clusters' worst cases = " +
                    std::to_string(others + wanted) + " > the tier's grant of " + std::to_string(kWorkerGrant) +
                    " worker nodes");
  return false;
}

// Each cluster's API server answers on this listener, under a path of its own, so that
// its kubeconfig's server and certificate authority hold up to a TLS handshake.
std::string endpointOf(const World& w, const std::string& name) { return w.baseURL + "/k8s/" + name; }

Object workers(int64_t ready, int64_t want) { return Object{{"ready", ready}, {"desired", want}}; }

// Builds a cluster as it looks once settled, with ready equal to desired; createCluster then winds
// back what is not true yet. It is also the kind's make function. c may be null, which leaves the
// endpoint empty, and seq only serves to name a cluster whose request has no name.
Object makeCluster(const Call* c, const std::string&, const Object& req, std::size_t seq, Wall at) {
  const std::string name = TextOr(req, "name", "sim-cluster-" + std::to_string(seq));
  const int64_t count = static_cast<int64_t>(NumberOr(req, "worker_count", 1));
  return Object{
      {"name", name},
      {"version", TextOr(req, "version", kDefaultVersion)},
      {"flavor", TextOr(req, "flavor", "m1.medium")},
      {"image", TextOr(req, "image", "Ubuntu-24.04")},
      {"cp_replicas", NumberOr(req, "cp_replicas", 1)},
      {"endpoint", c ? endpointOf(c->world, name) : ""},
      {"workers", workers(count, count)},
      {"autoscaling", Object{{"enabled", false}}},
      {"load_balancers", Array{}},
      {"created_at", RFC3339(at)},
  };
}

bool dnsLabel(const std::string& s, std::size_t max) {
  // The empty test must come first, because front and back need a character. The first character
  // must be a letter, so 9lives is refused although digits are allowed later. The casts to
  // unsigned char are needed because islower is undefined for negative values.
  if (s.empty() || s.size() > max || s.front() == '-' || s.back() == '-' || !std::islower(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return std::islower(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch)) || ch == '-';
  });
}

// A flavor or image given by id or unique name; the problem is added to the checks.
void checkRef(Call& c, FieldChecks& chk, const std::string& collection, const std::string& key,
              const std::optional<std::string>& ref) {
  // An absent reference is fine: makeCluster fills in its default.
  if (!ref) return;
  bool ambiguous = false;
  if (FindVisibleByRef(c, collection, *ref, &ambiguous)) return;
  chk.add(key, ambiguous ? key + " " + *ref + " names several; give its id" : key + " " + *ref + " does not exist",
          "value_error");
}

void createCluster(Call& c, const ResourceKind& kind) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks chk(*body);
  const auto name = chk.text("name", true);
  const auto version = chk.text("version", false);
  checkRef(c, chk, "flavors", "flavor", chk.text("flavor", false));
  checkRef(c, chk, "images", "image", chk.text("image", false));
  // The fallback of 1 must match the one makeCluster uses, since this count is what gets admitted
  // and makeCluster reads the body on its own.
  const int64_t count = chk.integer("worker_count", false, 0, kMaxWorkers).value_or(1);
  chk.integer("cp_replicas", false, 1, 3);
  if (name && !dnsLabel(*name, 40)) {
    chk.add("name", "name must be a DNS label of at most 40 characters (lower-case letters, digits, dashes)",
            "value_error");
  }
  if (version && std::find(kVersions.begin(), kVersions.end(), *version) == kVersions.end()) {
    chk.add("version", "version " + *version + " is not offered (v1.29.6, v1.30.2, v1.31.1)", "value_error");
  }
  // Past this point name holds a value, as it was asked for as required. The steps above only
  // gather problems, so one reply can list them together.
  if (chk.refuse(c)) return;
  // The lookup is by name alone, so a name held by another project is taken too. The endpoint path
  // /k8s/{name} depends on names being unique across projects.
  if (c.world.collection(coll::kClusters).get(*name, c.now)) return c.detail(409, "cluster " + *name + " already exists");
  if (!admitted(c, *name, count, "the new cluster")) return;
  Object made = makeCluster(&c, *name, *body, 0, c.wall);
  // Undoes the settled values for the time of provisioning: no endpoint yet and no worker ready.
  made.set("endpoint", "");
  made.set("workers", workers(0, count));
  Resource& r = CreateSettling(c.world, kind, c.caller.projectID, std::move(made));
  // Clears the resource's pending changes so that the step set next is the one that settles it.
  // That step brings the endpoint and worker count together with the phase: a request for 3
  // workers is answered with 0 of 3 ready and later shows 3 of 3.
  r.pending.clear();
  SettleLater(c.world, r, {}, Object{{"phase", "ready"}, {"endpoint", endpointOf(c.world, *name)}, {"workers", workers(count, count)}});
  c.json(201, r.body);
}

// Writes of the worker plane need a cluster at rest.
bool ready(Call& c, const Resource& r) {
  // Phase scaling is refused as well as provisioning and deleting, so a manual scale must settle
  // before the next change.
  return RequireState(c, r, {"ready"}, "cluster {id} is {state}; change its workers once it is ready", "phase");
}

void scaleCluster(Call& c, Resource& r) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks chk(*body);
  const auto count = chk.integer("worker_count", true, 0, kMaxWorkers);
  // The order keeps to one reply: when refuse has answered, ready is not called and cannot answer
  // a second time.
  if (chk.refuse(c) || !ready(c, r)) return;
  if (autoscaling(r)) {
    return c.detail(409, "cluster " + r.id +
                             " has autoscaling enabled: the cluster-autoscaler owns the worker count, and two "
                             "writers of one replica field flap capacity. Return the count to manual control with "
                             "`vesk cluster autoscaling " + r.id +
                             " --enabled=false`, or retune the autoscaler's --min/--max range instead");
  }
  // Only growth needs admission. A shrink cannot raise the project's total, so it goes through
  // even when the grant is already exhausted.
  if (*count > desired(r) && !admitted(c, r.id, *count, "the scale")) return;
  // Going from 2 to 5 workers shows ready 2 and desired 5 while scaling, then 5 and 5. desired
  // changes at once, so a request on another cluster already sees the new claim.
  const int64_t was = member(r.body.find("workers"), "ready", 0);
  SettleLater(c.world, r, {{"phase", "scaling"}, {"workers", workers(was, *count)}},
              Object{{"phase", "ready"}, {"workers", workers(*count, *count)}});
  c.json(200, r.body);
}

void autoscale(Call& c, Resource& r) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks chk(*body);
  const auto enabled = chk.boolean("enabled", true);
  // A missing min means 0, so it may be left out; max has no such default and is demanded below,
  // but only when enabling.
  const int64_t min = chk.integer("min", false, 0, kMaxWorkers).value_or(0);
  const auto max = chk.integer("max", false, 0, kMaxWorkers);
  if (enabled && *enabled) {
    // Presence is tested on the body and not on the parsed value, so a max of the wrong type is
    // not reported as missing as well.
    if (!body->contains("max")) chk.add("max", "max is required when enabling autoscaling", "missing");
    else if (max && *max < min) chk.add("max", "min must not exceed max", "value_error");
  }
  if (chk.refuse(c) || !ready(c, r)) return;
  // Switching off replaces the whole object, so the old min and max are dropped. The worker count
  // stays where it is, and the cluster's claim on the grant falls back from max to that count.
  if (!*enabled) {
    r.body.set("autoscaling", Object{{"enabled", false}});
    return c.json(200, r.body);
  }
  // The ceiling is admitted rather than the present count, because the autoscaler may later grow
  // to it without asking again.
  if (!admitted(c, r.id, *max, "the autoscaling ceiling")) return;
  // Moves the present target into the range: with 2 to 5, a count of 1 becomes 2 and a count of 7
  // becomes 5. std::clamp needs min not to exceed max, which the check above ensures.
  const int64_t count = std::clamp(desired(r), min, *max);
  r.body.set("autoscaling", Object{{"enabled", true}, {"min", min}, {"max", *max}});
  // The phase is not touched, so the cluster stays ready while its count settles.
  SettleLater(c.world, r, {{"workers", workers(member(r.body.find("workers"), "ready", 0), count)}},
              Object{{"workers", workers(count, count)}});
  c.json(200, r.body);
}

// The Kubernetes API's own error form.
void k8sStatus(Call& c, int code, const std::string& reason, const std::string& message) {
  // code is given twice, as the HTTP status and inside the body, because Kubernetes clients read
  // it from the Status object.
  c.json(code, Object{{"kind", "Status"},
                      {"apiVersion", "v1"},
                      {"metadata", Object{}},
                      {"status", "Failure"},
                      {"message", message},
                      {"reason", reason},
                      {"code", code}});
}

// The admin's client certificate of the cluster: issued on the first read and kept
// while the cluster lives, as the control plane keeps the Secret it wrote.
CertAndKey adminCert(Call& c, const Resource& r) {
  Collection& issued = c.world.collection(coll::kClusterAdminCerts);
  const std::string id = r.project + "/" + r.id;
  // The stored certificate counts only if its cluster_seq matches. A cluster deleted and created
  // again under the same name has the same key here, and the sequence number tells the two apart.
  if (const Resource* have = issued.get(id, c.now); have && NumberOr(have->body, "cluster_seq", -1) == static_cast<double>(r.seq)) {
    return {TextOr(have->body, "cert", ""), TextOr(have->body, "key", "")};
  }
  // Kubernetes reads the certificate's common name as the user and its organization as the group;
  // system:masters is the built-in group with full rights on the cluster.
  CertAndKey made = IssueClientCert(c.world.clusterCA.signer, "kubernetes-admin", "system:masters");
  // Any entry left by an earlier cluster of this name must go before the new one is inserted under
  // the same id.
  issued.erase(id);
  issued.insert(Resource{id, r.project, Object{{"cluster_seq", static_cast<double>(r.seq)}, {"cert", made.cert}, {"key", made.key}}, {}});
  return made;
}

std::string kubeconfigYAML(Call& c, const Resource& r) {
  const CertAndKey admin = adminCert(c, r);
  // Indentation is part of the YAML, so keep the spaces in these literals. The cluster, user and
  // context names refer to one another and current-context must repeat the context's name exactly,
  // or kubectl finds no server or credentials.
  return "apiVersion: v1\n"
         "kind: Config\n"
         "clusters:\n"
         "- cluster:\n"
         "    certificate-authority-data: " + Base64(c.world.clusterCA.trust) + "\n"
         "    server: " + endpointOf(c.world, r.id) + "\n"
         "  name: " + r.id + "\n"
         "contexts:\n"
         "- context:\n"
         "    cluster: " + r.id + "\n"
         "    user: kubernetes-admin\n"
         "  name: kubernetes-admin@" + r.id + "\n"
         "current-context: kubernetes-admin@" + r.id + "\n"
         "users:\n"
         "- name: kubernetes-admin\n"
         "  user:\n"
         "    client-certificate-data: " + Base64(admin.cert) + "\n"
         "    client-key-data: " + Base64(admin.key) + "\n";
}

void adminSecret(Call& c) {
  const std::string ns = c.param("ns");
  const std::string secret = c.param("secret");
  const std::string suffix = "-admin-kubeconfig";
  // demo-admin-kubeconfig gives the cluster demo. The size test is strict, so the bare suffix
  // gives an empty name and ends in the 404 below.
  const std::string cluster =
      secret.size() > suffix.size() && secret.ends_with(suffix) ? secret.substr(0, secret.size() - suffix.size()) : "";
  Resource* r = cluster.empty() ? nullptr : c.world.collection(coll::kClusters).get(cluster, c.now);
  // A wrong namespace, an unknown cluster, another project's cluster and one being deleted get the
  // same answer, so a caller cannot tell them apart.
  if (ns != kClusterNamespace || !r || r->project != c.caller.projectID || StateOf(*r, "phase") == "deleting") {
    return k8sStatus(c, 404, "NotFound", "secrets \"" + secret + "\" not found");
  }
  // While provisioning, data stays empty and no certificate is issued, so a client has to look for
  // the admin.conf key and not just for the Secret. The whole kubeconfig is Base64-encoded, as
  // Secret values are, on top of the encoded certificates inside it.
  Object data;
  // The control plane writes the Secret before it has a kubeconfig to put in it.
  if (StateOf(*r, "phase") != "provisioning") data.set("admin.conf", Base64(kubeconfigYAML(c, *r)));
  c.json(200, Object{{"kind", "Secret"},
                     {"apiVersion", "v1"},
                     {"metadata", Object{{"name", secret}, {"namespace", ns}}},
                     {"type", "Opaque"},
                     {"data", std::move(data)}});
}

// What a cluster's API server tells anyone who asks (kubectl version, a client's
// discovery): public information, readable without credentials.
void apiServerVersion(Call& c) {
  const std::string name = c.param("name");
  // There is no owner test, since this route has no caller to compare with. Until the cluster has
  // an endpoint, and once it is being deleted, it answers as if it were not there.
  Resource* r = c.world.collection(coll::kClusters).get(name, c.now);
  if (!r || StateOf(*r, "phase") == "provisioning" || StateOf(*r, "phase") == "deleting") {
    return k8sStatus(c, 404, "NotFound", "the server could not find the requested resource");
  }
  const std::string version = TextOr(r->body, "version", kDefaultVersion);
  // v1.30.2 gives major 1 and minor 30, with the patch number left to gitVersion. The zeros remain
  // if the text does not parse.
  int major = 0, minor = 0;
  std::sscanf(version.c_str(), "v%d.%d", &major, &minor);
  c.json(200, Object{{"major", std::to_string(major)},
                     {"minor", std::to_string(minor)},
                     {"gitVersion", version},
                     {"gitTreeState", "clean"},
                     {"goVersion", "go1.22.5"},
                     {"compiler", "gc"},
                     {"platform", "linux/amd64"}});
}

// ---- routes ----

void listClusters(Call& c) {
  Array items;
  for (Resource* res : c.world.collection(coll::kClusters).list(c.caller.projectID, c.now)) {
    items.push_back(res->body);
  }
  c.json(200, Object{{"clusters", std::move(items)}});
}

void showCluster(Call& c) {
  if (Resource* res = FindOwned(c, coll::kClusters, c.param("name"))) c.json(200, res->body);
}

// The kind is dereferenced without a test, so RegisterCluster must have added it to this router
// first.
void postCluster(Call& c) { createCluster(c, *c.router.kind(coll::kClusters)); }

void patchScale(Call& c) {
  if (Resource* res = FindOwned(c, coll::kClusters, c.param("name"))) scaleCluster(c, *res);
}

void patchAutoscaling(Call& c) {
  if (Resource* res = FindOwned(c, coll::kClusters, c.param("name"))) autoscale(c, *res);
}

void deleteCluster(Call& c) {
  Resource* res = FindOwned(c, coll::kClusters, c.param("name"));
  // A cluster may be deleted while it is still being built or scaled; only one already being
  // deleted is refused.
  if (!res || !RequireState(c, *res, {"provisioning", "ready", "scaling"}, "cluster {id} is already {state}", "phase")) {
    return;
  }
  DeleteSettling(c.world, *c.router.kind(coll::kClusters), *res);
  // 202 and not 200, because the cluster is still there in phase deleting until the deletion
  // settles.
  c.json(202, res->body);
}

}  // namespace

void RegisterCluster(Router& r) {
  // The state names here must match the literals that othersHeld, ready, adminSecret,
  // apiServerVersion and deleteCluster compare with. The phase scaling is not part of the kind;
  // scaleCluster sets it and settles it back to ready.
  r.addKind({.singular = "cluster",
             .plural = "clusters",
             .collection = coll::kClusters,
             .idField = "name",
             .stateField = "phase",
             .buildState = "provisioning",
             .readyState = "ready",
             .deletingState = "deleting",
             .make = makeCluster});
  r.factory("GET", "/v1/clusters", listClusters);
  r.factory("GET", "/v1/clusters/{name}", showCluster);
  r.factory("POST", "/v1/clusters", postCluster);
  r.factory("PATCH", "/v1/clusters/{name}/scale", patchScale);
  r.factory("PATCH", "/v1/clusters/{name}/autoscaling", patchAutoscaling);
  r.factory("DELETE", "/v1/clusters/{name}", deleteCluster);
  r.api("GET", "/v1/kubernetes/api/v1/namespaces/{ns}/secrets/{secret}", adminSecret);
  // Open to callers without credentials, so its handler must not rely on c.caller.
  r.add("GET", "/k8s/{name}/version", Guard::Open, 0, apiServerVersion);
}

}  // namespace vesksim
