// The identity issuer: discovery, authorisation with PKCE, device
// authorisation, and the token endpoint with its four grants. Tokens are opaque
// random texts; the world remembers whose each one is.
#include <algorithm>
#include <cctype>

#include "sim/kit.hpp"
#include "text/text.hpp"

namespace vesksim {

namespace {

// The error shape of RFC 6749, section 5.2. Failures of the token endpoint go through here, so a
// client can branch on the "error" word and show the description.
void oauthError(Call& c, int status, std::string_view error, std::string_view description) {
  c.json(status, Object{{"error", std::string(error)}, {"error_description", std::string(description)}});
}

// Compares whole space-separated words, so "openid" is not found inside "openidx". For "openid
// email" and want "email", the first word spans 0 to 6, i moves to 7, and the word from 7 to 12
// matches.
bool hasScope(const std::string& scope, std::string_view want) {
  std::size_t i = 0;
  while (i < scope.size()) {
    std::size_t j = scope.find(' ', i);
    if (j == std::string::npos) j = scope.size();
    if (std::string_view(scope).substr(i, j - i) == want) return true;
    i = j + 1;
  }
  return false;
}

// Whether every "%" in s starts an escape of two hexadecimal digits.
bool wellEscaped(std::string_view s) {
  // The cast matters because isxdigit is undefined for negative values, which a plain char above
  // 127 can hold.
  auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    // The length test must come first, as it guards the two reads after it. "%2B" has size 3 and
    // passes with i = 0; "%4" has size 2 and fails before s[2] is touched.
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
  }
  return true;
}

// The scopes of want that granted does not hold, space-separated; empty when none.
std::string scopesBeyond(const std::string& want, const std::string& granted) {
  std::string beyond;
  std::size_t i = 0;
  while (i < want.size()) {
    std::size_t j = want.find(' ', i);
    if (j == std::string::npos) j = want.size();
    const std::string one = want.substr(i, j - i);
    // Doubled spaces give empty words, which are skipped rather than reported. Wanting "openid
    // email admin" with "openid email" granted returns "admin".
    if (!one.empty() && !hasScope(granted, one)) beyond += (beyond.empty() ? "" : " ") + one;
    i = j + 1;
  }
  return beyond;
}

// Discovery names this as the issuer and builds its endpoints on it, and the device flow builds
// its verification page on it, so they all follow the world's base URL together.
std::string issuerURL(const World& w) { return w.baseURL + std::string(kIssuerPrefix); }

// A public client id the user flows accept: any non-empty one unless the settings pin it.
bool publicClientOK(const World& w, const std::string& clientID) {
  // An empty id fails even when no id is pinned, so a request that leaves client_id out never
  // passes.
  return !clientID.empty() && (w.settings.publicClientID.empty() || w.settings.publicClientID == clientID);
}

// Access, refresh and ID token for the user, as the token endpoint answers them.
Object userTokens(World& w, const std::string& userID, const std::string& clientID, const std::string& scope) {
  Token t;
  t.userID = userID;
  t.clientID = clientID;
  t.scope = scope;
  Object out{{"access_token", w.issue(t, w.settings.tokenTtl)},
             {"token_type", "Bearer"},
             {"expires_in", w.settings.tokenTtl}};
  // Only a scope with offline_access earns a refresh token. It copies the access token's user,
  // client and scope; the refresh flag is what makes grantRefresh accept it and userinfo turn it
  // away.
  if (hasScope(scope, "offline_access")) {
    Token rt = t;
    rt.refresh = true;
    // Thirty days in seconds, 2592000, whatever tokenTtl says.
    out.set("refresh_token", w.issue(rt, 30 * 24 * 3600));
  }
  // The ID token is random text like the others, not a signed one, and its value is not kept with
  // the token records here.
  if (hasScope(scope, "openid")) out.set("id_token", RandomToken("simid_", 32));
  return out;
}

// Loopback redirect URIs only: http, host localhost or 127.0.0.1, any port.
bool loopbackRedirect(std::string_view uri) {
  for (std::string_view prefix : {"http://localhost:", "http://127.0.0.1:"}) {
    if (uri.substr(0, prefix.size()) == prefix) {
      const std::string_view rest = uri.substr(prefix.size());
      // When the rest is all digits, find_first_not_of gives npos and min turns it into the
      // length. "8080/cb" gives 4 with a "/" next and passes; "80@host" stops at "@" and fails;
      // "/cb" has no digits and fails.
      const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
      return digits > 0 && (digits == rest.size() || rest[digits] == '/');
    }
  }
  return false;
}

// The redirect URI may already carry a query, so the first separator is "&" in that case and "?"
// otherwise. Names and values are escaped, which keeps a state holding "&" or "=" in one piece.
std::string withQuery(const std::string& uri, const Pairs& params) {
  std::string out = uri + (uri.find('?') == std::string::npos ? "?" : "&");
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += '&';
    first = false;
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

// Clients find the endpoints through this answer, so the paths here must match the routes set in
// RegisterIssuer.
void discovery(Call& c) {
  const std::string base = issuerURL(c.world);
  c.json(200, Object{
                  {"issuer", base},
                  {"authorization_endpoint", base + "/oauth/v2/authorize"},
                  {"token_endpoint", base + "/oauth/v2/token"},
                  {"device_authorization_endpoint", base + "/oauth/v2/device_authorization"},
                  {"userinfo_endpoint", base + "/oidc/v1/userinfo"},
                  {"jwks_uri", base + "/oauth/v2/keys"},
                  {"response_types_supported", Array{"code"}},
                  {"grant_types_supported", Array{"authorization_code", "refresh_token", "client_credentials",
                                                  "urn:ietf:params:oauth:grant-type:device_code"}},
                  {"code_challenge_methods_supported", Array{"S256"}},
                  {"token_endpoint_auth_methods_supported", Array{"client_secret_basic", "none"}},
                  {"scopes_supported", Array{"openid", "profile", "email", "offline_access"}},
                  {"subject_types_supported", Array{"public"}},
              });
}

void authorize(Call& c) {
  const Pairs q = c.req.queryPairs();
  const std::string clientID = Lookup(q, "client_id").value_or("");
  const std::string redirect = Lookup(q, "redirect_uri").value_or("");
  // Without a usable client and redirect URI there is nowhere safe to send the browser.
  if (!publicClientOK(c.world, clientID)) {
    oauthError(c, 400, "invalid_client", "unknown client_id \"" + clientID + "\"");
    return;
  }
  if (!loopbackRedirect(redirect)) {
    oauthError(c, 400, "invalid_request", "redirect_uri \"" + redirect + "\" is not registered for this client");
    return;
  }
  Pairs answer;
  // From here on errors travel to the client by redirect, since the URI has passed the check
  // above. The client's state goes back unchanged so it can match the answer to its request. This
  // fills the shared answer list, so each caller returns at once.
  auto fail = [&](std::string error, std::string description) {
    answer.emplace_back("error", std::move(error));
    answer.emplace_back("error_description", std::move(description));
    if (auto state = Lookup(q, "state")) answer.emplace_back("state", *state);
    c.res.redirect(withQuery(redirect, answer));
  };
  if (Lookup(q, "response_type").value_or("") != "code") {
    fail("unsupported_response_type", "only response_type=code is supported");
    return;
  }
  const std::string challenge = Lookup(q, "code_challenge").value_or("");
  // Only S256 is accepted. A request that leaves the method out is refused too, though the
  // standard would read that as "plain".
  if (challenge.empty() || Lookup(q, "code_challenge_method").value_or("") != "S256") {
    fail("invalid_request", "a code_challenge with code_challenge_method=S256 is required");
    return;
  }
  // The configured refusal comes after the request's own checks, so a malformed request still
  // reports its own error.
  if (!c.world.settings.authorizeError.empty()) {
    fail(c.world.settings.authorizeError, "the simulator was told to refuse this authorisation");
    return;
  }
  // The code records client, redirect URI and challenge because grantAuthorizationCode demands the
  // same client and URI again, and a verifier that hashes to the challenge.
  AuthCode code;
  code.clientID = clientID;
  code.redirectURI = redirect;
  code.challenge = challenge;
  code.scope = Lookup(q, "scope").value_or("");
  // There is no login page: the seeded user is taken as signed in and consenting.
  code.userID = TheSeeds().user.id;
  // The exchange compares with >=, so a code presented exactly 60 seconds later is already
  // expired.
  code.expiresAt = c.now + std::chrono::seconds(60);
  const std::string value = RandomToken("simcode_");
  c.world.codes[value] = code;
  answer.emplace_back("code", value);
  if (auto state = Lookup(q, "state")) answer.emplace_back("state", *state);
  c.res.redirect(withQuery(redirect, answer));
}

void deviceAuthorization(Call& c) {
  const Pairs form = ParseForm(c.req.body);
  const std::string clientID = Lookup(form, "client_id").value_or("");
  if (!publicClientOK(c.world, clientID)) {
    oauthError(c, 400, "invalid_client", "unknown client_id \"" + clientID + "\"");
    return;
  }
  const Settings& s = c.world.settings;
  DeviceGrant g;
  g.userCode = NewUserCode();
  g.clientID = clientID;
  g.scope = Lookup(form, "scope").value_or("");
  g.issuedAt = c.now;
  g.expiresAt = c.now + std::chrono::seconds(s.deviceExpiresIn);
  g.interval = s.deviceInterval;
  // A positive count is the number of properly paced polls answered "pending" before the grant
  // approves itself: with 2, the third poll gets tokens. Zero approves on the first such poll, and
  // a negative count waits for devicePage.
  g.pendingLeft = s.devicePendingPolls;
  const std::string deviceCode = RandomToken("simdev_");
  // The grant is keyed by the device code that the client polls with; devicePage finds it by the
  // user code instead.
  c.world.devices[deviceCode] = g;
  const std::string verify = issuerURL(c.world) + "/device";
  c.json(200, Object{{"device_code", deviceCode},
                     {"user_code", g.userCode},
                     {"verification_uri", verify},
                     {"verification_uri_complete", verify + "?user_code=" + g.userCode},
                     {"expires_in", s.deviceExpiresIn},
                     {"interval", s.deviceInterval}});
}

// The page a person opens on another device: visiting it with the code approves the grant.
void devicePage(Call& c) {
  const std::string code = c.req.queryValue("user_code").value_or("");
  // The map's key is the device code, which the person never sees, so the user code has to be
  // searched for.
  for (auto& [dc, g] : c.world.devices) {
    if (!code.empty() && g.userCode == code && c.now < g.expiresAt) {
      // Approval is only noted here; the tokens are made at the client's next accepted poll in
      // grantDevice.
      g.approved = true;
      c.res.html(200, "<!doctype html><title>vesk-sim</title><h3>Device approved</h3><p>Code " + code +
                          " is approved for " + TheSeeds().user.email + ". Return to the terminal.</p>");
      return;
    }
  }
  // A visit without a code is a plain prompt with 200; an unknown or expired code shows the same
  // page with 404.
  c.res.html(code.empty() ? 200 : 404, "<!doctype html><title>vesk-sim</title><h3>Enter the code</h3>"
                                       "<p>Open this page with ?user_code=XXXX-XXXX to approve a device.</p>");
}

void grantClientCredentials(Call& c, const Pairs& form) {
  const std::string* auth = c.req.header("authorization");
  // The scheme name is compared without regard to case, as HTTP requires. A header shorter than
  // six characters cannot match, so the later substr(6) stays within the text.
  if (!auth || vesktext::Lower(auth->substr(0, 6)) != "basic ") {
    oauthError(c, 401, "invalid_client", "client authentication required (HTTP Basic)");
    return;
  }
  // RFC 6749, section 2.3.1: id and secret are each form-url-encoded, then joined
  // and Base64-encoded. They are decoded that way and no other, as a standard server
  // does: a secret sent raw whose "+", "%" or ":" decodes to something else fails.
  const auto decoded = Base64Decode(auth->substr(6));
  // Text that is not Base64 and text without a colon both end up as npos, so one test covers them,
  // and decoded is dereferenced only when it holds a value.
  const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
  if (colon == std::string::npos || !wellEscaped(*decoded)) {
    oauthError(c, 401, "invalid_client", "malformed HTTP Basic credentials");
    return;
  }
  // The split at the first colon comes before decoding, so an escaped colon stays in its own part:
  // "my%3Aid:se%2Bcret" gives id "my:id" and secret "se+cret". Decoding first would cut the id at
  // "my".
  const std::string id = PercentDecode(decoded->substr(0, colon), true);
  const std::string secret = PercentDecode(decoded->substr(colon + 1), true);
  Credential* cred = c.world.credentialByClientID(id);
  // An unknown id and a wrong secret get the same answer, so the reply does not tell which ids
  // exist.
  if (!cred || cred->secret != secret) {
    oauthError(c, 401, "invalid_client", "client authentication failed");
    return;
  }
  // Checked after the secret, so only a caller who proved to hold the credential learns that it
  // was revoked or expired. Revoked is the reason given when both apply.
  if (cred->revoked || (cred->expiry && c.now >= *cred->expiry)) {
    oauthError(c, 401, "invalid_client", cred->revoked ? "the credential was revoked" : "the credential expired");
    return;
  }
  // The token belongs to a credential and names no user, and there is no refresh token even if the
  // scope asks for offline_access: the client can simply authenticate again.
  Token t;
  t.credentialID = cred->id;
  t.clientID = cred->clientID;
  t.scope = Lookup(form, "scope").value_or("");
  cred->lastUsedAt = c.stamp();
  c.json(200, Object{{"access_token", c.world.issue(t, c.world.settings.tokenTtl)},
                     {"token_type", "Bearer"},
                     {"expires_in", c.world.settings.tokenTtl}});
}

void grantRefresh(Call& c, const Pairs& form) {
  const std::string value = Lookup(form, "refresh_token").value_or("");
  auto it = c.world.tokens.find(value);
  // The end test has to precede the look at the token's fields. An access token presented here is
  // refused as well, because its refresh flag is not set.
  if (value.empty() || it == c.world.tokens.end() || !it->second.refresh) {
    oauthError(c, 400, "invalid_grant", "refresh token invalid");
    return;
  }
  if (it->second.expiry && c.now >= *it->second.expiry) {
    oauthError(c, 400, "invalid_grant", "refresh token expired");
    return;
  }
  // A copy, not a reference: the entry is erased below, before its user and scope are used for the
  // new tokens.
  const Token old = it->second;
  const std::string clientID = Lookup(form, "client_id").value_or("");
  // A login made through the control interface names no client; any public client may refresh it.
  if (!old.clientID.empty() && clientID != old.clientID) {
    oauthError(c, 400, "invalid_client", "the refresh token was issued to another client");
    return;
  }
  if (!c.world.users.count(old.userID)) {
    oauthError(c, 400, "invalid_grant", "the user no longer exists");
    return;
  }
  // A refresh may narrow the scope granted, never widen it (RFC 6749, section 6).
  std::string scope = Lookup(form, "scope").value_or("");
  // Leaving the scope out keeps the one granted. Asking for "openid admin" against a granted
  // "openid email" is refused, naming "admin".
  if (scope.empty()) scope = old.scope;
  if (const std::string beyond = scopesBeyond(scope, old.scope); !beyond.empty()) {
    oauthError(c, 400, "invalid_scope", "scope beyond the one granted: " + beyond);
    return;
  }
  // Refresh tokens rotate: the presented one is spent.
  c.world.tokens.erase(it);
  // The new refresh token holds the scope just settled, so a narrowed scope stays narrow in later
  // refreshes. Narrowing offline_access away yields no new refresh token, while the old one is
  // spent all the same.
  c.json(200, userTokens(c.world, old.userID, clientID, scope));
}

void grantAuthorizationCode(Call& c, const Pairs& form) {
  const std::string value = Lookup(form, "code").value_or("");
  auto it = c.world.codes.find(value);
  // A redeemed code stays in the map with its used flag set, and gets the same invalid_grant as an
  // unknown or expired one.
  if (value.empty() || it == c.world.codes.end() || it->second.used || c.now >= it->second.expiresAt) {
    oauthError(c, 400, "invalid_grant", "authorization code invalid or expired");
    return;
  }
  AuthCode& code = it->second;
  if (Lookup(form, "client_id").value_or("") != code.clientID) {
    oauthError(c, 400, "invalid_client", "the code was issued to another client");
    return;
  }
  // RFC 6749 wants the same redirect URI in both steps; the comparison is exact text, so even an
  // added trailing slash fails.
  if (Lookup(form, "redirect_uri").value_or("") != code.redirectURI) {
    oauthError(c, 400, "invalid_grant", "redirect_uri differs from the one of the authorisation request");
    return;
  }
  const std::string verifier = Lookup(form, "code_verifier").value_or("");
  if (verifier.empty()) {
    oauthError(c, 400, "invalid_request", "code_verifier required");
    return;
  }
  // PKCE's S256 method: the challenge sent at authorisation is the base64url text of the
  // verifier's SHA-256 hash, so only whoever made the challenge can produce a matching verifier.
  if (Base64URL(Sha256(verifier)) != code.challenge) {
    oauthError(c, 400, "invalid_grant", "PKCE verification failed");
    return;
  }
  // Marked only after every check, so a failed attempt leaves the code redeemable until it
  // expires.
  code.used = true;
  c.json(200, userTokens(c.world, code.userID, code.clientID, code.scope));
}

void grantDevice(Call& c, const Pairs& form) {
  auto it = c.world.devices.find(Lookup(form, "device_code").value_or(""));
  if (it == c.world.devices.end() || it->second.used) {
    oauthError(c, 400, "invalid_grant", "device code invalid");
    return;
  }
  DeviceGrant& g = it->second;
  if (Lookup(form, "client_id").value_or("") != g.clientID) {
    oauthError(c, 400, "invalid_client", "the device code was issued to another client");
    return;
  }
  if (c.now >= g.expiresAt) {
    oauthError(c, 400, "expired_token", "the device code expired");
    return;
  }
  // The deny setting is tested before approval, so it wins even over a grant approved on the
  // device page.
  if (c.world.settings.deviceDeny || g.denied) {
    oauthError(c, 400, "access_denied", "the user denied the request");
    return;
  }
  // Polls closer together than the interval (with a little slack for the client's clock) slow it down.
  const Clock::time_point since = g.lastPoll.value_or(g.issuedAt);
  g.lastPoll = c.now;
  // With an interval of 5 seconds the limit is 4.75: a poll after 4.8 seconds passes, one after
  // 4.7 gets slow_down and raises the interval to 10 for the rest of this grant. Such a poll does
  // not use up a pending answer.
  if (c.now - since < std::chrono::seconds(g.interval) - std::chrono::milliseconds(250)) {
    g.interval += 5;
    oauthError(c, 400, "slow_down", "polling too fast; the interval is now " + std::to_string(g.interval) + "s");
    return;
  }
  if (!g.approved) {
    // Only a positive count is lowered, so a negative one never reaches zero and the grant stays
    // pending until someone approves it.
    if (g.pendingLeft != 0) {
      if (g.pendingLeft > 0) --g.pendingLeft;
      oauthError(c, 400, "authorization_pending", "the user has not approved the request yet");
      return;
    }
    g.approved = true;
  }
  g.used = true;
  c.json(200, userTokens(c.world, TheSeeds().user.id, g.clientID, g.scope));
}

void token(Call& c) {
  const Pairs form = ParseForm(c.req.body);
  const std::string grant = Lookup(form, "grant_type").value_or("");
  if (grant == "client_credentials") return grantClientCredentials(c, form);
  if (grant == "refresh_token") return grantRefresh(c, form);
  if (grant == "authorization_code") return grantAuthorizationCode(c, form);
  if (grant == "urn:ietf:params:oauth:grant-type:device_code") return grantDevice(c, form);
  oauthError(c, 400, "unsupported_grant_type", grant.empty() ? "grant_type missing" : "grant_type " + grant + " is not supported");
}

void userinfo(Call& c) {
  const std::string* auth = c.req.header("authorization");
  // The token begins after the seven characters of "Bearer ". A missing or shorter header leaves
  // an empty value, which is then looked up like any other.
  const std::string value = auth && auth->size() > 7 ? auth->substr(7) : "";
  auto it = c.world.tokens.find(value);
  if (it == c.world.tokens.end() || it->second.refresh || (it->second.expiry && c.now >= *it->second.expiry)) {
    oauthError(c, 401, "invalid_token", "access token invalid or expired");
    return;
  }
  const Token& t = it->second;
  // A client-credentials token has no user to find, so its subject is the client id, without email
  // or name.
  if (auto u = c.world.users.find(t.userID); u != c.world.users.end()) {
    c.json(200, Object{{"sub", u->second.id}, {"email", u->second.email}, {"name", u->second.displayName}});
  } else {
    c.json(200, Object{{"sub", t.clientID}});
  }
}

// The key set is empty because tokens here are random texts with no signature to verify.
void keys(Call& c) { c.json(200, Object{{"keys", Array{}}}); }

// Gives a machine client the secret a test names: a secret with "+", "/", "=", "%"
// or ":" in it, which the seeds do not hold, checks how a client sends it.
void setClientSecret(Call& c) {
  const auto body = c.bodyObject();
  if (!body) return;
  const Value* secret = body->find("client_secret");
  Credential* cred = c.world.credentialByClientID(c.param("client_id"));
  // The client is looked up before the new secret is examined, so an unknown client gets 404
  // whatever the body holds.
  if (!cred) return ControlError(c, 404, "no client " + c.param("client_id"));
  if (!secret || !secret->isString() || secret->asString().empty()) {
    return ControlError(c, 400, "client_secret must be a non-empty text");
  }
  // The next client-credentials request must use the new secret; tokens already issued are not
  // touched here.
  cred->secret = secret->asString();
  c.res.empty(204);
}

}  // namespace

// These paths are relative to the issuer's prefix, except the last route, which belongs to the
// control interface.
void RegisterIssuer(Router& r) {
  r.issuer("GET", "/.well-known/openid-configuration", discovery);
  r.issuer("GET", "/oauth/v2/authorize", authorize);
  r.issuer("POST", "/oauth/v2/device_authorization", deviceAuthorization);
  r.issuer("POST", "/oauth/v2/token", token);
  r.issuer("GET", "/oauth/v2/keys", keys);
  r.issuer("GET", "/oidc/v1/userinfo", userinfo);
  r.issuer("GET", "/device", devicePage);
  r.control("PUT", "/credentials/{client_id}/secret", setClientSecret);
}

}  // namespace vesksim
