// Credential resolution, the client-credentials mint with its cache, refresh and
// discovery, against the simulated issuer over real TLS.
#include <fstream>
#include <sstream>
#include <thread>

#include "veskauth/fixture_test.hpp"
#include "veskclient/http.hpp"

namespace {

using namespace authtest;
using veskauth::Resolve;

// Turns the outcome of a call into a string one EXPECT_EQ can compare. A call that does not throw
// gives the sentinel "<no error>", so a missing failure shows up as a mismatch. Only the outermost
// message is returned, so a nested cause is seen only where the thrower copied its text in.
std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// A file that cannot be opened gives an empty string rather than an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The split looks only for the first colon. In "abc:d:e:f" it is at index 3, so the id is bytes 0
// to 2 and everything from index 4 on is the secret. "abc::" leaves ":" as the secret, while in
// "abc:" index 3 + 1 equals the size 4 and the key is refused.
TEST(SplitAPIKey, SplitsAtTheFirstColon) {
  const struct {
    const char* name;
    std::string key, id, secret;
    bool ok;
  } cases[] = {
      {"plain pair", "abc:def", "abc", "def", true},
      {"secret keeps its colons", "abc:d:e:f", "abc", "d:e:f", true},
      {"secret may be a colon", "abc::", "abc", ":", true},
      {"no colon", "abc", "", "", false},
      {"empty id", ":def", "", "", false},
      {"empty secret", "abc:", "", "", false},
      {"empty", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_EQ(veskauth::SplitAPIKey(c.key), std::make_pair(c.id, c.secret));
    } else {
      EXPECT_EQ(errorText([&] { veskauth::SplitAPIKey(c.key); }), "want <client_id>:<client_secret>");
    }
  }
}

// The limit counts bytes after trimming: 200 bytes with three blanks on either side are 206 going
// in and come back whole. The ellipsis is added on top of the 200 bytes kept, so a cut text is
// longer than 200 bytes.
TEST(Truncate, TrimsAndCutsAt200Bytes) {
  const std::string b200(200, 'b');
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"short", "{\"error\":\"x\"}", "{\"error\":\"x\"}"},
      {"surrounding white space", " \n\t body \r\n", "body"},
      {"exactly 200 bytes", b200, b200},
      {"201 bytes", b200 + "c", b200 + "…"},
      {"cut after trimming", "   " + b200 + "   ", b200},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(veskauth::truncate(c.in), c.out);
  }
}

// Pins the lengths of the scope strings and the form of the ids, so an accidental edit of these
// constants fails here instead of at an issuer.
TEST(Constants, ScopesAndClientIDs) {
  EXPECT_EQ(veskauth::userScope.size(), 123u);
  EXPECT_EQ(veskauth::machineScope.size(), 94u);
  for (std::string_view id : {veskauth::cliClientID, veskauth::platformProjectID}) {
    EXPECT_EQ(id.size(), 18u);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string_view::npos);
  }
  // Both scopes must end in the audience entry built from the same project id, so the id and the
  // two scope strings have to be changed together.
  const std::string aud = ":" + std::string(veskauth::platformProjectID) + ":aud";
  EXPECT_TRUE(veskauth::userScope.ends_with(aud));
  EXPECT_TRUE(veskauth::machineScope.ends_with(aud));
  // The blanks on both sides make sure offline_access stands as a scope of its own. A user login
  // needs it to get a refresh token; a machine token is simply minted again from its secret.
  EXPECT_NE(veskauth::userScope.find(" offline_access "), std::string::npos);
  EXPECT_EQ(veskauth::machineScope.find("offline_access"), std::string::npos);
}

// A lifetime that is missing or null is accepted, but one of the wrong type spoils the whole
// response, even when the access token beside it is good.
TEST(TokenResponse, UsableOnlyWithAnAccessToken) {
  const struct {
    const char* name;
    std::string body;
    bool usable;
  } cases[] = {
      {"full", R"({"access_token":"a","refresh_token":"r","id_token":"i","token_type":"Bearer","expires_in":60})", true},
      {"unknown members ignored", R"({"access_token":"a","scope":"x","extra":{"n":[1]}})", true},
      {"null members", R"({"access_token":"a","refresh_token":null,"expires_in":null})", true},
      {"empty access token", R"({"access_token":"","expires_in":60})", false},
      {"no access token", R"({"token_type":"Bearer"})", false},
      {"access token of the wrong type", R"({"access_token":7})", false},
      {"fractional lifetime", R"({"access_token":"a","expires_in":1.5})", false},
      {"lifetime as text", R"({"access_token":"a","expires_in":"60"})", false},
      {"not an object", R"(["access_token"])", false},
      {"not JSON", "<html>", false},
      {"cut short", R"({"access_token":"a","expires_in":6)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(veskauth::decodeTokenResponse(c.body).has_value(), c.usable);
  }
  // Reads the "full" row by its index, so that row has to stay first in the table.
  const auto t = veskauth::decodeTokenResponse(cases[0].body);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->accessToken, "a");
  EXPECT_EQ(t->refreshToken, "r");
  EXPECT_EQ(t->idToken, "i");
  EXPECT_EQ(t->expiresIn, 60);
}

