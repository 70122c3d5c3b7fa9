// Tenant administration for platform administrators: every tenant listed, one
// provisioned end to end (project, machine user, first credential), moved between
// quota tiers against the platform's sellable capacity, given its default network,
// stamped with a tier, spared a scheduled deletion, and closed accounts finalised or
// reopened. The control interface puts a tenant in any of those states.
#include <algorithm>
#include <cstdio>

#include "sim/routes/credential.hpp"
#include "sim/routes/tier.hpp"

namespace vesksim {

namespace {

// What the platform can sell, in vCPU: every tenant's tier commits its compute grant.
constexpr double kSellableCores = 1024;

// The 403 is written here, so a handler only returns on false. The handlers under /v1/tenants call
// this before anything else, so a caller without the right learns nothing about which tenants
// exist.
bool admin(Call& c) {
  if (c.caller.platformAdmin) return true;
  c.detail(403, "tenant administration is reserved to platform admins");
  return false;
}

// The tenant's first project: the one it is addressed by.
const Project* primaryProject(const World& w, const std::string& tenantID) {
  // First means first in the iteration order of the projects. The result is null for a tenant
  // without projects, as after finalizeAccount, and tenantView then shows a null project_id.
  for (const auto& [id, p] : w.projects) {
    if (p.tenantID == tenantID) return &p;
  }
  return nullptr;
}

// The pointer leads into the world's own tenants, so what a handler changes through it is stored
// at once.
Tenant* tenantOfProject(Call& c, const std::string& projectID) {
  auto p = c.world.projects.find(projectID);
  if (p == c.world.projects.end()) return nullptr;
  auto t = c.world.tenants.find(p->second.tenantID);
  return t == c.world.tenants.end() ? nullptr : &t->second;
}

// Returning the first match is enough because newAccountNumber does not hand out a number already
// in use.
Tenant* tenantByAccount(Call& c, const std::string& number) {
  for (auto& [id, t] : c.world.tenants) {
    if (t.accountNumber == number) return &t;
  }
  return nullptr;
}

Object tenantView(const Call& c, const Tenant& t) {
  const World& w = c.world;
  const Project* p = primaryProject(w, t.id);
  Object out{{"project_id", p ? Value(p->id) : Value()},
             {"tenant_id", t.id},
             {"name", t.name},
             {"tier", t.tier.empty() ? Value() : Value(t.tier)},
             {"account_number", t.accountNumber},
             {"status", t.status}};
  if (t.until) {
    // The window's end is kept on the clock of c.now, while clients need a calendar time. The time
    // left is therefore added to the wall clock: with 3600 seconds left at 12:00:00, the answer
    // says 13:00:00. A window already past gives a time in the past.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*t.until - c.now);
    out.set("window_ends_at", RFC3339(c.wall + left));
  }
  return out;
}

double committedCores(const World& w) {
  double total = 0;
  for (const auto& [id, t] : w.tenants) {
    // A finalized tenant gives its cores back to the pool. A closed one, or one scheduled for
    // deletion, still counts because it may yet return to active.
    if (t.status == "finalized") continue;
    if (const QuotaTier* q = FindQuotaTier(t.tier)) total += q->limit("compute", "cores");
  }
  return total;
}

// Answers 409 with the arithmetic when moving a tenant from one tier to another would
// commit more compute than the platform can sell.
bool admits(Call& c, const std::string& name, const std::string& from, const QuotaTier& to) {
  const QuotaTier* current = FindQuotaTier(from);
  // committedCores already includes the tenant's present tier, so only the difference is added. A
  // tenant without a tier has nothing to subtract and needs the full grant.
  const double extra = to.limit("compute", "cores") - (current ? current->limit("compute", "cores") : 0);
  const double committed = committedCores(c.world);
  // A move that needs no more cores passes even when the platform is already full. With 1000
  // committed, going from 16 to 32 cores makes 1016 and passes, while 16 to 64 makes 1048 and is
  // refused with 24 left. Reaching exactly 1024 is allowed.
  if (extra <= 0 || committed + extra <= kSellableCores) return true;
  auto n = [](double v) { return veskjson::FormatDefault(Value(v)); };
  c.detail(409, "moving " + name + " from " + (from.empty() ? "no tier" : from) + " to " + to.name + " needs " +
                    n(extra) + " more vCPU: " + n(committed) + " of the " + n(kSellableCores) +
                    " sellable vCPU are committed, leaving " + n(kSellableCores - committed));
  return false;
}

bool knownTier(Call& c, FieldChecks& checks, const std::optional<std::string>& tier) {
  // The tier error joins those already collected for other fields, so they are refused together.
  // An absent tier passes; whether one is required was settled when the field was read.
  if (tier && !FindQuotaTier(*tier)) checks.add("tier", "Input should be " + TierNames(), "literal_error");
  return !checks.refuse(c);
}

void listTenants(Call& c) {
  if (!admin(c)) return;
  Array rows;
  for (const auto& [id, t] : c.world.tenants) rows.push_back(tenantView(c, t));
  c.json(200, Object{{"tenants", std::move(rows)}});
}

std::string newAccountNumber(const World& w) {
  for (;;) {
    const std::string raw = RandomBytes(4);
    unsigned n = 0;
    // Four random bytes are folded into one number, first byte highest. The loop variable is
    // unsigned because a negative char would smear ones over the higher bits.
    for (unsigned char b : raw) n = (n << 8) | b;
    char buf[16];
    // The first group runs from 100 to 999 and so has no leading zero; the others are padded to
    // three digits. For n = 1234567 the groups are 667 + 100, 1371 % 1000 and 1, giving
    // "767-371-001".
    std::snprintf(buf, sizeof buf, "%03u-%03u-%03u", n % 900 + 100, (n / 900) % 1000, (n / 900000) % 1000);
    // A number already taken sends the loop round for new random bytes.
    if (std::none_of(w.tenants.begin(), w.tenants.end(), [&](const auto& t) { return t.second.accountNumber == buf; })) {
      return buf;
    }
  }
}

void createTenant(Call& c) {
  if (!admin(c)) return;
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks checks(*body);
  const auto name = checks.text("name", true);
  const auto tier = checks.text("tier", false);
  // The pattern is tested only when a name was read. The later uses of *name rely on knownTier
  // having refused a request without one.
  if (name && (name->size() < 2 || name->size() > 40 || name->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
                                                             std::string::npos)) {
    checks.add("name", "String should match pattern '^[a-z0-9-]{2,40}$'", "string_pattern_mismatch");
  }
  if (!knownTier(c, checks, tier)) return;
  for (const auto& [id, t] : c.world.tenants) {
    // Status is not considered, so the name of a finalized tenant stays taken.
    if (t.name == *name) return c.detail(409, "a tenant named " + *name + " already exists");
  }
  // A tier from the request has passed knownTier, so the lookup cannot come back empty. The
  // default has had no such check and must stay in the tier catalogue.
  const QuotaTier& grants = *FindQuotaTier(tier.value_or("discovery"));
  // Capacity is checked before anything is made, so a refusal leaves no tenant, project or
  // credential behind.
  if (!admits(c, *name, "", grants)) return;
  // One unit: the project with the tier's quota, the machine user and its first credential.
  Tenant t{NewHexID(), *name, newAccountNumber(c.world)};
  // The tier must be set before the tenant is copied into the world below, or the stored copy
  // would lack it.
  t.tier = grants.name;
  Project p{NewHexID(), *name, t.id};
  c.world.tenants[t.id] = t;
  // The project has to be stored before tenantView runs, which looks it up in the world to fill in
  // project_id.
  c.world.projects[p.id] = p;
  const Credential& cr = MintCredential(c.world, t.id, p.id, "api-key", *name + " bootstrap", 2, c.wall);
  Object out = tenantView(c, t);
  out.set("machine_user", cr.clientID);
  out.set("credential", Object{{"id", cr.id},
                               {"kind", cr.kind},
                               {"tier", cr.tier},
                               {"client_id", cr.clientID},
                               {"client_secret", cr.secret},
                               {"api_key", cr.clientID + ":" + cr.secret}});
  c.json(201, out);
}

void setTier(Call& c) {
  if (!admin(c)) return;
  Tenant* t = tenantOfProject(c, c.param("project_id"));
  if (!t) return c.detail(404, "tenant " + c.param("project_id") + " not found");
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks checks(*body);
  const auto tier = checks.text("tier", true);
  if (!knownTier(c, checks, tier)) return;
  // The old tier is copied out before it is overwritten, because the answer reports it and
  // compares it with the new one.
  const std::string previous = t->tier;
  // Quota sets are absolute: the same tier again changes nothing.
  if (previous != *tier && !admits(c, t->name, previous, *FindQuotaTier(*tier))) return;
  t->tier = *tier;
  c.json(200, Object{{"project_id", c.param("project_id")},
                     {"tier", *tier},
                     {"previous_tier", previous.empty() ? Value() : Value(previous)},
                     {"changed", previous != *tier}});
}

// Whether the tenant's window (grace or reopen) is still open.
bool windowOpen(const Call& c, const Tenant& t) { return t.until && c.now < *t.until; }

void cancelDeletion(Call& c) {
  if (!admin(c)) return;
  Tenant* t = tenantOfProject(c, c.param("project_id"));
  if (!t) return c.detail(404, "tenant " + c.param("project_id") + " not found");
  // The status comes first, so a tenant that was not due for deletion hears that and not that its
  // window has closed.
  if (t->status != "deletion_scheduled") return c.detail(409, "no deletion is scheduled for tenant " + t->name);
  if (!windowOpen(c, *t)) return c.detail(409, "the grace window of tenant " + t->name + " has closed");
  t->status = "active";
  // The end time goes along with the status; otherwise tenantView would keep showing
  // window_ends_at for an active tenant.
  t->until.reset();
  c.json(200, Object{{"project_id", c.param("project_id")}, {"status", t->status}, {"deletion_cancelled", true}});
}

// A resource of another family's collection, straight into its store.
void place(World& w, const std::string& collection, const std::string& project, Object body) {
  Resource r;
  // The body must carry a text "id". It is copied out before the body is moved into the resource,
  // after which the parameter can no longer be relied on.
  r.id = body.find("id")->asString();
  r.project = project;
  r.body = std::move(body);
  w.collection(collection).insert(std::move(r));
}

void tenantNetwork(Call& c) {
  if (!admin(c)) return;
  const std::string projectID = c.param("project_id");
  Tenant* t = tenantOfProject(c, projectID);
  if (!t) return c.detail(404, "tenant " + projectID + " not found");
  // The ids are kept on the tenant, not the project, and decide whether anything is made. A
  // repeated call answers 200 with the same ids, also when it comes through another project of
  // that tenant.
  const bool fresh = t->networkID.empty();
  if (fresh) {
    // The ids are drawn before the first resource is placed because network and subnet refer to
    // each other.
    t->networkID = NewUUID();
    t->subnetID = NewUUID();
    t->routerID = NewUUID();
    place(c.world, "networks", projectID,
          Object{{"id", t->networkID}, {"name", "default"}, {"status", "ACTIVE"}, {"admin_state_up", true},
                 {"subnets", Array{t->subnetID}}, {"router:external", false}, {"project_id", projectID}});
    place(c.world, "subnets", projectID,
          Object{{"id", t->subnetID}, {"name", "default"}, {"network_id", t->networkID}, {"cidr", "10.0.0.0/24"},
                 {"ip_version", 4}, {"gateway_ip", "10.0.0.1"}, {"enable_dhcp", true}, {"project_id", projectID}});
    place(c.world, "routers", projectID,
          Object{{"id", t->routerID}, {"name", "default"}, {"status", "ACTIVE"}, {"admin_state_up", true},
                 {"project_id", projectID}});
  }
  c.json(fresh ? 201 : 200, Object{{"project_id", projectID},
                                   {"network_id", t->networkID},
                                   {"subnet_id", t->subnetID},
                                   {"router_id", t->routerID},
                                   {"created", fresh}});
}

void backfillTiers(Call& c) {
  if (!admin(c)) return;
  Array stamped;
  double already = 0;
  for (auto& [id, t] : c.world.tenants) {
    // Only tenants without a tier are stamped, so a second run changes nothing and counts them as
    // already tiered.
    if (!t.tier.empty()) {
      ++already;
      continue;
    }
    t.tier = "discovery";
    stamped.push_back(t.name);
  }
  c.json(200, Object{{"stamped", std::move(stamped)}, {"already_tiered", already}, {"quota_changed", false}});
}

void finalizeAccount(Call& c) {
  if (!admin(c)) return;
  Tenant* t = tenantByAccount(c, c.param("account"));
  if (!t) return c.detail(404, "account " + c.param("account") + " not found");
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks checks(*body);
  const auto reason = checks.text("reason", false);
  if (checks.refuse(c)) return;
  if (t->status != "closed") return c.detail(409, "account " + t->accountNumber + " is not closed");
  // Inside the window a reason is required, and an empty one counts as missing. Once the window
  // has closed, or if there was none, the account can be finalised without it.
  if (windowOpen(c, *t) && reason.value_or("").empty()) {
    return c.detail(422, "account " + t->accountNumber +
                             " is inside its reopen window: finalising it early needs a reason, which is recorded");
  }
  // What remains goes: the projects with everything in them, and their credentials.
  std::vector<std::string> projects;
  // The ids are gathered first because erasing from the projects while looping over them would
  // invalidate the iteration.
  for (const auto& [id, p] : c.world.projects) {
    if (p.tenantID == t->id) projects.push_back(id);
  }
  for (const std::string& id : projects) {
    // Going through all the world's collections means a resource kind added later is cleared as
    // well, without a change here.
    for (auto& [name, col] : c.world.collections) {
      for (Resource* r : col.list(id, c.now)) {
        // The id is copied because it lives inside the resource being erased, and a reference to
        // it would not outlast that resource.
        const std::string gone = r->id;
        col.erase(gone);
      }
    }
    c.world.projects.erase(id);
  }
  for (auto& [id, cr] : c.world.credentials) {
    // Credentials are marked revoked, not erased, and are found by tenant, so one not tied to a
    // project listed above is caught too.
    if (cr.tenantID == t->id) cr.revoked = true;
  }
  // The tenant record itself stays, so its account number still resolves. The new status takes its
  // cores out of committedCores and makes further finalize or reopen calls fail as not closed.
  t->status = "finalized";
  t->until.reset();
  c.json(200, Object{{"account_number", t->accountNumber},
                     {"status", t->status},
                     {"reason", reason ? Value(*reason) : Value()},
                     {"projects_destroyed", static_cast<double>(projects.size())}});
}

void reopenAccount(Call& c) {
  if (!admin(c)) return;
  Tenant* t = tenantByAccount(c, c.param("account"));
  if (!t) return c.detail(404, "account " + c.param("account") + " not found");
  if (t->status != "closed") return c.detail(409, "account " + t->accountNumber + " is not closed");
  // Unlike finalising, reopening has no way round the window: once it has ended, no reason brings
  // the account back.
  if (!windowOpen(c, *t)) return c.detail(409, "the reopen window of account " + t->accountNumber + " has closed");
  t->status = "active";
  t->until.reset();
  c.json(200, Object{{"account_number", t->accountNumber}, {"status", t->status}});
}

// Control: {"tier": "growth" | null, "status": "closed", "window_s": 3600} on the tenant
// of a project (or the tenant id): the window is the grace or reopen window, from now.
void patchTenant(Call& c) {
  // The id is tried as a project first and then as a tenant. The second way is needed for a
  // finalized tenant, whose projects are gone.
  Tenant* t = tenantOfProject(c, c.param("id"));
  if (!t) {
    auto it = c.world.tenants.find(c.param("id"));
    t = it == c.world.tenants.end() ? nullptr : &it->second;
  }
  if (!t) return c.json(404, Object{{"error", "no tenant or project " + c.param("id")}});
  auto body = c.bodyObject();
  if (!body) return;
  // Leaving "tier" out keeps the current one, while null or anything else that is not text clears
  // it. The name is not looked up in the catalogue here.
  if (const Value* tier = body->find("tier")) t->tier = tier->isString() ? tier->asString() : "";
  if (const Value* status = body->find("status"); status && status->isString()) t->status = status->asString();
  if (const Value* window = body->find("window_s"); window && window->isNumber()) {
    // Fractions of a second are cut off, so 90.9 becomes 90. Zero or a negative number gives a
    // window that has already closed, which is how a test can reach the expired cases without
    // waiting.
    t->until = c.now + std::chrono::seconds(static_cast<long long>(window->asNumber()));
  }
  c.json(200, tenantView(c, *t));
}

}  // namespace

void RegisterTenant(Router& r) {
  r.api("GET", "/v1/tenants", listTenants);
  r.api("POST", "/v1/tenants", createTenant);
  r.api("POST", "/v1/tenants/backfill-tiers", backfillTiers);
  r.api("POST", "/v1/tenants/{project_id}/tier", setTier);
  r.api("POST", "/v1/tenants/{project_id}/deletion/cancel", cancelDeletion);
  r.api("POST", "/v1/tenants/{project_id}/network", tenantNetwork);
  r.api("POST", "/v1/tenants/accounts/{account}/finalize", finalizeAccount);
  r.api("POST", "/v1/tenants/accounts/{account}/reopen", reopenAccount);
  r.control("PATCH", "/tenants/{id}", patchTenant);
}

}  // namespace vesksim
