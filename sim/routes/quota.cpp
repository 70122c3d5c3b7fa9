// A project's quota: the tier that governs it, its limits per domain and what is used.
// A domain whose upstream is down (an entry of the quota_outages collection) reads
// "unavailable", never zero.
#include "sim/routes/quota.hpp"

#include "sim/routes/tier.hpp"

namespace vesksim {

namespace {

// The resources of a collection in the project; none when no family made the collection.
std::vector<Resource*> held(World& w, const std::string& collection, const std::string& projectID,
                            Clock::time_point now) {
  // Looking the collection up with find keeps a measurement from adding an empty collection to the
  // world.
  auto it = w.collections.find(collection);
  if (it == w.collections.end()) return {};
  return it->second.list(projectID, now);
}

// Items without the member add 0, so one incomplete resource does not spoil the total.
double sum(const std::vector<Resource*>& items, std::string_view member) {
  double total = 0;
  for (const Resource* r : items) total += NumberOr(r->body, member, 0);
  return total;
}

void showQuota(Call& c) {
  std::string projectID = c.caller.projectID;
  // An empty "project" parameter counts as not given, and the caller's own project is shown.
  if (auto wanted = c.req.queryValue("project"); wanted && !wanted->empty()) {
    // An unknown project and one the caller does not hold get the same 404, so the answer does not
    // tell them apart. The 403 below is for a project the caller does hold but is not currently
    // acting in.
    if (!c.world.projects.count(*wanted) || !c.holds(*wanted)) return c.detail(404, "project " + *wanted + " not found");
    if (*wanted != c.caller.projectID && !c.caller.platformAdmin) {
      return c.detail(403, "reading another project's quotas is reserved to platform admins");
    }
    projectID = *wanted;
  }
  const Project& p = c.world.projects[projectID];
  const auto tenant = c.world.tenants.find(p.tenantID);
  // A project without a known tenant gets an empty tier name. When no tier is found, limits read 0
  // and the display name is null, while the measured usage is still shown.
  const std::string tierName = tenant == c.world.tenants.end() ? "" : tenant->second.tier;
  const QuotaTier* tier = FindQuotaTier(tierName);
  const Object usage = MeasureProject(c.world, projectID, c.now);
  Collection& outages = c.world.collection(coll::kQuotaOutages);
  Object domains;
  // The measured domains drive the loop, so an outage entry for a domain that MeasureProject does
  // not produce has no effect on the answer.
  for (const auto& [domain, used] : usage) {
    if (outages.get(domain, c.now)) {
      // The text replaces the whole limits and usage object, so a reader of "domains" has to
      // handle both shapes.
      domains.set(domain, "unavailable");
      continue;
    }
    Object limits;
    // Limits are asked for exactly the metrics that were measured, which keeps the two objects in
    // step. A metric added to MeasureProject shows up here by itself.
    for (const auto& [metric, amount] : used.asObject()) limits.set(metric, tier ? tier->limit(domain, metric) : 0);
    domains.set(domain, Object{{"limits", std::move(limits)}, {"usage", used}});
  }
  c.json(200, Object{{"project_id", projectID},
                     {"project_name", p.name},
                     {"tier", tierName.empty() ? Value() : Value(tierName)},
                     {"tier_display_name", tier ? Value(tier->displayName) : Value()},
                     {"domains", std::move(domains)}});
}

}  // namespace

Object MeasureProject(World& w, const std::string& projectID, Clock::time_point now) {
  const auto servers = held(w, "servers", projectID, now);
  double cores = 0, ramMB = 0;
  for (const Resource* s : servers) {
    const Value* flavor = s->body.find("flavor");
    const std::string id = flavor ? flavor->getString("id") : "";
    auto flavors = w.collections.find("flavors");
    const Resource* f = flavors == w.collections.end() || id.empty() ? nullptr : flavors->second.get(id, now);
    // A server whose flavor is missing or unknown counts as 1 vCPU and 2048 MB. One server with 4
    // vCPU and 8192 MB plus one without a flavor give 5 cores and 10240 MB, reported as 10 GB.
    cores += f ? NumberOr(f->body, "vcpus", 1) : 1;
    ramMB += f ? NumberOr(f->body, "ram", 2048) : 2048;
  }
  const auto volumes = held(w, "volumes", projectID, now);
  const auto clusters = held(w, "clusters", projectID, now);
  double nodes = 0;
  for (const Resource* k : clusters) {
    const Value* workers = k->body.find("workers");
    // The desired worker count is used, so a cluster weighs its full size as soon as it is asked
    // for.
    nodes += workers && workers->isObject() ? NumberOr(workers->asObject(), "desired", 0) : 0;
  }
  const auto buckets = held(w, "buckets", projectID, now);
  // This serves the collections where only the number matters. Servers, volumes, clusters and
  // buckets are fetched above because their members are added up as well.
  auto count = [&](const std::string& collection) {
    return static_cast<double>(held(w, collection, projectID, now).size());
  };
  // These domain and metric names are the keys showQuota hands to the tier's limit lookup and
  // callers hand to Measured, so renaming one here means renaming it there too.
  return Object{
      {"compute", Object{{"instances", static_cast<double>(servers.size())}, {"cores", cores}, {"ram_gb", ramMB / 1024}}},
      {"block_storage", Object{{"volumes", static_cast<double>(volumes.size())},
                               {"gigabytes", sum(volumes, "size")},
                               {"snapshots", count("snapshots")},
                               {"backups", count("backups")}}},
      {"network", Object{{"networks", count("networks")},
                         {"floating_ips", count("floatingips")},
                         {"routers", count("routers")},
                         {"security_groups", count("security_groups")}}},
      {"kubernetes", Object{{"clusters", static_cast<double>(clusters.size())}, {"nodes", nodes}}},
      {"object_storage", Object{{"buckets", static_cast<double>(buckets.size())}, {"gigabytes", sum(buckets, "size_gb")}}},
  };
}

// A missing domain, one that is not an object and a missing metric all read as 0, so the caller
// cannot tell them from a measured zero.
double Measured(const Object& usage, std::string_view domain, std::string_view metric) {
  const Value* d = usage.find(domain);
  return d && d->isObject() ? NumberOr(d->asObject(), metric, 0) : 0;
}

void RegisterQuota(Router& r) {
  // Entries are identified by their domain, which is what lets showQuota look up an outage
  // directly by domain name.
  r.addKind({.singular = "quota_outage", .plural = "quota_outages", .idField = "domain", .stateField = ""});
  r.api("GET", "/v1/quotas", showQuota);
}

}  // namespace vesksim