// Time is an argument throughout: the helpers work at T0 unless told otherwise, and a test makes a
// token or login age by passing a later instant instead of waiting. Neither helper passes a reload
// function; tests that need one call Resolve directly.
class ResolveTest : public SimTest {
 protected:
  std::string resolve(std::string_view token, std::string_view apiKey, veskconfig::Auth* stored,
                      const veskauth::SaveFunc& save = {}, veskauth::TimePoint now = T0()) {
    return Resolve(issuer(), ca(), token, apiKey, stored, save, store_, now);
  }
  // Returns the message of the failure and, on request, whether IsNoCredentials recognises it. The
  // flag is written only when something is thrown, so the caller has to initialise it.
  std::string resolveError(std::string_view token, std::string_view apiKey, veskconfig::Auth* stored,
                           const std::string& caPath, bool* noCredentials = nullptr) {
    try {
      Resolve(issuer(), caPath, token, apiKey, stored, {}, store_, T0());
    } catch (const std::exception& e) {
      if (noCredentials) *noCredentials = veskauth::IsNoCredentials(e);
      return e.what();
    }
    return "<no error>";
  }
  // Counts requests of every method and path, discovery included, so zero means the issuer was not
  // contacted at all.
  std::size_t issuerRequests() const { return requests("*", "*").size(); }
};

TEST_F(ResolveTest, ExplicitTokenWinsWithoutAnyRequest) {
  // The API key and the stored login could both be minted from, so checking the sources in the
  // wrong order would show up as a request.
  veskconfig::Auth stored{.type = "api-key", .clientID = key(1).clientID, .clientSecret = key(1).clientSecret};
  EXPECT_EQ(resolve("raw-token", key(1).apiKey(), &stored), "raw-token");
  EXPECT_EQ(issuerRequests(), 0u);
}

