// The projects of an account: listed with the account's ceiling, added up to what the
// account's tier grants, inspected for what they hold, and deleted with everything in
// them once the caller types the project's name back.
#include <algorithm>

#include "sim/routes/tier.hpp"

namespace vesksim {

namespace {

// Allows 1 to 63 characters, the first a lower-case letter, matching the pattern quoted by
// createProject (one letter plus up to 62 more). "web-1" passes and "1web" does not. Unlike an OU
// label, a name may end in a hyphen.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 63 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-'; });
}

// Counts and compares projects by account. The pointers refer to the world's own entries, so use
// them before any project is erased.
std::vector<const Project*> accountProjects(const World& w, const std::string& tenantID) {
  std::vector<const Project*> out;
  for (const auto& [id, p] : w.projects) {
    if (p.tenantID == tenantID) out.push_back(&p);
  }
  return out;
}

// Returns an empty string for an unknown account as well as for one without a tier; callers show
// that as null or "none".
std::string tierOf(const World& w, const std::string& tenantID) {
  auto t = w.tenants.find(tenantID);
  return t == w.tenants.end() ? "" : t->second.tier;
}

void listProjects(Call& c) {
  const auto tenant = c.world.tenants.find(c.caller.tenantID);
  const std::string tier = tierOf(c.world, c.caller.tenantID);
  const QuotaTier* grants = FindQuotaTier(tier);
  Array rows;
  // The rows follow the projects the caller can address, while "held" counts those the account
  // owns. The two can differ: a project of another account is listed, marked with its tenant_id,
  // but does not count towards the limit.
  for (const std::string& id : c.caller.projects) {
    const Project& p = c.world.projects[id];
    Object row{{"id", id}, {"name", p.name}, {"tier", c.caller.tier}, {"current", id == c.caller.projectID}};
    if (p.tenantID != c.caller.tenantID) row.set("tenant_id", p.tenantID);
    rows.push_back(std::move(row));
  }
  // A tier with no known quota gives a null limit, which is distinct from a limit of zero.
  Object out{{"account_number_display", tenant == c.world.tenants.end() ? "" : tenant->second.accountNumber},
             {"tier", tier.empty() ? Value() : Value(tier)},
             {"held", static_cast<double>(accountProjects(c.world, c.caller.tenantID).size())},
             {"limit", grants ? Value(grants->projects) : Value()},
             {"projects", std::move(rows)}};
  c.json(200, out);
}

void createProject(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  const Value* name = body->find("name");
  if (!name) return c.invalid({{Array{"body", "name"}, "Field required", "missing"}});
  if (!name->isString() || !validName(name->asString())) {
    return c.invalid({{Array{"body", "name"}, "String should match pattern '^[a-z][a-z0-9-]{0,62}$'",
                       "string_pattern_mismatch"}});
  }
  // A project commits capacity the account is billed for: only its owner or an
  // administrator adds one (a machine credential acts for them at tier 2).
  const bool allowed = c.caller.kind == "user" ? [&] {
    // For a person the role decides, read from the stored user and not from the caller's tier; a
    // user no longer in the store is refused.
    auto u = c.world.users.find(c.caller.userID);
    return u != c.world.users.end() && (u->second.role == "customer-admin" || u->second.role == "admin");
  }()
                                                : c.caller.tier >= 2;
  if (!allowed) {
    return c.detail(403, "adding a project is reserved to the account's Propriétaire or Administrateur");
  }
  const std::string tier = tierOf(c.world, c.caller.tenantID);
  const QuotaTier* grants = FindQuotaTier(tier);
  const auto held = accountProjects(c.world, c.caller.tenantID);
  // Without a known quota tier the limit is 0, so even a first project is refused.
  const int limit = grants ? grants->projects : 0;
  // Uses >= because the new project is not counted yet: with a limit of 3, holding 2 allows one
  // more and holding 3 does not. An account already above its limit is refused too.
  if (static_cast<int>(held.size()) >= limit) {
    return c.detail(409, "your account holds " + std::to_string(held.size()) + " of the " + std::to_string(limit) +
                             " project(s) its tier (" + (tier.empty() ? "none" : tier) +
                             ") grants; raising the ceiling is an operator action");
  }
  // Names are unique within an account only, so two accounts may use the same one. Deletion relies
  // on the name as its confirmation, which a duplicate would blur.
  for (const Project* p : held) {
    if (p->name == name->asString()) {
      return c.detail(409, "your account already holds a project named " + name->asString());
    }
  }
  Project p{NewHexID(), name->asString(), c.caller.tenantID};
  c.world.projects[p.id] = p;
  c.json(201, Object{{"id", p.id},
                     {"name", p.name},
                     {"tenant_id", p.tenantID},
                     {"tier", c.caller.tier},
                     {"quota_tier", tier},
                     {"created_at", c.stamp()}});
}

// The project the caller may address, or a 404 (another account's looks the same).
const Project* heldProject(Call& c) {
  const std::string id = c.param("project_id");
  auto it = c.world.projects.find(id);
  // Both failures give one answer, so the caller cannot tell whether a project they do not hold
  // exists.
  if (it == c.world.projects.end() || !c.holds(id)) {
    c.detail(404, "project " + id + " not found");
    return nullptr;
  }
  return &it->second;
}

// What sits in the project, per collection (collections it has nothing in are left out).
Object contentsOf(World& w, const std::string& projectID, Clock::time_point now, double* total) {
  // Counts by owner id across all collections and also writes the sum through total, which must
  // point to a valid double. projectContents shows the result as a preview, and deleteProject
  // returns it as the record of what went.
  Object counts;
  *total = 0;
  for (auto& [name, col] : w.collections) {
    const auto n = static_cast<double>(col.list(projectID, now).size());
    if (n > 0) counts.set(name, n);
    *total += n;
  }
  return counts;
}

void projectContents(Call& c) {
  const Project* p = heldProject(c);
  if (!p) return;
  double total = 0;
  Object counts = contentsOf(c.world, p->id, c.now, &total);
  // Credentials live outside the collections, so they are counted apart and leave "empty"
  // untouched: a project with two live credentials and no resources still reports empty as true.
  // Revoked ones are not counted.
  double credentials = 0;
  for (const auto& [id, cr] : c.world.credentials) {
    if (cr.projectID == p->id && !cr.revoked) ++credentials;
  }
  c.json(200, Object{{"project_id", p->id},
                     {"name", p->name},
                     {"empty", total == 0},
                     {"resources", std::move(counts)},
                     {"total", total},
                     {"credentials", credentials}});
}

// Every refusal comes before the first erase, so a rejected request leaves the project whole.
// After that the order is resources, credentials, then the project itself.
void deleteProject(Call& c) {
  const Project* p = heldProject(c);
  if (!p) return;
  auto body = c.bodyObject();
  if (!body) return;
  const Value* confirm = body->find("confirm");
  if (!confirm) return c.invalid({{Array{"body", "confirm"}, "Field required", "missing"}});
  // The comparison is exact, with no trimming or change of case.
  if (!confirm->isString() || confirm->asString() != p->name) {
    return c.detail(400, "confirm must repeat the project's name, " + p->name + ", exactly");
  }
  const auto credential = c.world.credentials.find(c.caller.credentialID);
  // Without this test the loop below would revoke the credential the caller is using. A caller
  // whose credential id is not in the store passes.
  if (credential != c.world.credentials.end() && credential->second.projectID == p->id) {
    return c.detail(409, "project " + p->name + " holds the credential making this call; delete it with a "
                                                "credential of another project");
  }
  // Counts the projects of the account that owns this one, which need not be the caller's account.
  if (accountProjects(c.world, p->tenantID).size() <= 1) {
    return c.detail(409, "project " + p->name + " is the account's last project; closing the account is an "
                                                "operator action");
  }
  double total = 0;
  // Must run before the erasing loop; afterwards every count would be zero and the reply would
  // show nothing destroyed.
  Object destroyed = contentsOf(c.world, p->id, c.now, &total);
  for (auto& [name, col] : c.world.collections) {
    for (Resource* r : col.list(p->id, c.now)) {
      const std::string gone = r->id;  // erase destroys the resource that holds the id
      col.erase(gone);
    }
  }
  // Credentials are marked revoked and keep their records. Those revoked earlier are skipped, so
  // their original time of revocation stands.
  for (auto& [id, cr] : c.world.credentials) {
    if (cr.projectID == p->id && !cr.revoked) {
      cr.revoked = true;
      cr.revokedAt = c.stamp();
    }
  }
  // Both are copied because p points at the entry the next line erases.
  const std::string id = p->id, name = p->name;
  c.world.projects.erase(id);
  c.json(200, Object{{"id", id}, {"name", name}, {"deleted", true}, {"destroyed", std::move(destroyed)}});
}

}  // namespace

// The contents route lets a caller see what a project holds before sending the DELETE that
// destroys it.
void RegisterProjects(Router& r) {
  r.api("GET", "/v1/projects", listProjects);
  r.api("POST", "/v1/projects", createProject);
  r.api("GET", "/v1/projects/{project_id}/contents", projectContents);
  r.api("DELETE", "/v1/projects/{project_id}", deleteProject);
}

}  // namespace vesksim
