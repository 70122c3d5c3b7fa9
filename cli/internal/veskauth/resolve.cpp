// Choosing the bearer token of a command, minting machine tokens and refreshing a
// stored user login.
#include <exception>

#include "text/text.hpp"
#include "veskauth/internal.hpp"
#include "veskauth/veskauth.hpp"
#include "veskapi/http.hpp"
#include "veskclient/http.hpp"

namespace veskauth {

using veskconfig::Timestamp;

namespace {

// A user login is refreshed this long before it expires, so a request never
// leaves with a token about to lapse.
constexpr std::chrono::seconds kExpiryMargin{30};

// A machine token is cached for at most kCacheCap minus kCacheSlack, however long
// the issuer made it valid.
constexpr std::int64_t kCacheCap = 300;
constexpr std::int64_t kCacheSlack = 15;

std::int64_t cacheLifetime(std::int64_t expiresIn) {
  const std::int64_t s = expiresIn <= 0 || expiresIn > kCacheCap ? kCacheCap : expiresIn;
  return s - kCacheSlack;
}

Timestamp::Instant instant(TimePoint t) {
  return Timestamp::Instant(std::chrono::time_point_cast<std::chrono::nanoseconds>(t).time_since_epoch());
}

// HTTP Basic client authentication as OAuth 2.0 has it (RFC 6749, section 2.3.1): id
// and secret are each form-url-encoded before they are joined, so a ":", "+" or "%"
// in a secret reaches a standard issuer as it is.
std::string clientBasicAuth(std::string_view clientID, std::string_view secret) {
  return veskclient::BasicAuth(veskapi::QueryEscape(clientID), veskapi::QueryEscape(secret));
}

}  // namespace

std::pair<std::string, std::string> SplitAPIKey(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == key.size()) {
    throw Error("want <client_id>:<client_secret>");
  }
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

std::string MintClientCredentials(std::string_view issuerURL, std::string_view caPath, std::string_view clientID,
                                  std::string_view secret, const veskconfig::Store& cache, TimePoint now,
                                  CachedToken cached) {
  const std::string issuer(vesktext::TrimTrailingSlashes(issuerURL));
  if (cached == CachedToken::Use) {
    if (auto hit = cache.LoadTokenCache(issuer, clientID, instant(now))) return hit->accessToken;
  }

  veskclient::RequireSecureURL(issuer);
  auto http = httpClient(caPath);
  veskclient::HTTPResponse res;
  try {
    FormPost mint = MintRequest(issuer);
    res = postForm(*http, mint.url, std::move(mint.fields), clientBasicAuth(clientID, secret));
  } catch (const std::exception& e) {
    std::throw_with_nested(Error("token mint against " + issuer + ": " + e.what()));
  }
  if (res.statusCode != 200) {
    throw Error("token mint against " + issuer + " → HTTP " + std::to_string(res.statusCode) + ": " +
                truncate(res.body));
  }
  const auto t = decodeTokenResponse(res.body);
  if (!t) throw Error("token mint against " + issuer + ": unusable response");
  try {
    cache.SaveTokenCache(issuer, clientID, t->accessToken, expiryAfter(now, cacheLifetime(t->expiresIn)));
  } catch (const std::exception&) {
    // An unwritable cache only costs the next command a mint.
  }
  return t->accessToken;
}

TokenResponse RefreshToken(std::string_view issuerURL, std::string_view caPath, std::string_view refreshToken) {
  // Not even discovery over plain http: a forged document would name the endpoint
  // that receives the refresh token.
  veskclient::RequireSecureURL(vesktext::TrimTrailingSlashes(issuerURL));
  const Endpoints ep = discover(issuerURL, caPath);
  auto http = httpClient(caPath);
  const veskclient::HTTPResponse res = postForm(*http, ep.token,
                                                {{"grant_type", "refresh_token"},
                                                 {"refresh_token", std::string(refreshToken)},
                                                 {"client_id", std::string(cliClientID)},
                                                 {"scope", userScope}});
  if (res.statusCode != 200) {
    throw Error("HTTP " + std::to_string(res.statusCode) + ": " + truncate(res.body));
  }
  auto t = decodeTokenResponse(res.body);
  if (!t) throw Error("unusable refresh response");
  return *t;
}

namespace {

struct Resolution {
  std::string_view issuerURL, caPath;
  const SaveFunc& save;
  const veskconfig::Store& cache;
  TimePoint now;
  const ReloadFunc& reload;

