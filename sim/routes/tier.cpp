// The quota-tier catalogue (GET /v1/tiers): the same table the projects, quota and
// tenant families admit against.
#include "sim/routes/tier.hpp"

namespace vesksim {

namespace {

// limits in the order: compute, block storage, network, kubernetes, object storage
std::vector<DomainGrants> grants(double instances, double cores, double ramGB, double volumes, double gigabytes,
                                 double networks, double floatingIPs, double clusters, double nodes, double buckets,
                                 double objectGB) {
  // Some limits are derived rather than passed in: snapshots and backups each reuse the volumes
  // figure, routers get half the networks and security groups five times as many. The standard
  // tier passes 10 networks, so it gets 5 routers and 50 security groups. The division is in
  // doubles, so an odd network count would give a fractional router limit.
  return {
      {"compute", {{"instances", instances}, {"cores", cores}, {"ram_gb", ramGB}}},
      {"block_storage", {{"volumes", volumes}, {"gigabytes", gigabytes}, {"snapshots", volumes}, {"backups", volumes}}},
      {"network", {{"networks", networks}, {"floating_ips", floatingIPs}, {"routers", networks / 2}, {"security_groups", networks * 5}}},
      {"kubernetes", {{"clusters", clusters}, {"nodes", nodes}}},
      {"object_storage", {{"buckets", buckets}, {"gigabytes", objectGB}}},
  };
}

std::string amount(double v) { return veskjson::FormatDefault(Value(v)); }

// The one-line summaries a table of tiers shows; the figures themselves are under "quota".
Object headlines(const QuotaTier& t) {
  // Goes through QuotaTier::limit, so a domain or metric spelled differently from the strings in
  // grants() shows up as "0" in the summary instead of failing.
  auto of = [&](std::string_view domain, std::string_view metric) { return amount(t.limit(domain, metric)); };
  return Object{
      {"compute", of("compute", "cores") + " vCPU · " + of("compute", "ram_gb") + " GB RAM · " +
                      of("compute", "instances") + " instances"},
      {"block_storage", of("block_storage", "gigabytes") + " GB · " + of("block_storage", "volumes") + " volumes"},
      {"network", of("network", "networks") + " networks · " + of("network", "floating_ips") + " floating IPs"},
      {"kubernetes", of("kubernetes", "clusters") + " clusters · " + of("kubernetes", "nodes") + " nodes"},
      {"object_storage", of("object_storage", "gigabytes") + " GB · " + of("object_storage", "buckets") + " buckets"},
  };
}

void listTiers(Call& c) {
  Array out;
  for (const QuotaTier& t : QuotaTiers()) {
    Object row = headlines(t);
    row.set("name", t.name);
    row.set("display_name", t.displayName);
    row.set("display_name_fr", t.displayNameFr);
    // TierGrants builds a fresh object, so adding the project count and the price here leaves the
    // shared catalogue untouched. Both sit beside the domain objects as plain numbers, so a reader
    // of "quota" can't assume that each value is an object.
    Object quota = TierGrants(t);
    quota.set("projects", t.projects);
    quota.set("monthly_price_eur", t.monthlyEUR);
    row.set("quota", std::move(quota));
    out.push_back(std::move(row));
  }
  // The default is a literal and must stay equal to a name in QuotaTiers().
  c.json(200, Object{{"tiers", std::move(out)}, {"default", "discovery"}});
}

}  // namespace

double QuotaTier::limit(std::string_view domain, std::string_view metric) const {
  for (const DomainGrants& d : domains) {
    // The domain has to match before the metric counts, because "gigabytes" exists under both
    // block_storage and object_storage: for the standard tier those are 2000 and 1000.
    if (d.domain != domain) continue;
    for (const Grant& g : d.grants) {
      if (g.metric == metric) return g.value;
    }
  }
  return 0;
}

const std::vector<QuotaTier>& QuotaTiers() {
  // Built once, on the first call, and constant from then on, which is why references and pointers
  // into it may be kept for the life of the program. Each row is positional: name, English and
  // French display names, projects, monthly price, then the domain limits.
  static const std::vector<QuotaTier> tiers = {
      {"discovery", "Discovery", "Découverte", 1, 0, grants(4, 8, 16, 4, 200, 2, 1, 1, 3, 2, 100)},
      {"standard", "Standard", "Standard", 3, 290, grants(16, 32, 64, 20, 2000, 10, 4, 3, 12, 10, 1000)},
      {"growth", "Growth", "Croissance", 10, 1150, grants(64, 128, 256, 100, 10000, 40, 16, 10, 60, 50, 10000)},
      {"enterprise", "Enterprise", "Entreprise", 25, 4600,
       grants(256, 512, 1024, 400, 50000, 100, 64, 40, 240, 200, 100000)},
      {"suspended", "Suspended", "Suspendu", 0, 0, grants(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)},
  };
  return tiers;
}

const QuotaTier* FindQuotaTier(std::string_view name) {
  for (const QuotaTier& t : QuotaTiers()) {
    // Points into the static table, so the caller neither owns nor frees it. The match is exact,
    // including case.
    if (t.name == name) return &t;
  }
  return nullptr;
}

Object TierGrants(const QuotaTier& t) {
  Object out;
  for (const DomainGrants& d : t.domains) {
    Object limits;
    for (const Grant& g : d.grants) limits.set(g.metric, g.value);
    out.set(d.domain, std::move(limits));
  }
  return out;
}

std::string TierNames() {
  std::string s;
  for (const QuotaTier& t : QuotaTiers()) {
    // The separator goes in front of each name but the first, so the list has no trailing comma.
    if (!s.empty()) s += ", ";
    s += "'" + t.name + "'";
  }
  return s;
}

void RegisterTier(Router& r) { r.api("GET", "/v1/tiers", listTiers); }

}  // namespace vesksim
