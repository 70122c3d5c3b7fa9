// Talking to the identity issuer: its HTTPS client, its answers, endpoint discovery.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>

#include "json/value.hpp"
#include "text/text.hpp"
#include "veskauth/internal.hpp"
#include "veskauth/veskauth.hpp"
#include "veskclient/http.hpp"

namespace veskauth {

// Both interactive logins, AuthorizationURL and DeviceStartRequest, send this same scope.
// offline_access is the standard OpenID Connect way to ask for a refresh token. The project ID
// lands between "id:" and ":aud".
const std::string userScope =
    "openid profile email offline_access urn:zitadel:iam:org:project:roles urn:zitadel:iam:org:project:id:" +
    std::string(platformProjectID) + ":aud";
// Used by MintRequest for the client_credentials grant; it leaves out profile, email and
// offline_access, which userScope asks for.
const std::string machineScope =
    "openid urn:zitadel:iam:org:project:roles urn:zitadel:iam:org:project:id:" + std::string(platformProjectID) +
    ":aud";

namespace {

constexpr std::chrono::seconds kIssuerTimeout{30};
// Set by SetRequestTimeout; 0 keeps kIssuerTimeout.
std::atomic<std::int64_t> requestTimeoutMs{0};

// Turns a syntax error into nullopt so the decoders can treat bad JSON like a wrong shape;
// exceptions of other types still pass through.
std::optional<veskjson::Value> parse(std::string_view body) {
  try {
    return veskjson::Parse(body);
  } catch (const veskjson::ParseError&) {
    return std::nullopt;
  }
}

}  // namespace

// Returning true does not mean that the key was there: out then keeps what the caller put in it,
// so a required member needs its own check afterwards.
bool readText(const veskjson::Object& o, std::string_view key, std::string& out) {
  const veskjson::Value* v = o.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

bool readInt(const veskjson::Object& o, std::string_view key, std::int64_t& out) {
  const veskjson::Value* v = o.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isNumber()) return false;
  const double d = v->asNumber();
  // The upper bound is exclusive because 2^63 is exact as a double but one too large for int64,
  // while -2^63 fits. 3600.0 passes and 3600.5 fails, since trunc gives 3600. NaN fails the first
  // test, the infinities the range tests; the cast below would be undefined for them.
  if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

// Walks the chain of nested exceptions, so an ErrNoCredentials wrapped by std::throw_with_nested
// is still found at depth.
bool IsNoCredentials(const std::exception& e) {
  if (dynamic_cast<const ErrNoCredentials*>(&e)) return true;
  try {
    // Throws the nested exception if e carries one, and the search recurses in the handler;
    // otherwise it returns and the answer is false. A nested object not derived from
    // std::exception ends the search too.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return IsNoCredentials(inner);
  } catch (...) {
  }
  return false;
}

std::optional<TokenResponse> decodeTokenResponse(std::string_view body) {
  const auto v = parse(body);
  if (!v || !v->isObject()) return std::nullopt;
  const veskjson::Object& o = v->asObject();
  TokenResponse t;
  if (!readText(o, "access_token", t.accessToken) || !readText(o, "refresh_token", t.refreshToken) ||
      !readText(o, "id_token", t.idToken) || !readText(o, "token_type", t.tokenType) ||
      !readInt(o, "expires_in", t.expiresIn)) {
    return std::nullopt;
  }
  // Catches a missing, null or empty access_token alike, since readText accepts the first two. The
  // other members stay optional and keep their defaults.
  if (t.accessToken.empty()) return std::nullopt;
  return t;
}

// Succeeds even for an object without endpoints: the fields then stay empty, which discover reads
// as "keep the default".
std::optional<DiscoveryDoc> decodeDiscoveryDoc(std::string_view body) {
  const auto v = parse(body);
  if (!v || !v->isObject()) return std::nullopt;
  const veskjson::Object& o = v->asObject();
  DiscoveryDoc d;
  if (!readText(o, "authorization_endpoint", d.authorizationEndpoint) ||
      !readText(o, "token_endpoint", d.tokenEndpoint) ||
      !readText(o, "device_authorization_endpoint", d.deviceEndpoint)) {
    return std::nullopt;
  }
  return d;
}

// A negative limit becomes 0, which brings back kIssuerTimeout. Clients that httpClient has
// already built are unaffected, as the value is read when a client is made.
void SetRequestTimeout(std::chrono::milliseconds limit) { requestTimeoutMs = std::max<std::int64_t>(limit.count(), 0); }

std::shared_ptr<veskclient::Http> httpClient(std::string_view caPath) {
  // Read once, so the test and the use below see the same value even if SetRequestTimeout runs in
  // between.
  const std::int64_t ms = requestTimeoutMs;
  if (ms > 0) return veskclient::Http::New(caPath, std::chrono::milliseconds(ms));
  return veskclient::Http::New(caPath, kIssuerTimeout);
}

Endpoints DefaultEndpoints(std::string_view issuerURL) {
  const std::string issuer(vesktext::TrimTrailingSlashes(issuerURL));
  return {issuer + std::string(kAuthorizePath), issuer + std::string(kTokenPath), issuer + std::string(kDevicePath)};
}

FormPost MintRequest(std::string_view issuerURL) {
  // Always the default token path: the mint does not discover.
  return {std::string(vesktext::TrimTrailingSlashes(issuerURL)) + std::string(kTokenPath),
          {{"grant_type", "client_credentials"}, {"scope", machineScope}}};
}

FormPost DeviceStartRequest(std::string_view deviceEndpoint) {
  return {std::string(deviceEndpoint), {{"client_id", std::string(cliClientID)}, {"scope", userScope}}};
}

// The challenge must already be the S256 hash of the verifier; nothing here computes it.
// FormEncode escapes the values, so the redirect URI can be passed in plain.
std::string AuthorizationURL(std::string_view authorizationEndpoint, std::string_view redirectURI,
                             std::string_view state, std::string_view challenge) {
  return std::string(authorizationEndpoint) + "?" +
         veskclient::FormEncode({{"client_id", std::string(cliClientID)},
                                 {"redirect_uri", std::string(redirectURI)},
                                 {"response_type", "code"},
                                 {"scope", userScope},
                                 {"state", std::string(state)},
                                 {"code_challenge", std::string(challenge)},
                                 {"code_challenge_method", "S256"}});
}

// Starts from the default paths and overrides them from the issuer's document. A failed request, a
// status other than 200 or an undecodable body leaves the defaults whole.
Endpoints discover(std::string_view issuerURL, std::string_view caPath) {
  const std::string issuer(vesktext::TrimTrailingSlashes(issuerURL));
  Endpoints e = DefaultEndpoints(issuer);
  std::optional<DiscoveryDoc> doc;
  try {
    auto http = httpClient(caPath);
    veskclient::HTTPRequest req;
    req.method = "GET";
    req.url = issuer + std::string(kDiscoveryPath);
    req.bodyLimit = kMaxIssuerBody;
    const veskclient::HTTPResponse res = http->Do(req);
    if (res.statusCode == 200) doc = decodeDiscoveryDoc(res.body);
  } catch (const std::exception&) {
    // Discovery is a convenience: without it the default paths serve.
  }
  // Each endpoint is replaced on its own: a document naming just token_endpoint keeps the default
  // authorization and device paths. One member of the wrong type, however, discards the whole
  // document.
  if (doc) {
    if (!doc->authorizationEndpoint.empty()) e.authorization = doc->authorizationEndpoint;
    if (!doc->tokenEndpoint.empty()) e.token = doc->tokenEndpoint;
    if (!doc->deviceEndpoint.empty()) e.device = doc->deviceEndpoint;
  }
  return e;
}

std::string truncate(std::string_view body) {
  // Trimming comes first so that surrounding blanks do not use up the limit, which counts bytes:
  // 200 come back whole, 250 as the first 200 plus the ellipsis.
  body = vesktext::Trim(body);
  constexpr std::size_t kMax = 200;
  if (body.size() <= kMax) return std::string(body);
  return std::string(body.substr(0, kMax)) + "…";
}

veskclient::HTTPResponse postForm(veskclient::Http& http, const std::string& url,
                                  std::vector<std::pair<std::string, std::string>> fields,
                                  const std::string& authorization) {
  veskclient::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  req.body = veskclient::FormEncode(std::move(fields));
  req.bodyLimit = kMaxIssuerBody;
  // The status is not looked at here: an error answer from the issuer returns like a success, and
  // the caller has to tell them apart.
  return http.Do(req);
}

veskconfig::Timestamp expiryAfter(TimePoint now, std::int64_t seconds) {
  // The issuer's lifetime is clamped before it becomes nanoseconds, where 9e18 seconds
  // would overflow into the past; ten years either way changes nothing a login does.
  constexpr std::int64_t kLimit = 10LL * 366 * 24 * 3600;
  // The limit is 316,224,000 seconds, about 3.2e17 nanoseconds, well inside the 9.2e18 that 64
  // bits hold. A lifetime of 3600 passes unchanged; a negative one gives an expiry before now.
  seconds = std::clamp(seconds, -kLimit, kLimit);
  const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(now) + std::chrono::seconds(seconds);
  return veskconfig::Timestamp(veskconfig::Timestamp::Instant(at.time_since_epoch()));
}

}  // namespace veskauth