  // The stale user login refreshed with its refresh token, updated in place and saved.
  std::string refresh(veskconfig::Auth& a) const {
    TokenResponse t;
    try {
      t = RefreshToken(issuerURL, caPath, a.refreshToken);
    } catch (const std::exception& e) {
      std::throw_with_nested(
          Error(std::string("refresh the cached login: ") + e.what() + " (run `vesk login` again)"));
    }
    a.accessToken = t.accessToken;
    if (!t.refreshToken.empty()) a.refreshToken = t.refreshToken;
    if (!t.idToken.empty()) a.idToken = t.idToken;
    a.expiry = expiryAfter(now, t.expiresIn);
    if (save) {
      try {
        save(a);
      } catch (const std::exception&) {
        // The command goes on with the fresh token; the next one refreshes again.
      }
    }
    return a.accessToken;
  }

  // Under the lock: another process may have refreshed the login since this one read
  // it, and an issuer that rotates refresh tokens has then spent the one in hand. The
  // login on disk is taken over when it differs; only when it is still the one in hand
  // is it refreshed here, and saved before the lock is released.
  std::string refreshLocked(veskconfig::Auth& a, bool reloaded) const {
    if (reload && !reloaded) {
      std::optional<veskconfig::Auth> current;
      bool read = false;
      try {
        current = reload();
        read = true;
      } catch (const std::exception&) {
        // Unreadable now: refresh what is in hand, as without a lock.
      }
      if (read && current != a) {
        if (!current) throw ErrNoCredentials();
        a = *current;
        return fromStored(a, true);
      }
    }
    return refresh(a);
  }

  std::string fromStored(veskconfig::Auth& a, bool reloaded) const {
    if (a.type == "token" && !a.token.empty()) return a.token;
    if (a.type == "api-key") return MintClientCredentials(issuerURL, caPath, a.clientID, a.clientSecret, cache, now);
    if (a.type != "pkce") throw ErrNoCredentials();

    if (!a.accessToken.empty() && a.expiry > instant(now + kExpiryMargin)) return a.accessToken;
    if (a.refreshToken.empty()) {
      try {
        throw ErrNoCredentials();
      } catch (const ErrNoCredentials& e) {
        std::throw_with_nested(Error(
            std::string("the cached login expired and carries no refresh token — run `vesk login` again (") +
            e.what() + ")"));
      }
    }
    std::string token;
    bool locked = false;
    try {
      cache.Locked([&] {
        locked = true;
        token = refreshLocked(a, reloaded);
      });
    } catch (const std::exception&) {
      if (locked) throw;
      // No lock to be had (no configuration directory can be made): nothing could be
      // saved either, so there is nobody to take turns with.
      token = refresh(a);
    }
    return token;
  }
};

}  // namespace

std::string Resolve(std::string_view issuerURL, std::string_view caPath, std::string_view explicitToken,
                    std::string_view apiKey, veskconfig::Auth* stored, const SaveFunc& save,
                    const veskconfig::Store& cache, TimePoint now, const ReloadFunc& reload) {
  if (!explicitToken.empty()) return std::string(explicitToken);

  if (!apiKey.empty()) {
    std::pair<std::string, std::string> pair;
    try {
      pair = SplitAPIKey(apiKey);
    } catch (const std::exception& e) {
      std::throw_with_nested(Error(std::string("VESK_API_KEY: ") + e.what()));
    }
    return MintClientCredentials(issuerURL, caPath, pair.first, pair.second, cache, now);
  }

  if (!stored) throw ErrNoCredentials();
  return Resolution{issuerURL, caPath, save, cache, now, reload}.fromStored(*stored, false);
}

}  // namespace veskauth
