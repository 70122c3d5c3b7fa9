#include "auth.hpp"

#include "util.hpp"

#include "text/text.hpp"

namespace vesksim {

namespace {

// The access token the request bears; otherwise answers 401 and gives nullptr.
const Token* bearer(Call& c) {
  const std::string* auth = c.req.header("authorization");
  if (!auth || auth->size() <= 7 || vesktext::Lower(auth->substr(0, 7)) != "bearer ") {
    c.res.headers.emplace_back("WWW-Authenticate", "Bearer");
    c.detail(401, "Not authenticated");
    return nullptr;
  }
  auto it = c.world.tokens.find(auth->substr(7));
  if (it == c.world.tokens.end() || it->second.refresh) {
    c.detail(401, "invalid bearer token");
    return nullptr;
  }
  if (it->second.expiry && c.now >= *it->second.expiry) {
    c.detail(401, "bearer token expired");
    return nullptr;
  }
  return &it->second;
}

// The caller behind a machine token or personal access token: the credential's own
// project first, then its account's others. Answers 401 for a revoked or expired credential.
std::optional<Caller> credentialCaller(Call& c, const Token& t) {
  auto it = c.world.credentials.find(t.credentialID);
  if (it == c.world.credentials.end() || it->second.revoked) {
    c.detail(401, "the credential behind this token was revoked");
    return std::nullopt;
  }
  Credential& cred = it->second;
  if (cred.expiry && c.now >= *cred.expiry) {
    c.detail(401, "the credential behind this token expired");
    return std::nullopt;
  }
  cred.lastUsedAt = c.stamp();
  Caller k{.kind = cred.kind,
           .userID = cred.clientID,
           .clientID = cred.clientID,
           .credentialID = cred.id,
           .tenantID = cred.tenantID,
           .projectID = cred.projectID,
           .projects = {cred.projectID},
           .tier = cred.tier,
           .platformAdmin = cred.platformAdmin};
  // Then the account's other projects: a project the account adds is addressable by its
  // credentials at once.
  for (const auto& [id, p] : c.world.projects) {
    if (p.tenantID == k.tenantID && id != cred.projectID) k.projects.push_back(id);
  }
  return k;
}

// The caller behind a user login: every project of the user's tenant. Answers 401
// when the user is gone.
std::optional<Caller> userCaller(Call& c, const Token& t) {
  auto it = c.world.users.find(t.userID);
  if (it == c.world.users.end()) {
    c.detail(401, "the user behind this token no longer exists");
    return std::nullopt;
  }
  const User& u = it->second;
  Caller k{.kind = "user",
           .userID = u.id,
           .email = u.email,
           .clientID = t.clientID,
           .tenantID = u.tenantID,
           .projectID = u.projectID,
           .tier = u.tier,
           .platformAdmin = u.platformAdmin};
  for (const auto& [id, p] : c.world.projects) {
    if (p.tenantID == k.tenantID) k.projects.push_back(id);
  }
  return k;
}

// Switches the caller to the project the X-VESK-Project header names (by id or name);
// answers 403 with the projects held when it names none of them.
bool addressProject(Call& c) {
  const std::string* want = c.req.header("x-vesk-project");
  if (!want || want->empty()) return true;
  Caller& k = c.caller;
  std::string chosen;
  for (const std::string& id : k.projects) {
    if (id == *want || c.world.projects[id].name == *want) chosen = id;
  }
  if (chosen.empty()) {
    std::string held;
    for (const std::string& id : k.projects) {
      if (!held.empty()) held += ", ";
      held += id + " (" + c.world.projects[id].name + ")";
    }
    c.detail(403, "project " + *want + " is not one of yours; you hold: " + held);
    return false;
  }
  k.projectID = chosen;
  return true;
}

}  // namespace

bool Authorize(Call& c, int tier) {
  const Token* t = bearer(c);
  if (!t) return false;
  std::optional<Caller> caller = t->credentialID.empty() ? userCaller(c, *t) : credentialCaller(c, *t);
  if (!caller) return false;
  c.caller = std::move(*caller);
  Caller& k = c.caller;
  // A platform administrator may address every project, its own tenant's first.
  if (k.platformAdmin) {
    for (const auto& [id, p] : c.world.projects) {
      if (p.tenantID != k.tenantID) k.projects.push_back(id);
    }
  }
  if (!addressProject(c)) return false;
  if (tier > k.tier) {
    c.detail(403, "this action needs tier " + std::to_string(tier) + " (" + std::string(TierName(tier)) +
                      "); your credential holds tier " + std::to_string(k.tier) + " (" +
                      std::string(TierName(k.tier)) + ")");
    return false;
  }
  return true;
}

}  // namespace vesksim
