// Scoped credentials of the caller's project: minted with a secret and a personal
// access token shown once, listed, their last use, revoked.
#include "sim/routes/credential.hpp"

namespace vesksim {

namespace {

// Backs both the create answer and the list. It leaves out the client id and the secret, so the
// list can't show them; credentialCreate adds those by itself. An empty expiresAt becomes a
// default Value instead of an empty string.
Object credentialView(const World& w, const Credential& cr) {
  return Object{
      {"id", cr.id},
      {"kind", cr.kind},
      {"tier", cr.tier},
      {"label", cr.label},
      {"project_id", cr.projectID},
      {"project_name", ProjectName(w, cr.projectID)},
      {"created_at", cr.createdAt},
      {"expires_at", cr.expiresAt.empty() ? Value() : Value(cr.expiresAt)},
      {"revoked", cr.revoked},
  };
}

// The credentials the caller may see: those of the addressed project.
bool visible(const Call& c, const Credential& cr) {
  // Both ids must match, so a sibling project of the same tenant sees nothing. List and usage skip
  // what fails this test; revoke answers 404 for it.
  return cr.tenantID == c.caller.tenantID && cr.projectID == c.caller.projectID;
}

// Checks the whole body before acting, so one answer carries the errors of several fields. The
// tier permission comes after that, and nothing is minted until both have passed.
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
  // The cast to int and back detects fractions: 1.5 becomes 1, which differs from 1.5 and is
  // refused, while 2.0 passes as 2.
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
  // An explicit null counts like an absent field: the credential then gets no expiry.
  if (expires && !expires->isNull()) {
    if (!expires->isNumber() || expires->asNumber() != static_cast<double>(static_cast<int>(expires->asNumber())))
      errors.push_back({Array{"body", "expires_in_days"}, "Input should be a valid integer", "int_type"});
    else if (expires->asNumber() < 1)
      errors.push_back({Array{"body", "expires_in_days"}, "Input should be greater than or equal to 1", "greater_than_equal"});
    else if (expires->asNumber() > 365)
      errors.push_back({Array{"body", "expires_in_days"}, "Input should be less than or equal to 365", "less_than_equal"});
  }
  // Unknown keys are errors too, so a misspelt optional field such as "expires_in_day" is refused,
  // not silently dropped.
  for (const auto& [k, v] : *body) {
    if (k != "kind" && k != "tier" && k != "label" && k != "expires_in_days")
      errors.push_back({Array{"body", k}, "Extra inputs are not permitted", "extra_forbidden"});
  }
  if (!errors.empty()) return c.invalid(std::move(errors));

  // From here on kind, tier and label are known to be present and well formed, which is what makes
  // the unchecked dereferences below valid.
  const int wanted = static_cast<int>(tier->asNumber());
  // A caller may hand out its own tier or a lower one: tier 1 can mint 0 or 1, and asking for 2
  // gives a 403.
  if (wanted > c.caller.tier) {
    c.detail(403, "a tier " + std::to_string(c.caller.tier) + " (" + std::string(TierName(c.caller.tier)) +
                      ") caller cannot mint a tier " + std::to_string(wanted) + " (" + std::string(TierName(wanted)) +
                      ") credential");
    return;
  }
  // Must stay a reference: the expiry set below has to land in the stored record, not in a copy.
  Credential& cr = MintCredential(c.world, c.caller.tenantID, c.caller.projectID, kind->asString(),
                                  label->asString(), wanted, c.wall);
  if (expires && expires->isNumber()) {
    // Days are counted as fixed 24-hour spans, so the longest, 365, is 8760 hours. The same span
    // is added to both clocks: c.now for the expiry field and c.wall for the text shown to
    // callers.
    const auto days = std::chrono::hours(24 * static_cast<int>(expires->asNumber()));
    cr.expiry = c.now + days;
    cr.expiresAt = RFC3339(c.wall + days);
  }
  // The personal access token: a bearer that lives as long as the credential.
  Token pat;
  pat.credentialID = cr.id;
  pat.clientID = cr.clientID;
  // Built after the expiry is set, otherwise the answer would show none.
  Object out = credentialView(c.world, cr);
  out.set("client_id", cr.clientID);
  out.set("client_secret", cr.secret);
  out.set("pat", c.world.issue(pat, -1));
  c.json(201, out);
}

void credentialList(Call& c) {
  bool includeRevoked = false;
  if (auto v = c.req.queryValue("include_revoked")) {
    // Just the two lower-case words are accepted; "1" or "True" is a validation error. Without the
    // parameter, revoked credentials stay hidden.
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

// Unlike the list, this has no switch for revoked credentials: they are skipped in every case.
void credentialUsage(Call& c) {
  Array items;
  for (const auto& [id, cr] : c.world.credentials) {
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
  // Someone else's credential gets the same 404 text as an unknown id, so the answer doesn't
  // reveal that it exists.
  if (it == c.world.credentials.end() || !visible(c, it->second)) {
    return c.detail(404, "credential " + c.param("credential_id") + " not found");
  }
  Credential& cr = it->second;
  // A second revoke is a conflict, which also keeps the first revokedAt from being overwritten.
  if (cr.revoked) return c.codeMessage(409, "conflict", "credential " + cr.id + " is already revoked");
  // The record is flagged and not erased, so the list can still return it with
  // include_revoked=true.
  cr.revoked = true;
  cr.revokedAt = c.stamp();
  c.json(200, Object{{"id", cr.id}, {"revoked", true}, {"revoked_at", cr.revokedAt}});
}

}  // namespace

Credential& MintCredential(World& w, const std::string& tenantID, const std::string& projectID, std::string kind,
                           std::string label, int tier, Wall at) {
  Credential cr;
  cr.id = NewUUID();
  const std::string raw = RandomBytes(8);
  unsigned long long n = 0;
  // Folds the eight bytes into one 64-bit number, first byte highest. The loop variable is
  // unsigned because a negative char would be sign-extended and set all the higher bits.
  for (unsigned char b : raw) n = (n << 8) | b;
  // The remainder lies in 0 to 899999999999999999; adding 10^17 moves it to 100000000000000000
  // through 999999999999999999, so there are exactly 18 digits and no leading zero.
  cr.clientID = std::to_string(100000000000000000ULL + n % 900000000000000000ULL);
  cr.secret = RandomToken("", 32);
  cr.kind = std::move(kind);
  cr.label = std::move(label);
  cr.tenantID = tenantID;
  cr.projectID = projectID;
  cr.tier = tier;
  cr.createdAt = RFC3339(at);
  // The slot is taken by id before cr is moved from, since the move may empty cr.id. The reference
  // returned is to the stored entry, and credentialCreate writes through it.
  Credential& stored = w.credentials[cr.id];
  stored = std::move(cr);
  return stored;
}

void RegisterCredential(Router& r) {
  r.api("POST", "/v1/credentials", credentialCreate);
  r.api("GET", "/v1/credentials", credentialList);
  r.api("GET", "/v1/credentials/usage", credentialUsage);
  r.api("DELETE", "/v1/credentials/{credential_id}", credentialRevoke);
}

}  // namespace vesksim