TEST_F(ResolveTest, APIKeyIsMintedOnceThenServedFromTheCache) {
  const std::string first = resolve("", key(1).apiKey(), nullptr);
  ASSERT_FALSE(first.empty());
  const Array mints = requests("POST", "/oauth/v2/token");
  // The requests are indexed below, so the test has to stop here if there is none.
  ASSERT_EQ(mints.size(), 1u);
  EXPECT_EQ(form(mints[0], "grant_type"), "client_credentials");
  EXPECT_EQ(form(mints[0], "scope"), veskauth::machineScope);
  // The client identifies itself in the Authorization header alone; the form carries no client_id.
  EXPECT_EQ(form(mints[0], "client_id"), "");
  EXPECT_EQ(header(mints[0], "authorization"), veskclient::BasicAuth(key(1).clientID, key(1).clientSecret))
      << "letters, digits and dashes are the same encoded or not";
  EXPECT_EQ(header(mints[0], "content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests("GET", "/.well-known/openid-configuration").size(), 0u) << "the mint does not discover";

  // Trailing slashes on the issuer URL name the same cache entry.
  EXPECT_EQ(Resolve(issuer() + "//", ca(), "", key(1).apiKey(), nullptr, {}, store_, T0() + std::chrono::seconds(200)),
            first);
  // 200 seconds is inside the cached lifetime, so the count has not moved. The extra slashes do
  // not matter because they are trimmed before the issuer is used as cache key.
  EXPECT_EQ(requests("POST", "/oauth/v2/token").size(), 1u);
  // Past the cached lifetime a new token is minted.
  EXPECT_NE(resolve("", key(1).apiKey(), nullptr, {}, T0() + std::chrono::seconds(286)), first);
  // No entry lives longer than 300 - 15 = 285 seconds, so at T0 + 286 the cached token is gone.
  EXPECT_EQ(requests("POST", "/oauth/v2/token").size(), 2u);
}

// The lifetime is first brought to at most 300 seconds, then 15 are taken off: 3600 and 301 both
// give 285, 60 gives 45 and 20 gives 5. Zero, negative and absent lifetimes say nothing useful and
// count as 300, hence 285 as well.
TEST_F(ResolveTest, CacheLifetimeIsCappedAt285Seconds) {
  const struct {
    const char* name;
    Value expiresIn;
    int cachedFor;
  } cases[] = {
      {"an hour", 3600, 285}, {"a minute", 60, 45},  {"zero", 0, 285},       {"negative", -5, 285},
      {"absent", Value(), 285}, {"300", 300, 285}, {"301", 301, 285}, {"20", 20, 5},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case number is part of the token, so a token left over from another case could not pass
    // for this one. The number moves on only when the client id is built below.
    Object answerBody{{"access_token", "tok-" + std::to_string(n)}, {"token_type", "Bearer"}};
    // A null Value in the table means the member is left out of the answer, not sent as null.
    if (!c.expiresIn.isNull()) answerBody.set("expires_in", c.expiresIn);
    fault("POST", "/oauth/v2/token", Array{answer(200, Value(answerBody))});
    // A client id of its own per case, so that each mints.
    const std::string clientID = "client-" + std::to_string(n++);
    EXPECT_EQ(veskauth::MintClientCredentials(issuer(), ca(), clientID, "s", store_, T0()), answerBody.find("access_token")->asString());
    // The cache file is decoded directly, because a lookup would only tell whether the entry is
    // still valid, not the exact expiry that was written.
    const auto cached = veskconfig::DecodeTokenCache(slurp(store_.TokenCachePath(issuer(), clientID)));
    EXPECT_EQ(cached.expiry.instant(), Instant(T0() + std::chrono::seconds(c.cachedFor)));
  }
}

// The token is already decoded when the cache is written, and an exception from that write is
// swallowed, so the mint still returns it.
TEST_F(ResolveTest, AnUnwritableCacheStillYieldsTheToken) {
  veskconfig::Store nowhere("");
  EXPECT_FALSE(veskauth::MintClientCredentials(issuer(), ca(), key(0).clientID, key(0).clientSecret, nowhere, T0()).empty());
}

// None of these answers yields a usable token, so nothing is cached on the way and each case
// reaches the issuer again with the same key.
TEST_F(ResolveTest, MintFailuresNameTheIssuer) {
  const std::string big(300, 'x');
  const struct {
    const char* name;
    Object answer;
    std::string want;
  } cases[] = {
      {"refused", answer(401, Object{{"error", "invalid_client"}}),
       "token mint against " + issuer() + " → HTTP 401: {\"error\":\"invalid_client\"}"},
      {"refusal body cut", Object{{"status", 500}, {"body", big}, {"content_type", "text/plain"}},
       "token mint against " + issuer() + " → HTTP 500: " + std::string(200, 'x') + "…"},
      {"no access token", answer(200, Object{{"token_type", "Bearer"}}),
       "token mint against " + issuer() + ": unusable response"},
      {"body beyond 1 MiB", Object{{"status", 200}, {"pad_to", 2 << 20}},
       "token mint against " + issuer() + ": unusable response"},
  };
  // The 300-byte body comes back as 200 bytes and an ellipsis. The oversized one has status 200,
  // so it gets past the status check and fails as an unusable response.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault("POST", "/oauth/v2/token", Array{c.answer});
    EXPECT_EQ(resolveError("", key(1).apiKey(), nullptr, ca()), c.want);
  }
  fault("POST", "/oauth/v2/token", Array{Object{{"reset", true}}});
  const std::string reset = resolveError("", key(1).apiKey(), nullptr, ca());
  // Only the beginning is compared, since the reason after it comes from the transport. rfind with
  // position 0 matches at the start of the string or not at all.
  EXPECT_EQ(reset.rfind("token mint against " + issuer() + ": Post \"" + tokenURL() + "\": ", 0), 0u) << reset;
}

TEST_F(ResolveTest, WrongSecretIsRefusedByTheIssuer) {
  // The key is split at its first colon, so the secret presented is "wrong:with:colons".
  const std::string err = resolveError("", key(1).clientID + ":wrong:with:colons", nullptr, ca());
  EXPECT_EQ(err.rfind("token mint against " + issuer() + " → HTTP 401: ", 0), 0u) << err;
  const Array mints = requests("POST", "/oauth/v2/token");
  ASSERT_EQ(mints.size(), 1u);
  // The colons inside the secret are sent as %3A, which leaves the one joining id and secret as
  // the only raw colon in the credentials.
  EXPECT_EQ(header(mints[0], "authorization"), veskclient::BasicAuth(key(1).clientID, "wrong%3Awith%3Acolons"));
}

// The Basic credentials are the form-url-encoded id and secret, joined and Base64-encoded:
// a standard issuer decodes them that way, and so does the simulated one.
TEST_F(ResolveTest, BasicCredentialsAreFormEncodedFirst) {
  // Encoding works byte by byte: the é is two bytes in UTF-8 and becomes %C3%A9. The percent sign
  // has to be encoded too: "b%41" sent raw would be decoded to "bA", while "b%2541" decodes back
  // to "b%41".
  const struct {
    const char* name;
    std::string secret;
    std::string encoded;
  } cases[] = {
      {"letters and digits go as they are", "abcXYZ019", "abcXYZ019"},
      {"base64 padding and slashes", "Q7x+Lm/9Tq2w==", "Q7x%2BLm%2F9Tq2w%3D%3D"},
      {"a colon and a percent sign", "a:b%41", "a%3Ab%2541"},
      {"a blank", "two words", "two+words"},
      {"beyond ASCII", "s\xc3\xa9", "s%C3%A9"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator is given the plain secret, so a mint that succeeds shows that the encoded form
    // decodes back to exactly that.
    const auto set = sim_->control("PUT", "/credentials/" + key(1).clientID + "/secret", Object{{"client_secret", c.secret}});
    ASSERT_EQ(set.status, 204) << veskjson::Write(set.body);
    // A time of its own per case, past the cache of the one before.
    const auto at = T0() + std::chrono::seconds(300 * ++n);
    EXPECT_FALSE(veskauth::MintClientCredentials(issuer(), ca(), key(1).clientID, c.secret, store_, at).empty());
    const Array mints = requests("POST", "/oauth/v2/token");
    // Case n must have caused the n-th mint; a token served from the cache would leave the count
    // behind.
    ASSERT_EQ(mints.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(header(mints.back(), "authorization"), veskclient::BasicAuth(key(1).clientID, c.encoded));
  }
  // The raw form of a secret that encoding changes is refused, as a standard issuer refuses it.
  ASSERT_EQ(sim_->control("PUT", "/credentials/" + key(1).clientID + "/secret", Object{{"client_secret", "a+b"}}).status, 204);
  // Built by hand because MintClientCredentials would encode the secret. Form decoding turns the
  // raw "a+b" into "a b", which is not the secret that was set.
  const veskclient::HTTPRequest raw{.method = "POST",
                                    .url = tokenURL(),
                                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                                {"Authorization", veskclient::BasicAuth(key(1).clientID, "a+b")}},
                                    .body = "grant_type=client_credentials"};
  EXPECT_EQ(veskauth::httpClient(ca())->Do(raw).statusCode, 401);
}

// A mint that skips the cache presents the secret even while a token is cached, and
// caches what it gets.
TEST_F(ResolveTest, AFreshMintChecksTheSecretAndRefillsTheCache) {
  const std::string cached = veskauth::MintClientCredentials(issuer(), ca(), key(1).clientID, key(1).clientSecret, store_, T0());
  const std::string err = errorText([&] {
    // The cache is looked up by issuer and client id, not by secret. Without Skip this call would
    // be answered with the token cached above and the wrong secret would go unnoticed.
    veskauth::MintClientCredentials(issuer(), ca(), key(1).clientID, "wrong", store_, T0(), veskauth::CachedToken::Skip);
  });
  EXPECT_EQ(err.rfind("token mint against " + issuer() + " → HTTP 401: ", 0), 0u) << err;
  const std::string fresh = veskauth::MintClientCredentials(issuer(), ca(), key(1).clientID, key(1).clientSecret,
                                                            store_, T0(), veskauth::CachedToken::Skip);
  EXPECT_NE(fresh, cached);
  // The three requests are the first mint, the refused one and the fresh one.
  EXPECT_EQ(requests("POST", "/oauth/v2/token").size(), 3u);
  // An ordinary mint now finds the fresh token, so the mint that skipped the cache also replaced
  // the entry in it.
  EXPECT_EQ(veskauth::MintClientCredentials(issuer(), ca(), key(1).clientID, key(1).clientSecret, store_, T0()), fresh);
  EXPECT_EQ(requests("POST", "/oauth/v2/token").size(), 3u);
}

TEST_F(ResolveTest, StoredLogins) {
  // One second beyond the 30-second margin. The comparison is strict, so an expiry at exactly T0 +
  // 30 would already count as stale.
  const auto fresh = veskconfig::Timestamp(Instant(T0() + std::chrono::seconds(31)));
  const struct {
    const char* name;
    std::optional<veskconfig::Auth> stored;
    std::string token;  // empty: no credentials
  } cases[] = {
      {"none", std::nullopt, ""},
      {"raw token", veskconfig::Auth{.type = "token", .token = "tok"}, "tok"},
      {"raw token left empty", veskconfig::Auth{.type = "token"}, ""},
      {"unknown type", veskconfig::Auth{.type = "oauth", .token = "tok", .accessToken = "a"}, ""},
      {"user login valid for 31 more seconds", veskconfig::Auth{.type = "pkce", .accessToken = "acc", .expiry = fresh},
       "acc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resolve may change the login it is given, so each case works on a copy of its const row.
    auto stored = c.stored;
    if (c.token.empty()) {
      bool noCreds = false;
      // An empty raw token ends here like an unknown type: it passes neither the token nor the API
      // key check and is not a user login either.
      EXPECT_EQ(resolveError("", "", stored ? &*stored : nullptr, ca(), &noCreds), veskauth::ErrNoCredentials::kText);
      EXPECT_TRUE(noCreds);
    } else {
      EXPECT_EQ(resolve("", "", stored ? &*stored : nullptr), c.token);
    }
  }
  // Has to come before the API key login below, which does make a request.
  EXPECT_EQ(issuerRequests(), 0u);

  veskconfig::Auth apiKey{.type = "api-key", .clientID = key(2).clientID, .clientSecret = key(2).clientSecret};
  EXPECT_FALSE(resolve("", "", &apiKey).empty());
  EXPECT_EQ(requests("POST", "/oauth/v2/token").size(), 1u);
}

TEST_F(ResolveTest, APIKeyFromTheEnvironmentMustBeJoined) {
  // The stored token would be usable, but a malformed key is an error in itself and does not fall
  // through to the stored login.
  veskconfig::Auth stored{.type = "token", .token = "tok"};
  EXPECT_EQ(resolveError("", "client-only", &stored, ca()), "VESK_API_KEY: want <client_id>:<client_secret>");
}

TEST_F(ResolveTest, StaleUserLoginWithoutRefreshTokenIsNoCredentials) {
  // The access token has 10 seconds left, which is inside the margin, so it is not handed out
  // although it has not expired yet.
  veskconfig::Auth stored{.type = "pkce", .accessToken = "acc",
                          .expiry = veskconfig::Timestamp(Instant(T0() + std::chrono::seconds(10)))};
  bool noCreds = false;
  EXPECT_EQ(resolveError("", "", &stored, ca(), &noCreds),
            "the cached login expired and carries no refresh token — run `vesk login` again (" +
                std::string(veskauth::ErrNoCredentials::kText) + ")");
  // The outer error only explains what to do. IsNoCredentials still answers true because
  // ErrNoCredentials is nested inside it.
  EXPECT_TRUE(noCreds);
}

TEST_F(ResolveTest, StaleUserLoginIsRefreshedAndSaved) {
  const Value login = userLogin();
  // Expires in 20 seconds: inside the 30-second margin, so it is refreshed.
  veskconfig::Auth stored{.type = "pkce", .accessToken = login.getString("access_token"),
                          .refreshToken = login.getString("refresh_token"), .idToken = "old-id",
                          .expiry = veskconfig::Timestamp(Instant(T0() + std::chrono::seconds(20)))};
  std::vector<veskconfig::Auth> saved;
  // Records every save, to show below that it happens once and with the finished login.
  const std::string token = resolve("", "", &stored, [&](const veskconfig::Auth& a) { saved.push_back(a); });
  EXPECT_NE(token, login.getString("access_token"));
  EXPECT_EQ(stored.accessToken, token);
  EXPECT_NE(stored.refreshToken, login.getString("refresh_token")) << "the new refresh token replaces the old";
  EXPECT_NE(stored.idToken, "old-id");
  // The lifetime counts from the instant passed to Resolve, not from the system clock.
  EXPECT_EQ(stored.expiry.instant(), Instant(T0() + std::chrono::seconds(3600)));
  ASSERT_EQ(saved.size(), 1u);
  // The login is saved only after all its fields are updated; saving earlier would store a mix of
  // old and new tokens.
  EXPECT_EQ(saved[0], stored);

  const Array refreshes = requests("POST", "/oauth/v2/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(form(refreshes[0], "grant_type"), "refresh_token");
  EXPECT_EQ(form(refreshes[0], "refresh_token"), login.getString("refresh_token"));
  EXPECT_EQ(form(refreshes[0], "client_id"), veskauth::cliClientID);
  EXPECT_EQ(form(refreshes[0], "scope"), veskauth::userScope);
  // The command line client has no secret to present. It names itself by client_id in the form, so
  // there is no Basic header.
  EXPECT_EQ(header(refreshes[0], "authorization"), "");
  // Unlike a mint, a refresh asks discovery for the token endpoint first.
  EXPECT_EQ(requests("GET", "/.well-known/openid-configuration").size(), 1u);
}

// Under the lock the stored login is read again: what another process stored meanwhile
// is taken over, and only the login still in hand is refreshed.
TEST_F(ResolveTest, ARefreshTakesOverWhatAnotherProcessStored) {
  const auto stale = veskconfig::Timestamp(Instant(T0() + std::chrono::seconds(10)));
  const auto fresh = veskconfig::Timestamp(Instant(T0() + std::chrono::seconds(600)));
  const Value login = userLogin();
  // Its refresh token is made up. It must not be sent in the cases where the login on disk is
  // taken over.
  const veskconfig::Auth inHand{.type = "pkce", .accessToken = "old", .refreshToken = "spent", .expiry = stale};
  const veskconfig::Auth refreshedElsewhere{.type = "pkce", .accessToken = "theirs", .refreshToken = "r2", .expiry = fresh};
  // Differs from the login in hand, so it is taken over, but it is stale too. It is then refreshed
  // with its own refresh token, which is why that one comes from a real login.
  const veskconfig::Auth staleElsewhere{.type = "pkce", .accessToken = "theirs",
                                        .refreshToken = login.getString("refresh_token"), .expiry = stale};
  const veskconfig::Auth apiKey{.type = "api-key", .clientID = key(1).clientID, .clientSecret = key(1).clientSecret};
  const struct {
    const char* name;
    std::optional<veskconfig::Auth> onDisk;
    bool unreadable;
    std::string token;  // "": refreshed here; "-": no credentials
    std::size_t tokenRequests;
  } cases[] = {
      {"refreshed by another process", refreshedElsewhere, false, "theirs", 0},
      {"refreshed elsewhere and stale again", staleElsewhere, false, "", 1},
      {"replaced by an API key login", apiKey, false, "minted", 1},
      {"removed", std::nullopt, false, "-", 0},
      {"unreadable: the login in hand", std::nullopt, true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request log grows over the cases, so each one compares against its own starting count.
    const std::size_t before = requests("POST", "/oauth/v2/token").size();
    veskconfig::Auth stored = inHand;
    // Here the login in hand is itself refreshed, so it needs a refresh token the issuer accepts.
    // It comes from a login of its own, as an earlier case has already used the shared one.
    if (c.unreadable) stored.refreshToken = userLogin().getString("refresh_token");
    std::vector<veskconfig::Auth> saved;
    auto save = [&](const veskconfig::Auth& a) { saved.push_back(a); };
    auto reload = [&]() -> std::optional<veskconfig::Auth> {
      // A reload that throws is not the same as one that finds no login: the first falls back to
      // the login in hand, the second ends in no credentials.
      if (c.unreadable) throw veskconfig::Error("read config.json: permission denied");
      return c.onDisk;
    };
    std::string token;
    const std::string err = errorText([&] { token = Resolve(issuer(), ca(), "", "", &stored, save, store_, T0(), reload); });
    EXPECT_EQ(requests("POST", "/oauth/v2/token").size() - before, c.tokenRequests);
    if (c.token == "-") {
      // The error is thrown while the lock is held and comes out unchanged; it does not set off a
      // refresh without the lock.
      EXPECT_EQ(err, veskauth::ErrNoCredentials::kText);
      continue;
    }
    ASSERT_EQ(err, "<no error>");
    if (c.token == "minted") {
      // The login in hand is replaced as a whole, type included, and the token is then minted from
      // the new one.
      EXPECT_EQ(stored, apiKey);
      EXPECT_FALSE(token.empty());
    } else if (c.token.empty()) {
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_EQ(saved[0].accessToken, token);
      EXPECT_EQ(stored, saved[0]);
    } else {
      EXPECT_EQ(token, c.token);
      EXPECT_EQ(stored, *c.onDisk);
      // What was taken over is already on disk, so there is nothing to save.
      EXPECT_TRUE(saved.empty());
    }
  }
}

// Threads with a store each, like processes, on one configuration: the first refreshes
// under the lock, the others wait and take over what it saved.
TEST_F(ResolveTest, ConcurrentRefreshesShareOne) {
  const Value login = userLogin();
  veskconfig::File f;
  // No expiry is set, which counts as stale, so every thread that loads this login wants to
  // refresh it.
  f.contexts["sim"] = veskconfig::Context{.auth = veskconfig::Auth{.type = "pkce", .accessToken = "old",
                                                                   .refreshToken = login.getString("refresh_token")}};
  store_.Save(f);
  // The delay keeps the first refresh, and with it the lock, busy long enough for the other
  // threads to arrive with the old login in hand.
  fault("POST", "/oauth/v2/token", Array{Object{{"pass", true}, {"delay_ms", 200}}}, 0);
  constexpr int kThreads = 6;
  // Sized before the threads start: each writes only its own element and the vector never
  // reallocates, so no mutex is needed.
  std::vector<std::string> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, &tokens, i] {
      veskconfig::Store store(home_.path());
      veskconfig::File cfg = store.Load();
      // Points into cfg, so the refresh updates cfg in place. That is why the save callback can
      // ignore its argument and write the whole file; cfg has to outlive the call.
      veskconfig::Auth* a = &*cfg.contexts["sim"]->auth;
      try {
        tokens[i] = Resolve(issuer(), ca(), "", "", a, [&](const veskconfig::Auth&) { store.Save(cfg); }, store, T0(),
                            [&] { return store.ReadAuth("sim"); });
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the whole test program, so it is kept
        // as text and fails the comparison below.
        tokens[i] = std::string("error: ") + e.what();
      }
    });
  }
  // The tokens may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(requests("POST", "/oauth/v2/token").size(), 1u);
  const veskconfig::File after = store_.Load();
  // The thread that refreshed and those that took over its result must all hold the token that
  // ended up on disk.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(tokens[i], after.contexts.at("sim")->auth->accessToken) << "thread " << i;
}

TEST_F(ResolveTest, RefreshWithoutNewTokensKeepsTheStoredOnes) {
  // The answer carries neither a refresh token nor an id token. Empty ones are not copied, since
  // that would wipe the refresh token the next refresh depends on.
  fault("POST", "/oauth/v2/token", Array{answer(200, Object{{"access_token", "fresh"}, {"expires_in", 0}})});
  veskconfig::Auth stored{.type = "pkce", .refreshToken = "keep-me", .idToken = "keep-id"};
  bool saveFailed = false;
  // A save that fails does not fail the command.
  EXPECT_EQ(resolve("", "", &stored, [&](const veskconfig::Auth&) {
              saveFailed = true;
              throw std::runtime_error("read-only");
            }),
            "fresh");
  // Shows that the save was really attempted, so the token above was returned in spite of the
  // failure.
  EXPECT_TRUE(saveFailed);
  EXPECT_EQ(stored.refreshToken, "keep-me");
  EXPECT_EQ(stored.idToken, "keep-id");
  // expires_in 0: the expiry is now, so the next command refreshes again.
  EXPECT_EQ(stored.expiry.instant(), Instant(T0()));
}

// A lifetime no clock can hold still points the right way: far ahead stays valid,
// far behind is already stale.
TEST_F(ResolveTest, RefreshLifetimesBeyondAnyClock) {
  // Both values still fit a 64-bit count of seconds, but not one of nanoseconds, which ends at
  // about 292 years. The expiry therefore has to be limited rather than multiplied out, or it
  // could wrap round to the wrong side of now.
  const struct { const char* name; double expiresIn; bool fresh; } cases[] = {
      {"nine quintillion seconds", 9e18, true},
      {"minus nine quintillion seconds", -9e18, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a reset simulator.
    ASSERT_EQ(sim_->control("POST", "/reset").status, 200);
    fault("POST", "/oauth/v2/token", Array{answer(200, Object{{"access_token", "fresh"}, {"expires_in", c.expiresIn}})});
    veskconfig::Auth stored{.type = "pkce", .refreshToken = "rt"};
    EXPECT_EQ(resolve("", "", &stored), "fresh");
    // A year ahead is just a mark well beyond any ordinary lifetime; the exact limit is left open.
    EXPECT_EQ(stored.expiry.instant() > Instant(T0() + std::chrono::hours(24 * 365)), c.fresh);
    EXPECT_EQ(stored.expiry.instant() < Instant(T0()), !c.fresh);
  }
}

TEST_F(ResolveTest, RefusedRefreshLeavesTheLoginAlone) {
  // The login is changed only after RefreshToken has returned, so a refusal leaves every field as
  // it was and never gets to the save.
  fault("POST", "/oauth/v2/token", Array{answer(400, Object{{"error", "invalid_grant"}})});
  const veskconfig::Auth before{.type = "pkce", .accessToken = "old", .refreshToken = "rt"};
  veskconfig::Auth stored = before;
  bool saved = false;
  try {
    resolve("", "", &stored, [&](const veskconfig::Auth&) { saved = true; });
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "refresh the cached login: HTTP 400: {\"error\":\"invalid_grant\"} (run `vesk login` again)");
    // A refused refresh is a failure of its own, which callers can tell apart from having no
    // login.
    EXPECT_FALSE(veskauth::IsNoCredentials(e));
  }
  EXPECT_EQ(stored, before);
  EXPECT_FALSE(saved);

  // Status 200 alone is not enough: without an access token the refresh fails in the same way.
  fault("POST", "/oauth/v2/token", Array{answer(200, Object{{"token_type", "Bearer"}})});
  EXPECT_EQ(resolveError("", "", &stored, ca()),
            "refresh the cached login: unusable refresh response (run `vesk login` again)");
}

TEST_F(ResolveTest, UnusableCABundles) {
  TempHome dir;
  const std::string missing = dir.path() + "/missing.pem";
  const std::string empty = dir.path() + "/empty.pem";
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // it is read.
  std::ofstream(empty) << "no certificates here\n";
  veskconfig::Auth stale{.type = "pkce", .refreshToken = "rt"};
  const struct {
    const char* name;
    std::string caPath;
    bool userLogin;
    std::string want;
  } cases[] = {
      {"missing, API key", missing, false,
       "read CA bundle " + missing + ": open " + missing + ": no such file or directory"},
      {"no certificates, API key", empty, false, "CA bundle " + empty + " carries no usable PEM certificates"},
      {"missing, stale user login", missing, true,
       "refresh the cached login: read CA bundle " + missing + ": open " + missing +
           ": no such file or directory (run `vesk login` again)"},
  };
  // The mint builds its HTTP client before its own error handling starts, so the bundle error
  // comes out bare. In a refresh, discovery tolerates the bad bundle and the token request then
  // fails on it, wrapped in the advice to log in again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = stale;
    // With an API key given, the stored login is not looked at, so one call covers both paths.
    EXPECT_EQ(resolveError("", c.userLogin ? "" : key(1).apiKey(), &stored, c.caPath), c.want);
  }
}

TEST_F(ResolveTest, DiscoveryFallsBackPerEndpoint) {
  const std::string presetAuth = issuer() + "/oauth/v2/authorize";
  const std::string presetToken = issuer() + "/oauth/v2/token";
  const std::string presetDevice = issuer() + "/oauth/v2/device_authorization";
  const struct {
    const char* name;
    Object answer;
    veskauth::Endpoints want;
  } cases[] = {
      {"no device endpoint",
       answer(200, Object{{"authorization_endpoint", "https://a.example/auth"},
                          {"token_endpoint", "https://a.example/token"}}),
       {"https://a.example/auth", "https://a.example/token", presetDevice}},
      {"empty members keep the presets",
       answer(200, Object{{"authorization_endpoint", ""}, {"device_authorization_endpoint", "https://a.example/dev"}}),
       {presetAuth, presetToken, "https://a.example/dev"}},
      {"not found", answer(404, Object{{"token_endpoint", "https://a.example/token"}}),
       {presetAuth, presetToken, presetDevice}},
      {"not JSON", Object{{"status", 200}, {"body", "<html>"}, {"content_type", "text/html"}},
       {presetAuth, presetToken, presetDevice}},
      {"member of the wrong type", answer(200, Object{{"token_endpoint", 5}, {"authorization_endpoint", "https://x"}}),
       {presetAuth, presetToken, presetDevice}},
      {"connection reset", Object{{"reset", true}}, {presetAuth, presetToken, presetDevice}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault("GET", "/.well-known/openid-configuration", Array{c.answer});
    // The trailing slash must not end up in the presets, which are compared without a double
    // slash.
    const veskauth::Endpoints got = veskauth::discover(issuer() + "/", ca());
    EXPECT_EQ(got.authorization, c.want.authorization);
    EXPECT_EQ(got.token, c.want.token);
    EXPECT_EQ(got.device, c.want.device);
  }
  // An unusable CA bundle is no error either: the presets serve.
  EXPECT_EQ(veskauth::discover(issuer() + "///", "/nonexistent/ca.pem").token, presetToken);
}

}  // namespace
