#include "auth.hpp"

#include "util.hpp"

namespace vesksim {

bool Authorize(Call& c, int tier) {
  World& world = c.world;
  const std::string* auth = c.req.header("authorization");
  if (!auth || auth->size() <= 7 || ToLower(auth->substr(0, 7)) != "bearer ") {
    c.res.headers.emplace_back("WWW-Authenticate", "Bearer");
    c.detail(401, "Not authenticated");
    return false;
  }
  const std::string value = auth->substr(7);
  auto it = world.tokens.find(value);
  if (it == world.tokens.end() || it->second.refresh) {
    c.detail(401, "invalid bearer token");
    return false;
  }
  const Token& t = it->second;
  if (t.expiry && c.now >= *t.expiry) {
    c.detail(401, "bearer token expired");
    return false;
  }
  Caller& k = c.caller;
  if (!t.credentialID.empty()) {
    auto cr = world.credentials.find(t.credentialID);
    if (cr == world.credentials.end() || cr->second.revoked) {
      c.detail(401, "the credential behind this token was revoked");
      return false;
    }
    Credential& cred = cr->second;
    if (cred.expiry && c.now >= *cred.expiry) {
      c.detail(401, "the credential behind this token expired");
      return false;
    }
    cred.lastUsedAt = NowRFC3339();
    k.kind = cred.kind;
    k.userID = cred.clientID;
    k.clientID = cred.clientID;
    k.credentialID = cred.id;
    k.tenantID = cred.tenantID;
    k.projectID = cred.projectID;
    k.tier = cred.tier;
    k.platformAdmin = cred.platformAdmin;
    k.projects.push_back(cred.projectID);
  } else {
    auto u = world.users.find(t.userID);
    if (u == world.users.end()) {
      c.detail(401, "the user behind this token no longer exists");
      return false;
    }
    k.kind = "user";
    k.userID = u->second.id;
    k.email = u->second.email;
    k.clientID = t.clientID;
    k.tenantID = u->second.tenantID;
    k.projectID = u->second.projectID;
    k.tier = u->second.tier;
    k.platformAdmin = u->second.platformAdmin;
    for (const auto& [id, p] : world.projects) {
      if (p.tenantID == k.tenantID) k.projects.push_back(id);
    }
  }
  if (k.platformAdmin) {
    for (const auto& [id, p] : world.projects) {
      if (p.tenantID != k.tenantID) k.projects.push_back(id);
    }
  }
  if (const std::string* want = c.req.header("x-vesk-project"); want && !want->empty()) {
    std::string chosen;
    for (const std::string& id : k.projects) {
      if (id == *want || world.projects[id].name == *want) chosen = id;
    }
    if (chosen.empty()) {
      std::string held;
      for (const std::string& id : k.projects) {
        if (!held.empty()) held += ", ";
        held += id + " (" + world.projects[id].name + ")";
      }
      c.detail(403, "project " + *want + " is not one of yours; you hold: " + held);
      return false;
    }
    k.projectID = chosen;
  }
  if (tier > k.tier) {
    c.detail(403, "this action needs tier " + std::to_string(tier) + " (" + std::string(TierName(tier)) +
                      "); your credential holds tier " + std::to_string(k.tier) + " (" +
                      std::string(TierName(k.tier)) + ")");
    return false;
  }
  return true;
}

}  // namespace vesksim
