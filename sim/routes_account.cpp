// Account endpoints of the gateway: who the caller is, scoped credentials, and
// the organisation's users.
#include <algorithm>

#include "router.hpp"
#include "util.hpp"

namespace vesksim {

namespace {

// Serves the caller's identity, the credentials of a project and the users of an organisation, all
// straight from the maps in the shared World. RegisterAccount binds each route to a handler, which
// validates the request, checks the caller's rights, changes the world and answers through one of
// the view builders. Validation collects field errors into a list and sends them together, while
// rights and conflicts stop at the first refusal. Platform admins may cross tenant borders for
// users, but not for credentials. The lookup helpers give null for an unknown id, which callers
// must test.
const Project* projectOf(const World& w, const std::string& id) {
  auto it = w.projects.find(id);
  return it == w.projects.end() ? nullptr : &it->second;
}

// An unknown or empty project id gives an empty name, so a view can still be built for a user
// without a project.
std::string projectName(const World& w, const std::string& id) {
  const Project* p = projectOf(w, id);
  return p ? p->name : "";
}

// Unknown tenants and projects show an empty name, whereas the email and client id are left out
// altogether when they do not apply.
void whoami(Call& c) {
  const Caller& k = c.caller;
  const auto tenant = c.world.tenants.find(k.tenantID);
  Array projects;
  for (const std::string& id : k.projects) projects.push_back(Object{{"id", id}, {"name", projectName(c.world, id)}});
  Object out{
      {"user_id", k.userID},
      {"kind", k.kind},
      {"tenant_id", k.tenantID},
      {"tenant_name", tenant == c.world.tenants.end() ? "" : tenant->second.name},
      {"project_id", k.projectID},
      {"project_name", projectName(c.world, k.projectID)},
      {"projects", std::move(projects)},
      {"tier", k.tier},
      {"tier_name", std::string(TierName(k.tier))},
      {"platform_admin", k.platformAdmin},
  };
  if (!k.email.empty()) out.set("email", k.email);
  if (!k.clientID.empty() && k.kind != "user") out.set("client_id", k.clientID);
  c.json(200, out);
}

// --- credentials ---

Object credentialView(const World& w, const Credential& cr) {
  // The client id, the secret and the token are deliberately absent, since the list uses this view
  // too; credentialCreate adds them to its own answer.
  return Object{
      {"id", cr.id},
      {"kind", cr.kind},
      {"tier", cr.tier},
      {"label", cr.label},
      {"project_id", cr.projectID},
      {"project_name", projectName(w, cr.projectID)},
      {"created_at", cr.createdAt},
      {"expires_at", cr.expiresAt.empty() ? Value() : Value(cr.expiresAt)},
      {"revoked", cr.revoked},
  };
}

// The credentials the caller may see: those of the addressed project.
bool visible(const Call& c, const Credential& cr) {
  // Tenant and project must both match, and platform admins get no exemption. Listing, usage and
  // revocation all rely on this one test.
  return cr.tenantID == c.caller.tenantID && cr.projectID == c.caller.projectID;
}

// The work runs in a fixed order: collect every field error, compare tiers, then build and store
// the credential. A refused request therefore leaves nothing behind.
void credentialCreate(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  std::vector<FieldError> errors;
  const Value* kind = body->find("kind");
  const Value* tier = body->find("tier");
  const Value* label = body->find("label");
  const Value* expires = body->find("expires_in_days");
  auto missing = [&](const char* name) { errors.push_back({Array{"body", name}, "Field required", "missing"}); };
  if (!kind) missing("kind");
  else if (!kind->isString() || (kind->asString() != "api-key" && kind->asString() != "mcp"))
    errors.push_back({Array{"body", "kind"}, "Input should be 'api-key' or 'mcp'", "literal_error"});
  // The cast to int and back detects fractions: 1.5 becomes 1 and is refused, while 2.0 passes.
  // The type test must come first, as the later branches read the value as a number.
  if (!tier) missing("tier");
  else if (!tier->isNumber() || tier->asNumber() != static_cast<double>(static_cast<int>(tier->asNumber())))
    errors.push_back({Array{"body", "tier"}, "Input should be a valid integer", "int_type"});
  else if (tier->asNumber() < 0)
    errors.push_back({Array{"body", "tier"}, "Input should be greater than or equal to 0", "greater_than_equal"});
  else if (tier->asNumber() > 2)
    errors.push_back({Array{"body", "tier"}, "Input should be less than or equal to 2", "less_than_equal"});
  if (!label) missing("label");
  else if (!label->isString())
    errors.push_back({Array{"body", "label"}, "Input should be a valid string", "string_type"});
  else if (label->asString().empty())
    errors.push_back({Array{"body", "label"}, "String should have at least 1 character", "string_too_short"});
  // A null is treated like a missing field and gives a credential without an expiry date.
  // Otherwise whole days from 1 to 365 are accepted.
  if (expires && !expires->isNull()) {
    if (!expires->isNumber() || expires->asNumber() != static_cast<double>(static_cast<int>(expires->asNumber())))
      errors.push_back({Array{"body", "expires_in_days"}, "Input should be a valid integer", "int_type"});
    else if (expires->asNumber() < 1)
      errors.push_back({Array{"body", "expires_in_days"}, "Input should be greater than or equal to 1", "greater_than_equal"});
    else if (expires->asNumber() > 365)
      errors.push_back({Array{"body", "expires_in_days"}, "Input should be less than or equal to 365", "less_than_equal"});
  }
  // Unknown keys are errors, so a misspelt optional field such as "expires_in_day" is reported and
  // not silently ignored.
  for (const auto& [k, v] : *body) {
    if (k != "kind" && k != "tier" && k != "label" && k != "expires_in_days")
      errors.push_back({Array{"body", k}, "Extra inputs are not permitted", "extra_forbidden"});
  }
  // Past this point kind, tier and label are known to be present and of the right type; the code
  // below dereferences them without further tests.
  if (!errors.empty()) return c.invalid(std::move(errors));

  const int wanted = static_cast<int>(tier->asNumber());
  // A caller may hand out its own tier or a lower one: tier 1 can mint 0 and 1, but asking for 2
  // gives 403.
  if (wanted > c.caller.tier) {
    c.detail(403, "a tier " + std::to_string(c.caller.tier) + " (" + std::string(TierName(c.caller.tier)) +
                      ") caller cannot mint a tier " + std::to_string(wanted) + " (" + std::string(TierName(wanted)) +
                      ") credential");
    return;
  }
  Credential cr;
  cr.id = NewUUID();
  {
    // Client ids are 18-digit decimal numbers, like the issuer's own.
    const std::string raw = RandomBytes(8);
    unsigned long long n = 0;
    // Packs the eight bytes into one 64-bit number, first byte highest. The bytes must be read as
    // unsigned, because a negative char would be sign-extended and overwrite the higher bits
    // already gathered.
    for (unsigned char b : raw) n = (n << 8) | b;
    // The remainder lies between 0 and 899999999999999999, so adding 100000000000000000 always
    // gives 18 digits with no leading zero.
    cr.clientID = std::to_string(100000000000000000ULL + n % 900000000000000000ULL);
  }
  cr.secret = RandomToken("", 32);
  cr.kind = kind->asString();
  cr.label = label->asString();
  cr.tenantID = c.caller.tenantID;
  cr.projectID = c.caller.projectID;
  cr.tier = wanted;
  cr.createdAt = NowRFC3339();
  // Seven days become 168 hours, added to two clocks: expiry counts from the request's own time,
  // while the text shown to the caller comes from the system clock.
  if (expires && expires->isNumber()) {
    const auto days = std::chrono::hours(24 * static_cast<int>(expires->asNumber()));
    cr.expiry = c.now + days;
    cr.expiresAt = RFC3339(std::chrono::system_clock::now() + days);
  }
  // The map takes a copy, so a field set on cr after this line would not reach the stored
  // credential.
  c.world.credentials[cr.id] = cr;
  // The personal access token: a bearer that lives as long as the credential.
  Token pat;
  pat.credentialID = cr.id;
  pat.clientID = cr.clientID;
  Object out = credentialView(c.world, cr);
  out.set("client_id", cr.clientID);
  out.set("client_secret", cr.secret);
  out.set("pat", c.world.issue(pat, -1));
  c.json(201, out);
}

void credentialList(Call& c) {
  bool includeRevoked = false;
  // Only the exact words "true" and "false" are accepted; "1" or "True" gets a validation error.
  // Without the parameter, revoked credentials stay hidden.
  if (auto v = c.req.queryValue("include_revoked")) {
    if (*v != "true" && *v != "false") {
      return c.invalid({{Array{"query", "include_revoked"}, "Input should be a valid boolean", "bool_parsing"}});
    }
    includeRevoked = *v == "true";
  }
  Array items;
  for (const auto& [id, cr] : c.world.credentials) {
    if (visible(c, cr) && (includeRevoked || !cr.revoked)) items.push_back(credentialView(c.world, cr));
  }
  c.json(200, Object{{"credentials", std::move(items)}});
}

void credentialUsage(Call& c) {
  Array items;
  for (const auto& [id, cr] : c.world.credentials) {
    // Revoked credentials are always skipped here, as this route has no parameter to include them.
    if (!visible(c, cr) || cr.revoked) continue;
    items.push_back(Object{{"id", cr.id},
                           {"label", cr.label},
                           {"tier", cr.tier},
                           {"last_used_at", cr.lastUsedAt.empty() ? Value() : Value(cr.lastUsedAt)}});
  }
  c.json(200, Object{{"credentials", std::move(items)}});
}

void credentialRevoke(Call& c) {
  auto it = c.world.credentials.find(c.param("credential_id"));
  // A credential of another project gets the same 404 as an unknown id, so the answer does not
  // reveal that it exists.
  if (it == c.world.credentials.end() || !visible(c, it->second)) {
    return c.detail(404, "credential " + c.param("credential_id") + " not found");
  }
  Credential& cr = it->second;
  if (cr.revoked) return c.codeMessage(409, "conflict", "credential " + cr.id + " is already revoked");
  // The entry is marked and kept, not erased. That lets the list still show it on request, and
  // lets a second revocation answer 409 instead of 404.
  cr.revoked = true;
  cr.revokedAt = NowRFC3339();
  c.json(200, Object{{"id", cr.id}, {"revoked", true}, {"revoked_at", cr.revokedAt}});
}

// --- org users ---

constexpr std::string_view kRoles[] = {"admin", "customer", "customer-viewer", "customer-engineer", "customer-admin"};

// The tenant id is added only for the listing across all tenants, where users could not otherwise
// be told apart by account. A user holds one role, wrapped in an array.
Object userView(const World& w, const User& u, bool withTenant) {
  Object o{{"user_id", u.id},
           {"email", u.email},
           {"display_name", u.displayName.empty() ? Value() : Value(u.displayName)},
           {"project_id", u.projectID},
           {"project_name", projectName(w, u.projectID)},
           {"state", u.state},
           {"roles", Array{u.role}},
           {"billing_access", u.billing}};
  if (withTenant) o.set("tenant_id", u.tenantID);
  return o;
}

// Lists one tenant's users, or everyone's for a platform admin with scope=all. A project_id only
// selects the tenant that owns it: users of that tenant's other projects are listed as well.
void orgUserList(Call& c) {
  const auto project = c.req.queryValue("project_id");
  const auto scope = c.req.queryValue("scope");
  if (scope && *scope != "all") {
    return c.invalid({{Array{"query", "scope"}, "Input should be 'all'", "literal_error"}});
  }
  // The check above leaves "all" as the sole possible value, so its presence is enough.
  const bool all = scope.has_value();
  if (all && !c.caller.platformAdmin) return c.detail(403, "scope=all is reserved to platform admins");
  std::string tenant = c.caller.tenantID;
  // An empty project_id counts as absent. With scope=all a given project must still exist, though
  // it does not narrow the result.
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
    if (all || u.tenantID == tenant) items.push_back(userView(c.world, u, all));
  }
  c.json(200, Object{{"users", std::move(items)}});
}

// Adds a user or updates one with the same address. The rights checks also settle the tenant,
// which must be known before the address is looked up.
void orgUserInvite(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  std::vector<FieldError> errors;
  const Value* email = body->find("email");
  const Value* role = body->find("role");
  const Value* name = body->find("display_name");
  const Value* project = body->find("project_id");
  // The search for '@' also rejects empty text, so front() and back() are never called on an empty
  // string. "a@b" passes, while "@b" and "a@" do not.
  if (!email) errors.push_back({Array{"body", "email"}, "Field required", "missing"});
  else if (!email->isString() || email->asString().find('@') == std::string::npos ||
           email->asString().front() == '@' || email->asString().back() == '@')
    errors.push_back({Array{"body", "email"}, "value is not a valid email address", "value_error"});
  if (!role) errors.push_back({Array{"body", "role"}, "Field required", "missing"});
  else if (!role->isString() || std::find(std::begin(kRoles), std::end(kRoles), role->asString()) == std::end(kRoles))
    errors.push_back({Array{"body", "role"},
                      "Input should be 'admin', 'customer', 'customer-viewer', 'customer-engineer' or 'customer-admin'",
                      "literal_error"});
  if (name && !name->isNull() && !name->isString())
    errors.push_back({Array{"body", "display_name"}, "Input should be a valid string", "string_type"});
  if (project && !project->isNull() && !project->isString())
    errors.push_back({Array{"body", "project_id"}, "Input should be a valid string", "string_type"});
  if (!errors.empty()) return c.invalid(std::move(errors));

  const std::string roleText = role->asString();
  const std::string projectID = project && project->isString() ? project->asString() : "";
  if (roleText == "admin") {
    // The right is tested before the project, so a caller who is not a platform admin gets 403
    // whether or not a project was given.
    if (!c.caller.platformAdmin) return c.detail(403, "only a platform admin may add an admin");
    if (!projectID.empty()) return c.detail(400, "an admin belongs to no account; drop project_id");
  }
  std::string tenant = c.caller.tenantID;
  std::string target = projectID.empty() ? c.caller.projectID : projectID;
  if (!projectID.empty()) {
    const Project* p = projectOf(c.world, projectID);
    if (!p) return c.detail(404, "project " + projectID + " not found");
    if (!c.caller.platformAdmin && p->tenantID != c.caller.tenantID) {
      return c.detail(403, "project " + projectID + " is not one of yours");
    }
    tenant = p->tenantID;
  } else if (c.caller.platformAdmin && roleText != "admin") {
    // Without this refusal the new customer would be placed in the platform admin's own tenant and
    // project, the defaults set above.
    return c.detail(400, "project_id is required when a platform admin invites a customer");
  }
  // An address belongs to one tenant at a time. A repeated invitation within that tenant updates
  // the user and answers 200, not 201, and a missing or null display_name keeps the old name.
  if (User* existing = c.world.userByEmail(email->asString())) {
    if (existing->tenantID != tenant) {
      return c.codeMessage(409, "conflict", "this address already belongs to another account");
    }
    existing->role = roleText;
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
  // Viewers get tier 0, "customer" and "customer-engineer" tier 1, and the rest, "admin" and
  // "customer-admin", tier 2. A role added to kRoles falls into that last case unless it is given
  // its own branch here.
  u.tier = roleText == "customer-viewer" ? 0 : roleText == "customer" || roleText == "customer-engineer" ? 1 : 2;
  c.world.users[u.id] = u;
  c.json(201, userView(c.world, u, false));
}

// Answers 404 itself before giving null, so callers must simply return. Except for platform
// admins, a user of another tenant looks the same as an unknown one. The pointer leads into the
// users map and is valid until that entry is erased.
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
  // The id is copied because erasing the entry destroys the user that u points to, and the answer
  // still needs it.
  const std::string id = u->id;
  c.world.users.erase(id);
  c.json(200, Object{{"user_id", id}, {"removed", true}});
}

// The user is looked up before the body is read, so an unknown user gives 404 even when the body
// is invalid too.
void orgUserBilling(Call& c) {
  User* u = findOrgUser(c, c.param("user_id"));
  if (!u) return;
  auto body = c.bodyObject();
  if (!body) return;
  const Value* enabled = body->find("enabled");
  if (!enabled) return c.invalid({{Array{"body", "enabled"}, "Field required", "missing"}});
  if (!enabled->isBool()) return c.invalid({{Array{"body", "enabled"}, "Input should be a valid boolean", "bool_type"}});
  u->billing = enabled->asBool();
  c.json(200, userView(c.world, *u, false));
}

}  // namespace

// The fixed path "usage" and the {credential_id} pattern do not compete, as one is registered for
// GET and the other for DELETE.
void RegisterAccount(Router& r) {
  r.api("GET", "/v1/whoami", whoami);
  r.api("POST", "/v1/credentials", credentialCreate);
  r.api("GET", "/v1/credentials", credentialList);
  r.api("GET", "/v1/credentials/usage", credentialUsage);
  r.api("DELETE", "/v1/credentials/{credential_id}", credentialRevoke);
  r.api("GET", "/v1/org/users", orgUserList);
  r.api("POST", "/v1/org/users/invite", orgUserInvite);
  r.api("DELETE", "/v1/org/users/{user_id}", orgUserRemove);
  r.api("PUT", "/v1/org/users/{user_id}/billing", orgUserBilling);
}

}  // namespace vesksim
