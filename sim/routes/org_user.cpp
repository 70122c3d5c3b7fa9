// The organisation's users: listed per account (or everywhere, for platform
// admins), invited, removed, their billing access switched.
#include <algorithm>

#include "sim/kit.hpp"

namespace vesksim {

namespace {

// Returns null for an unknown id and, unlike indexing the map, adds no entry.
const Project* projectOf(const World& w, const std::string& id) {
  auto it = w.projects.find(id);
  return it == w.projects.end() ? nullptr : &it->second;
}

// The accepted roles for an invitation; the error text in orgUserInvite spells out the same five,
// so the two must change together.
constexpr std::string_view kRoles[] = {"admin", "customer", "customer-viewer", "customer-engineer", "customer-admin"};

// Builds the public form of a user. An empty display name becomes null, and the single role is
// wrapped in an array. The tenant id is added on request, which orgUserList does when its rows
// span accounts.
Object userView(const World& w, const User& u, bool withTenant) {
  Object o{{"user_id", u.id},
           {"email", u.email},
           {"display_name", u.displayName.empty() ? Value() : Value(u.displayName)},
           {"project_id", u.projectID},
           {"project_name", ProjectName(w, u.projectID)},
           {"state", u.state},
           {"roles", Array{u.role}},
           {"billing_access", u.billing}};
  if (withTenant) o.set("tenant_id", u.tenantID);
  return o;
}

void orgUserList(Call& c) {
  const auto project = c.req.queryValue("project_id");
  const auto scope = c.req.queryValue("scope");
  // The parameter has one legal value, so its mere presence means "all" from here on.
  if (scope && *scope != "all") {
    return c.invalid({{Array{"query", "scope"}, "Input should be 'all'", "literal_error"}});
  }
  const bool all = scope.has_value();
  if (all && !c.caller.platformAdmin) return c.detail(403, "scope=all is reserved to platform admins");
  std::string tenant = c.caller.tenantID;
  // The project only selects an account: the reply holds all users of the account that owns it,
  // not just those of that project. An empty value counts as absent, leaving the caller's own
  // account.
  if (project && !project->empty()) {
    const Project* p = projectOf(c.world, *project);
    if (!p) return c.detail(404, "project " + *project + " not found");
    if (!c.caller.platformAdmin && p->tenantID != c.caller.tenantID) {
      return c.detail(403, "project " + *project + " is not one of yours");
    }
    tenant = p->tenantID;
  }
  Array items;
  for (const auto& [id, u] : c.world.users) {
    // With scope=all the tenant is ignored, though a project_id given alongside it must still
    // exist.
    if (all || u.tenantID == tenant) items.push_back(userView(c.world, u, all));
  }
  c.json(200, Object{{"users", std::move(items)}});
}

void orgUserInvite(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  // Field errors are collected and sent together, so the caller sees every bad field at once.
  std::vector<FieldError> errors;
  const Value* email = body->find("email");
  const Value* role = body->find("role");
  const Value* name = body->find("display_name");
  const Value* project = body->find("project_id");
  // The order of the tests matters: front() and back() are read only after an '@' was found, which
  // proves the string is not empty. "a@b" passes, while "@b" and "a@" do not.
  if (!email) errors.push_back({Array{"body", "email"}, "Field required", "missing"});
  else if (!email->isString() || email->asString().find('@') == std::string::npos ||
           email->asString().front() == '@' || email->asString().back() == '@')
    errors.push_back({Array{"body", "email"}, "value is not a valid email address", "value_error"});
  if (!role) errors.push_back({Array{"body", "role"}, "Field required", "missing"});
  else if (!role->isString() || std::find(std::begin(kRoles), std::end(kRoles), role->asString()) == std::end(kRoles))
    errors.push_back({Array{"body", "role"},
                      "Input should be 'admin', 'customer', 'customer-viewer', 'customer-engineer' or 'customer-admin'",
                      "literal_error"});
  // A null is accepted and treated as if the field were absent, here and for project_id.
  if (name && !name->isNull() && !name->isString())
    errors.push_back({Array{"body", "display_name"}, "Input should be a valid string", "string_type"});
  if (project && !project->isNull() && !project->isString())
    errors.push_back({Array{"body", "project_id"}, "Input should be a valid string", "string_type"});
  // Past this point email and role are known to be present and to be strings, so they are read
  // without further tests.
  if (!errors.empty()) return c.invalid(std::move(errors));

  const std::string roleText = role->asString();
  const std::string projectID = project && project->isString() ? project->asString() : "";
  // Adding an admin needs a platform admin and no project, and both are settled before any project
  // is looked up.
  if (roleText == "admin") {
    if (!c.caller.platformAdmin) return c.detail(403, "only a platform admin may add an admin");
    if (!projectID.empty()) return c.detail(400, "an admin belongs to no account; drop project_id");
  }
  std::string tenant = c.caller.tenantID;
  // Without a project_id the new user lands in the caller's current project; for an admin this
  // value is dropped when the user is built.
  std::string target = projectID.empty() ? c.caller.projectID : projectID;
  if (!projectID.empty()) {
    const Project* p = projectOf(c.world, projectID);
    if (!p) return c.detail(404, "project " + projectID + " not found");
    if (!c.caller.platformAdmin && p->tenantID != c.caller.tenantID) {
      return c.detail(403, "project " + projectID + " is not one of yours");
    }
    // The account follows from the project, so a platform admin can invite into an account other
    // than their own.
    tenant = p->tenantID;
  } else if (c.caller.platformAdmin && roleText != "admin") {
    // Reached only without a project_id. A platform admin has to name the project, since the
    // caller's own account is not assumed to be the customer's.
    return c.detail(400, "project_id is required when a platform admin invites a customer");
  }
  // The search covers users of every account, so an address can belong to only one: a match
  // elsewhere is a conflict. Within the same account the invitation updates the user in place and
  // answers 200 instead of creating a second entry.
  if (User* existing = c.world.userByEmail(email->asString())) {
    if (existing->tenantID != tenant) {
      return c.codeMessage(409, "conflict", "this address already belongs to another account");
    }
    existing->role = roleText;
    // A missing or null name leaves the present one alone.
    if (name && name->isString()) existing->displayName = name->asString();
    return c.json(200, userView(c.world, *existing, false));
  }
  User u;
  u.id = NewHexID();
  u.email = email->asString();
  u.displayName = name && name->isString() ? name->asString() : "";
  u.tenantID = tenant;
  u.projectID = roleText == "admin" ? "" : target;
  u.role = roleText;
  u.state = "invited";
  // The role sets the starting tier: 0 for customer-viewer, 1 for customer and customer-engineer,
  // and 2 for what remains, customer-admin and admin.
  u.tier = roleText == "customer-viewer" ? 0 : roleText == "customer" || roleText == "customer-engineer" ? 1 : 2;
  c.world.users[u.id] = u;
  c.json(201, userView(c.world, u, false));
}

// Finds a user the caller may manage, or writes the 404 itself and returns null, so callers just
// return. A user of another account looks the same as an unknown one, except to a platform admin,
// who reaches all accounts.
User* findOrgUser(Call& c, const std::string& id) {
  auto it = c.world.users.find(id);
  if (it == c.world.users.end() || (!c.caller.platformAdmin && it->second.tenantID != c.caller.tenantID)) {
    c.detail(404, "user " + id + " not found");
    return nullptr;
  }
  return &it->second;
}

void orgUserRemove(Call& c) {
  User* u = findOrgUser(c, c.param("user_id"));
  if (!u) return;
  if (u->id == c.caller.userID) return c.codeMessage(409, "conflict", "you cannot remove yourself");
  // Copied first, because the erase destroys the user that the pointer refers to and the reply
  // still needs the id.
  const std::string id = u->id;
  c.world.users.erase(id);
  c.json(200, Object{{"user_id", id}, {"removed", true}});
}

void orgUserBilling(Call& c) {
  User* u = findOrgUser(c, c.param("user_id"));
  if (!u) return;
  auto body = c.bodyObject();
  if (!body) return;
  const Value* enabled = body->find("enabled");
  if (!enabled) return c.invalid({{Array{"body", "enabled"}, "Field required", "missing"}});
  if (!enabled->isBool()) return c.invalid({{Array{"body", "enabled"}, "Input should be a valid boolean", "bool_type"}});
  // The pointer leads into the stored user, so this assignment is the whole update; no write back
  // is needed.
  u->billing = enabled->asBool();
  c.json(200, userView(c.world, *u, false));
}

}  // namespace

void RegisterOrgUser(Router& r) {
  r.api("GET", "/v1/org/users", orgUserList);
  r.api("POST", "/v1/org/users/invite", orgUserInvite);
  r.api("DELETE", "/v1/org/users/{user_id}", orgUserRemove);
  r.api("PUT", "/v1/org/users/{user_id}/billing", orgUserBilling);
}

}  // namespace vesksim
