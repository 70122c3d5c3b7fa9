// Credentials: which bearer token a command sends, obtaining it from the identity
// issuer (client-credentials mint with its token cache, refresh of a stored user
// login), and the two interactive logins (browser with PKCE, device code).
//
// Every operation takes the issuer URL and the CA bundle path (empty for none) of
// the resolved context first. An operation that would send a credential to the
// issuer throws veskclient::InsecureURLError, before any request, when the issuer is
// plain http to a host other than a loopback address. The outside world comes in as parameters: the token
// cache's directory, the current time, sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/clock.hpp"
#include "veskconfig/config.hpp"

namespace veskclient {
class Http;
}

namespace veskauth {

using TimePoint = std::chrono::system_clock::time_point;

// The command-line application's public client at the issuer (it has no secret).
inline constexpr std::string_view cliClientID = "318204755160233591";
// The platform's project at the issuer; it appears only inside the two scopes.
inline constexpr std::string_view platformProjectID = "318204731575664759";
// Scope of user logins (refresh, browser, device): role claims, the platform project
// as audience, profile, e-mail and a refresh token.
extern const std::string userScope;
// Scope of the client-credentials mint: role claims and the platform project as audience.
extern const std::string machineScope;

// Paths under the issuer URL (after its trailing slashes are removed).
inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
inline constexpr std::string_view kAuthorizePath = "/oauth/v2/authorize";
inline constexpr std::string_view kTokenPath = "/oauth/v2/token";
inline constexpr std::string_view kDevicePath = "/oauth/v2/device_authorization";

// Issuer answers are read up to this many bytes; a longer one is cut and fails to decode.
inline constexpr std::size_t kMaxIssuerBody = 1u << 20;

// The failures of this package, with their user-facing text. A failure that wraps
// another carries it nested (std::throw_with_nested).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Nothing to authenticate with". Callers recognise it with IsNoCredentials, which
// also finds it nested inside another error.
class ErrNoCredentials : public Error {
 public:
  static constexpr std::string_view kText =
      "no credentials configured — run `vesk login` (browser), `vesk login --api-key <id>:<secret>`, or set "
      "VESK_API_TOKEN";
  ErrNoCredentials() : Error(std::string(kText)) {}
};
bool IsNoCredentials(const std::exception& e);

// The token endpoint's answer; unknown members are ignored.
struct TokenResponse {
  std::string accessToken;
  std::string refreshToken;
  std::string idToken;
  std::string tokenType;
  std::int64_t expiresIn = 0;
};
// The answer when it decodes and carries a non-empty access token ("usable"), else nullopt.
std::optional<TokenResponse> decodeTokenResponse(std::string_view body);

// The members of the discovery document vesk reads; empty when absent.
struct DiscoveryDoc {
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string deviceEndpoint;
};
// nullopt when the body is not a JSON object with text members where these are given.
std::optional<DiscoveryDoc> decodeDiscoveryDoc(std::string_view body);

// The three endpoints a user flow talks to.
struct Endpoints {
  std::string authorization;
  std::string token;
  std::string device;
};

// The endpoints' default paths under the issuer, what serves where discovery says nothing.
Endpoints DefaultEndpoints(std::string_view issuerURL);

// A form POST to the issuer as a flow sends it (a dry run shows it instead): where it
// goes and its fields.
struct FormPost {
  std::string url;
  std::vector<std::pair<std::string, std::string>> fields;
};
// The client-credentials mint; the client's id and secret go in an HTTP Basic header.
FormPost MintRequest(std::string_view issuerURL);
// The start of a device login, at the device authorisation endpoint given.
FormPost DeviceStartRequest(std::string_view deviceEndpoint);
// The authorisation URL a browser login opens, for the redirect URI, state and PKCE
// challenge given.
std::string AuthorizationURL(std::string_view authorizationEndpoint, std::string_view redirectURI,
                             std::string_view state, std::string_view challenge);

// The endpoints from the discovery document, each one that is absent or empty (or
// the whole document, when it cannot be fetched or read) replaced by its default path
// under the issuer. Never fails.
Endpoints discover(std::string_view issuerURL, std::string_view caPath);

// A new HTTPS client for the issuer: system roots plus the bundle, TLS 1.2+, HTTP/1.1,
// no proxy, 30 seconds per request. Throws veskclient::RequestError "read CA bundle
// %s: %w" or "CA bundle %s carries no usable PEM certificates".
std::shared_ptr<veskclient::Http> httpClient(std::string_view caPath);
// The per-request limit of the issuer clients made from now on, in place of the 30
// seconds (<= 0: the 30 seconds again). Only tests shorten it, as they shorten the
// gateway's, so that a hung issuer costs them milliseconds.
void SetRequestTimeout(std::chrono::milliseconds limit);

// The body without surrounding white space, cut to 200 bytes with "…" appended when cut.
std::string truncate(std::string_view body);

// "<client_id>:<client_secret>" split at the first colon; both sides non-empty.
// Throws Error "want <client_id>:<client_secret>".
std::pair<std::string, std::string> SplitAPIKey(std::string_view key);

// Whether a mint may answer with the cached token. Skip presents the secret to the
// issuer whatever the cache holds (a login checks the secret it is about to store);
// the new token is cached all the same.
enum class CachedToken { Use, Skip };

// An access token for a machine credential: the cached one while it lasts (no request),
// else a fresh one from the client-credentials grant, cached for at most 285 seconds
// (a failure to cache is ignored). The client authenticates with HTTP Basic, id and
// secret each form-url-encoded first. Throws Error "token mint against %s…", or the
// httpClient error as it is.
std::string MintClientCredentials(std::string_view issuerURL, std::string_view caPath, std::string_view clientID,
                                  std::string_view secret, const veskconfig::Store& cache, TimePoint now,
                                  CachedToken cached = CachedToken::Use);

// A new token response for a user login's refresh token. Throws Error "HTTP %d: %s" or
// "unusable refresh response"; transport and httpClient errors pass as they are.
TokenResponse RefreshToken(std::string_view issuerURL, std::string_view caPath, std::string_view refreshToken);

// Stores a refreshed login; may throw, which the caller ignores.
using SaveFunc = std::function<void(const veskconfig::Auth&)>;
// The stored login as the configuration file holds it now, written there by any
// process (nullopt: none); may throw when the file cannot be read.
using ReloadFunc = std::function<std::optional<veskconfig::Auth>()>;

// The bearer token, first rule that applies: the explicit token; the API key text
// (minted); the stored login (may be null) — a raw token, an API key (minted), or a
// user login (used while it lasts 30 more seconds, else refreshed, updated in place
// and handed to save, which may be empty). A refresh runs under the configuration's
// lock (cache.Locked): it first reloads the stored login (when reload is given), and
// when another process has changed it meanwhile (refreshed it, so that the refresh
// token in hand is spent) that login is taken over and used instead. Throws
// ErrNoCredentials (possibly nested) when nothing applies or a stale login cannot be
// refreshed, Error otherwise.
std::string Resolve(std::string_view issuerURL, std::string_view caPath, std::string_view explicitToken,
                    std::string_view apiKey, veskconfig::Auth* stored, const SaveFunc& save,
                    const veskconfig::Store& cache, TimePoint now, const ReloadFunc& reload = {});

// What a browser login may be told besides its defaults (tests shorten them).
struct BrowserOptions {
  std::vector<int> ports{8000, 18000};               // tried in order on 127.0.0.1
  std::chrono::milliseconds limit{std::chrono::minutes(3)};  // wait for the browser's callback
  std::function<void(const std::string&)> open;       // empty: openBrowser
};

// Browser login: authorisation code with PKCE, the code arriving on a loopback
// listener. onURL (may be empty) gets the authorisation URL before the browser is
// opened. Returns a "pkce" Auth, not stored. Throws Error with the flow's messages,
// vesksys::Error from the random source, and transport or httpClient errors as they are.
veskconfig::Auth LoginPKCE(std::string_view issuerURL, std::string_view caPath,
                           const std::function<void(const std::string& url)>& onURL, const vesksys::Clock& clock,
                           const BrowserOptions& options = {});

// Device login: onCode (may be empty) gets the user code and the URL to visit once,
// before the first poll. Returns a "pkce" Auth, not stored. Throws like LoginPKCE.
veskconfig::Auth LoginDevice(std::string_view issuerURL, std::string_view caPath,
                             const std::function<void(const std::string& userCode, const std::string& url)>& onCode,
                             const vesksys::Clock& clock);

// PKCE code verifier (48 random bytes, base64url: 64 characters) and its S256
// challenge (43 characters). Throws vesksys::Error.
std::pair<std::string, std::string> pkcePair();
// 24 random bytes, base64url: 32 characters. Throws vesksys::Error.
std::string randomState();
// Starts the system's URL opener on url without a shell and without waiting for it.
// Returns whether the opener could be started; what it then does is not known.
bool openBrowser(const std::string& url);

}  // namespace veskauth
