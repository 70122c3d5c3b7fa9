// Credentials through the real binary: which token a command sends, the machine
// token cache, a stored user login refreshed and saved, and `vesk login` in its modes.
#include <filesystem>
#include <thread>

#include "sim_fixture.hpp"

using e2e::EndsWith;
using e2e::Json;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// Fixture for running the real binary against a simulated platform and its issuer. A test makes
// tokens with userLogin, puts them in the configuration file with store or storeExpired, starts
// vesk with run, then reads back what was saved (storedAuth, config) and what the issuer was asked
// (issuerRequests). The configuration file and the request log are shared by the steps of a test.
// Request counts therefore run on from one command to the next until a test clears the log with
// DELETE /requests.
class Auth : public e2e::SimTest {
 protected:
  // Issuer requests on a path below the issuer prefix.
  Array issuerRequests(const std::string& method, const std::string& path) {
    // The path is joined on with no separator, so a particular one must start with a slash. The
    // pair "*", "*" asks for path=/issuer*, which the tests use to show that the issuer was left
    // alone.
    return control("GET", "/requests?method=" + method + "&path=/issuer" + path).get("requests")->asArray();
  }
  // A user login made at the issuer; ttl in seconds (negative: already expired).
  Value userLogin(int ttl = 3600) { return control("POST", "/tokens", Object{{"ttl", ttl}}); }

  // Parses the file again at each call. A Value taken before a run does not show what that run
  // wrote, so call this after the command under test.
  Value config() { return Json(e2e::ReadFile(configPath())); }
  // A context that is missing or has no login gives a null Value, so the caller's checks fail on
  // content. The contexts object itself must exist, because its pointer is used unchecked.
  Value storedAuth(const std::string& context = "sim") {
    const Value cfg = config();
    const Value* ctx = cfg.get("contexts")->get(context);
    const Value* auth = ctx ? ctx->get("auth") : nullptr;
    return auth ? *auth : Value();
  }
  // Gives the "sim" context a stored login.
  void store(Object auth) {
    // The document is read, changed in one place and written back, so the context keeps its other
    // settings, such as the addresses that lead vesk to the simulator.
    Value cfg = config();
    cfg.asObject()["contexts"].asObject()["sim"].asObject().set("auth", std::move(auth));
    e2e::WriteFile(configPath(), veskjson::Write(cfg, {2, false}));
  }
  // Gives it a browser login made at the issuer, expired long ago by its own account.
  void storeExpired(const Value& login) {
    // The expiry is a fixed past date, so the stored login counts as stale whatever ttl the issuer
    // gave the access token. There is no id_token here; a test that wants one calls store itself.
    store(Object{{"type", "pkce"},
                 {"access_token", login.getString("access_token")},
                 {"refresh_token", login.getString("refresh_token")},
                 {"expiry", "2001-01-01T00:00:00Z"}});
  }
  // Runs vesk with exactly this environment (no seeded credential added).
  e2e::Result run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // With -1 no seeded key is added, so the credentials vesk can find are those in the arguments,
    // in env or in the stored configuration.
    return vesk(std::move(args), -1, std::move(env));
  }
  // Seeded keys are indexed by tier: whoami with key(1) answers tier 1. A tier out of range makes
  // at() throw, and so does a negative one, which the cast turns into a huge index.
  const vesksim::SeededKey& key(int tier) { return sim().seeded().keys.at(static_cast<std::size_t>(tier)); }
  // The tail of the line a successful login prints, from the comma after the user id to the
  // newline. For tier "2" it is ", tenant <name>, tier 2". Because the newline is included, an
  // EndsWith check also shows that nothing was printed afterwards.
  std::string report(const std::string& tier) {
    return ", tenant " + sim().seeded().tenantName + ", tier " + tier + "\n";
  }
};

TEST_F(Auth, ExplicitTokenWinsOverKeyAndStoredLogin) {
  const std::string token = userLogin().getString("access_token");
  // Neither rival credential could work: the stored key and the one in VESK_API_KEY are both made
  // up. Success already points to the flag, and the empty issuer log below shows that no mint was
  // even tried with the others.
  store(Object{{"type", "api-key"}, {"client_id", "nobody"}, {"client_secret", "x"}});
  auto r = run({"whoami", "--query", "user_id", "--token", token}, {{"VESK_API_KEY", "bad:key"}});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "\"" + sim().seeded().userID + "\"\n");
  EXPECT_TRUE(issuerRequests("*", "*").empty());
  const Array calls = requests("GET", "/v1/whoami");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].get("headers")->getString("authorization"), "Bearer " + token);
}

TEST_F(Auth, MachineTokenIsMintedOnceAndCached) {
  // Each run is a new process, so the token can pass from one to the next only through the disk.
  // One mint for three runs therefore proves that the cache file is both written and read.
  for (int i = 0; i < 3; ++i) {
    auto r = run({"whoami", "--query", "tier"}, {{"VESK_API_KEY", key(1).apiKey()}});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
  }
  EXPECT_EQ(issuerRequests("POST", "/oauth/v2/token").size(), 1u);
  std::size_t files = 0;
  // This form of directory_iterator throws if the directory does not exist, so a cache that was
  // never created fails the test too. The files hold bearer tokens, hence the check for owner-only
  // access.
  for (const auto& f : std::filesystem::directory_iterator(home() + "/.vesk/token-cache")) {
    ++files;
    EXPECT_EQ(e2e::FileMode(f.path().string()), 0600);
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(Auth, ResolutionFailures) {
  // The stored token is there to be ignored: a malformed VESK_API_KEY ends the command instead of
  // falling back to the stored login. Note that whoami refuses an id with VESK_API_SECRET beside
  // it, while `vesk login --api-key` accepts that split form.
  store(Object{{"type", "token"}, {"token", "unused"}});
  auto r = run({"whoami"}, {{"VESK_API_KEY", key(1).clientID}, {"VESK_API_SECRET", key(1).clientSecret}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "{\"error\":{\"code\":\"error\",\"message\":\"auth: VESK_API_KEY: want <client_id>:<client_secret>\",\"status\":0}}\n");

  r = run({"whoami"}, {{"VESK_API_KEY", key(1).clientID + ":wrong"}});
  EXPECT_EQ(r.exit, 1);
  const Value e = *Json(r.err).get("error");
  EXPECT_EQ(e.getString("code"), "error");
  // rfind with position 0 is a prefix test. The text after the brace is the issuer's own answer
  // and is left unchecked.
  EXPECT_EQ(e.getString("message").rfind("auth: token mint against " + sim().issuerURL() + " → HTTP 401: {", 0), 0u)
      << r.err;

  // Without a refresh_token there is nothing to send, so the command fails with advice to log in
  // again. Under -o table the error is a plain line instead of a JSON document.
  store(Object{{"type", "pkce"}, {"access_token", "old"}, {"expiry", "2001-01-01T00:00:00Z"}});
  r = run({"whoami", "-o", "table"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err,
            "error: unauthorized: the cached login expired and carries no refresh token — run `vesk login` again (no "
            "credentials configured — run `vesk login` (browser), `vesk login --api-key <id>:<secret>`, or set "
            "VESK_API_TOKEN)\n");
  // No run got as far as the platform. The second one did ask the issuer for a token, so
  // requests() with no arguments leaves issuer traffic out.
  EXPECT_TRUE(requests().empty());
}

TEST_F(Auth, ExpiredUserLoginIsRefreshedAndSaved) {
  // The access token is expired at the issuer as well as in the file, so sending the old one
  // unrefreshed could not pass as success.
  const Value login = userLogin(-100);
  store(Object{{"type", "pkce"},
               {"access_token", login.getString("access_token")},
               {"refresh_token", login.getString("refresh_token")},
               {"id_token", "id-0"},
               {"expiry", "2001-01-01T00:00:00Z"}});
  auto r = run({"whoami", "--query", "user_id"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value saved = storedAuth();
  EXPECT_EQ(saved.getString("type"), "pkce");
  EXPECT_NE(saved.getString("access_token"), login.getString("access_token"));
  // The refresh token must be replaced along with the access token. The issuer hands out a new one
  // at each refresh, and keeping the old one would break the next refresh.
  EXPECT_NE(saved.getString("refresh_token"), login.getString("refresh_token"));
  // Timestamps in this form sort as text, so a string comparison is enough: "2026-..." is greater
  // than "2026", while the old "2001-..." is smaller.
  EXPECT_GT(saved.getString("expiry"), "2026");
  EXPECT_EQ(e2e::FileMode(configPath()), 0600);
  const Array calls = requests("GET", "/v1/whoami");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].get("headers")->getString("authorization"), "Bearer " + saved.getString("access_token"));

  // Fresh now: the next command asks the issuer nothing.
  control("DELETE", "/requests");
  ASSERT_EQ(run({"whoami"}).exit, 0);
  EXPECT_TRUE(issuerRequests("*", "*").empty());
}

TEST_F(Auth, RefusedRefreshLeavesTheConfigurationAlone) {
  store(Object{{"type", "pkce"}, {"access_token", "old"}, {"refresh_token", "bogus"}, {"expiry", "2001-01-01T00:00:00Z"}});
  // The file is compared as text, so a rewrite with the same content but another layout would also
  // be noticed.
  const std::string before = e2e::ReadFile(configPath());
  auto r = run({"whoami"});
  EXPECT_EQ(r.exit, 1);
  const Value e = *Json(r.err).get("error");
  EXPECT_EQ(e.getString("message"),
            "auth: refresh the cached login: HTTP 400: {\"error\":\"invalid_grant\",\"error_description\":\"refresh token "
            "invalid\"} (run `vesk login` again)");
  EXPECT_EQ(e2e::ReadFile(configPath()), before);
}

// --- vesk login ---

TEST_F(Auth, LoginWithAnAPIKeyFromEachSource) {
  const auto& k = key(1);
  // A bare --api-key takes the pair from the positional argument or, in the rows without one, from
  // VESK_API_KEY. A value that holds just the id is completed from VESK_API_SECRET. A joined pair
  // beside VESK_API_SECRET passes when both secrets are equal; LoginUsageErrorsStoreNothing has
  // the case where they differ.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"positional after a bare flag", {"login", "--api-key", k.apiKey()}, {}},
      {"flag value", {"login", "--api-key=" + k.apiKey()}, {}},
      {"environment, bare flag", {"login", "--api-key"}, {{"VESK_API_KEY", k.apiKey()}}},
      {"id and secret apart", {"login", "--api-key"}, {{"VESK_API_KEY", k.clientID}, {"VESK_API_SECRET", k.clientSecret}}},
      {"flag id with the secret apart", {"login", "--api-key=" + k.clientID}, {{"VESK_API_SECRET", k.clientSecret}}},
      {"joined pair equal to the secret apart", {"login", "--api-key"},
       {{"VESK_API_KEY", k.apiKey()}, {"VESK_API_SECRET", k.clientSecret}}},
      {"flag value wins over a positional", {"login", "--api-key=" + k.apiKey(), "ignored:pair"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeats the fixture's set-up for each row, on top of the call gtest makes before the body.
    // The rows all expect the same stored login, so a leftover from one row could hide that the
    // next stored nothing.
    SetUp();
    auto r = run(c.args, c.env);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The line is checked from both ends: this prefix stops before the user id and report("1")
    // starts after it, so the id itself is not compared.
    EXPECT_EQ(r.err.rfind("vesk: logged in to context \"sim\" — user ", 0), 0u) << r.err;
    EXPECT_TRUE(EndsWith(r.err, report("1"))) << r.err;
    const Value auth = storedAuth();
    EXPECT_EQ(auth.getString("type"), "api-key");
    EXPECT_EQ(auth.getString("client_id"), k.clientID);
    EXPECT_EQ(auth.getString("client_secret"), k.clientSecret);
    EXPECT_EQ(config().getString("current_context"), "sim");
    EXPECT_EQ(e2e::FileMode(configPath()), 0600);
  }
}

TEST_F(Auth, LoginUsageErrorsStoreNothing) {
  const std::string conflict =
      "VESK_API_KEY carries a joined \"id:secret\" pair AND VESK_API_SECRET is set to a different value — refusing to "
      "guess which secret you meant. Use VESK_API_KEY=\"id:secret\" alone, or VESK_API_KEY=\"id\" with "
      "VESK_API_SECRET=\"secret\".";
  const std::string noPair =
      "--api-key needs <id>:<secret> (flag value, positional arg, or the VESK_API_KEY env; VESK_API_KEY=<id> with "
      "VESK_API_SECRET=<secret> also works)";
  const std::string before = e2e::ReadFile(configPath());
  const std::string moreArgs = "error: accepts at most 1 arg(s), received 2\n";
  // A row holds the arguments, the expected stderr and, where needed, the environment. With
  // --api-key=a:b and VESK_API_SECRET=c the secrets b and c differ, which is refused just like the
  // same pair in VESK_API_KEY. "abc:" has its colon but an empty secret, and gets the same message
  // as "abc" without one.
  expectUsageErrors(
      {
          {{"login", "--api-key"}, e2e::UsageReport(conflict), {{"VESK_API_KEY", "a:b"}, {"VESK_API_SECRET", "c"}}},
          {{"login", "--api-key=a:b"}, e2e::UsageReport(conflict), {{"VESK_API_SECRET", "c"}}},
          {{"login", "--api-key"}, e2e::UsageReport(noPair)},
          {{"login", "--api-key", "a:b", "c:d"}, moreArgs},
          {{"login", "--api-key=abc"}, e2e::UsageReport("--api-key: want <client_id>:<client_secret>")},
          {{"login", "--api-key", "abc:"}, e2e::UsageReport("--api-key: want <client_id>:<client_secret>")},
      },
      -1);
  EXPECT_EQ(e2e::ReadFile(configPath()), before);
}

TEST_F(Auth, TokenModeWinsOverTheOtherFlags) {
  const std::string token = userLogin().getString("access_token");
  // The pair a:b is made up and --device would need the issuer, so success with an empty issuer
  // log shows that the token from the environment was used, although both flags were given
  // explicitly.
  auto r = run({"login", "--device", "--api-key=a:b"}, {{"VESK_API_TOKEN", token}});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "vesk: logged in to context \"sim\" — user " + sim().seeded().userID + report("2"));
  // Comparing the whole value also proves that no other key is stored. A raw token is saved with
  // this year-1 expiry, not with the key left out.
  EXPECT_EQ(storedAuth(), Value(Object{{"type", "token"}, {"token", token}, {"expiry", "0001-01-01T00:00:00Z"}}));
  EXPECT_TRUE(issuerRequests("*", "*").empty());
}

TEST_F(Auth, RefusedVerificationStoresNothing) {
  store(Object{{"type", "token"}, {"token", "previous"}});
  const std::string before = e2e::ReadFile(configPath());
  auto r = run({"login", "--token", "not-a-token"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err).get("error")->getString("code"), "unauthorized");
  // The status is the platform's own 401, so the token did reach whoami and was refused there. The
  // two runs below fail before they have an HTTP answer.
  EXPECT_EQ(Json(r.err).get("error")->get("status")->asNumber(), 401);
  EXPECT_EQ(e2e::ReadFile(configPath()), before);

  // The CA file is read before a connection is made, so this is a local failure with the general
  // code "error" and status 0. The file comparison at the end of the test covers this run as well
  // as the next.
  r = run({"login", "--token", "t", "--cacert", home() + "/missing.pem"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "{\"error\":{\"code\":\"error\",\"message\":\"login verification (whoami): read CA bundle " + home() +
                       "/missing.pem: open " + home() + "/missing.pem: no such file or directory\",\"status\":0}}\n");

  r = run({"login", "--token", "t", "--api-url", "https://127.0.0.1:1"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err).get("error")->getString("code"), "connection_error");
  EXPECT_EQ(e2e::ReadFile(configPath()), before);
}

TEST_F(Auth, ReportFallsBackToTheTenantID) {
  // Replaces the platform's whoami answer. The empty tenant_name makes the report use tenant_id,
  // and the tier given as 2.0 must be printed as "2".
  fault(Object{{"method", "GET"}, {"path", "/v1/whoami"}, {"status", 200},
               {"json", Object{{"user_id", "u-1"}, {"tenant_id", "t-1"}, {"tenant_name", ""}, {"tier", 2.0}}}});
  auto r = run({"login", "--token", "tok"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "vesk: logged in to context \"sim\" — user u-1, tenant t-1, tier 2\n");
}

// A cached machine token proves nothing about the secret typed now: the login presents
// it to the issuer, and the token it gets serves the commands that follow.
TEST_F(Auth, APIKeyLoginPresentsTheSecretDespiteACachedToken) {
  // Fills the token cache for this client id, so the login with a wrong secret below would succeed
  // if it were content with the cached token.
  ASSERT_EQ(run({"whoami"}, {{"VESK_API_KEY", key(0).apiKey()}}).exit, 0);
  const std::string before = e2e::ReadFile(configPath());
  auto r = run({"login", "--api-key", key(0).clientID + ":not-the-secret"});
  EXPECT_EQ(r.exit, 1);
  const std::string message = e2e::ErrorOf(r).getString("message");
  // The message starts at "token mint" here, whereas a command that mints a token for its own use
  // puts "auth: " in front, as in ResolutionFailures.
  EXPECT_EQ(message.rfind("token mint against " + sim().issuerURL() + " → HTTP 401: ", 0), 0u) << r.err;
  EXPECT_EQ(e2e::ReadFile(configPath()), before);
  // The count runs from the start of the test: one mint for the first whoami and one for the
  // refused login. The good login makes it three, even though a token for the same client is
  // already cached.
  EXPECT_EQ(issuerRequests("POST", "/oauth/v2/token").size(), 2u);

  r = run({"login", "--api-key", key(0).apiKey()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(storedAuth().getString("client_secret"), key(0).clientSecret);
  EXPECT_EQ(issuerRequests("POST", "/oauth/v2/token").size(), 3u);
  // The last whoami in the log is the login's own verification. Its header must be read before the
  // log is cleared, as it is compared below with the one the next command sends.
  const std::string verifiedWith = requests("GET", "/v1/whoami").back().get("headers")->getString("authorization");
  control("DELETE", "/requests");
  ASSERT_EQ(run({"whoami"}).exit, 0);
  EXPECT_TRUE(issuerRequests("*", "*").empty()) << "the login's token is cached";
  EXPECT_EQ(requests("GET", "/v1/whoami")[0].get("headers")->getString("authorization"), verifiedWith);
}

// Under --dry-run every mode shows the first request it would send, its credential
// redacted, says what would follow, and sends and stores nothing.
TEST_F(Auth, LoginDryRunSendsAndStoresNothing) {
  store(Object{{"type", "token"}, {"token", "previous"}});
  const std::string before = e2e::ReadFile(configPath());
  const std::string secretToken = userLogin().getString("access_token");
  const std::string issuer = sim().issuerURL();
  const Object form{{"Content-Type", "application/x-www-form-urlencoded"}};
  // The mint carries the client's credentials in a Basic header on top of the form's content type.
  // The device request sends its client_id in the body and has no such header.
  Object basic = form;
  basic.set("Authorization", "Basic (redacted)");
  // A user login also asks for offline_access, the OpenID Connect scope for a refresh token. The
  // machine mint below does without it.
  const std::string userScope =
      "openid profile email offline_access urn:zitadel:iam:org:project:roles "
      "urn:zitadel:iam:org:project:id:318204731575664759:aud";
  const Object mint{{"grant_type", "client_credentials"},
                    {"scope", "openid urn:zitadel:iam:org:project:roles urn:zitadel:iam:org:project:id:318204731575664759:aud"}};
  // A row gives the arguments and environment, then the one request the dry run must show. A null
  // body stands for a request without one, and an empty url marks the browser row.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string method, url;
    Value body;
    Object headers;
  } cases[] = {
      {"api key", {"login", "--api-key", key(1).apiKey()}, {}, "POST", issuer + "/oauth/v2/token",
       mint,
       basic},
      {"api key from the environment", {"login", "--api-key"}, {{"VESK_API_KEY", key(1).apiKey()}}, "POST",
       issuer + "/oauth/v2/token",
       mint,
       basic},
      {"token", {"login"}, {{"VESK_API_TOKEN", secretToken}}, "GET", sim().apiURL() + "/v1/whoami", Value(),
       Object{{"Authorization", "Bearer (redacted)"}}},
      {"device", {"login", "--device"}, {}, "POST", issuer + "/oauth/v2/device_authorization",
       Object{{"client_id", "318204755160233591"}, {"scope", userScope}}, form},
      {"browser", {"login"}, {}, "GET", "", Value(), Object{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(e2e::Args({c.args, {"--dry-run"}}), c.env);
    ASSERT_EQ(r.exit, 0) << r.err;
    const Value doc = Json(r.out);
    EXPECT_EQ(doc.get("dry_run"), Value(true));
    EXPECT_EQ(doc.getString("method"), c.method);
    if (c.url.empty()) {
      const std::string url = doc.getString("url");
      EXPECT_EQ(url.rfind(issuer + "/oauth/v2/authorize?client_id=318204755160233591&", 0), 0u) << url;
      EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2Flocalhost%3A8000&"), std::string::npos) << url;
      EXPECT_NE(url.find("&code_challenge_method=S256"), std::string::npos) << url;
    } else {
      EXPECT_EQ(doc.getString("url"), c.url);
    }
    EXPECT_EQ(e2e::Member(doc, "body"), c.body);
    EXPECT_EQ(e2e::Member(doc, "headers"), Value(c.headers));
    EXPECT_EQ(r.err.rfind("vesk: dry run: ", 0), 0u) << r.err;
    EXPECT_TRUE(EndsWith(r.err, " would become the login of context \"sim\"; nothing was sent or stored\n")) << r.err;
    // Both secrets are looked for in each row and on both streams, since the closing notice on
    // stderr could give one away as easily as the document on stdout.
    for (const std::string& secret : {key(1).clientSecret, secretToken}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos);
      EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
    EXPECT_EQ(e2e::ReadFile(configPath()), before);
  }
  // These lists cover the whole test. The control call that made secretToken appears in neither,
  // so it does not disturb the check.
  EXPECT_TRUE(issuerRequests("*", "*").empty());
  EXPECT_TRUE(requests().empty());
}

// Many commands start together on an expired browser login, against an issuer that
// rotates refresh tokens and takes its time over each: one refreshes, the others wait
// for it and use what it saved.
TEST_F(Auth, ParallelCommandsShareOneRefresh) {
  const Value login = userLogin(-100);
  storeExpired(login);
  // Every command has read the stale login before the first refresh is answered.
  fault(Object{{"method", "POST"}, {"path", "/issuer/oauth/v2/token"}, {"delay_ms", 300}, {"times", 0}});
  constexpr std::size_t kCommands = 12;
  // Sized before the threads start, so each one writes its own element without a lock and no
  // growth can move the elements under another thread.
  std::vector<e2e::Result> results(kCommands);
  std::vector<std::thread> commands;
  for (std::size_t i = 0; i < kCommands; ++i) {
    // The index is captured by value because the loop changes it while threads are running. The
    // results are captured by reference, which holds because the threads are joined before the
    // vector goes away.
    commands.emplace_back([this, &results, i] {
      e2e::Run r;
      r.args = {"whoami", "--query", "user_id"};
      r.stdinDevNull = true;
      results[i] = vesk(r, -1);
    });
  }
  // Joining comes before the checks: the results are complete only then, and leaving the test with
  // a thread still joinable would end the whole process.
  for (auto& t : commands) t.join();
  for (std::size_t i = 0; i < kCommands; ++i) {
    SCOPED_TRACE("command " + std::to_string(i));
    EXPECT_EQ(results[i].exit, 0) << results[i].err;
    EXPECT_EQ(results[i].out, "\"" + sim().seeded().userID + "\"\n");
  }
  EXPECT_EQ(issuerRequests("POST", "/oauth/v2/token").size(), 1u);
  const Value saved = storedAuth();
  EXPECT_NE(saved.getString("refresh_token"), login.getString("refresh_token"));
  // Commands that waited must read the saved login again; one that went on with its old copy would
  // show up here with another token. An empty list would pass this loop, but the user ids checked
  // above show that whoami was answered.
  for (const Value& call : requests("GET", "/v1/whoami")) {
    EXPECT_EQ(call.get("headers")->getString("authorization"), "Bearer " + saved.getString("access_token"));
  }
}

// The issuer refuses what a standard one refuses, so that vesk cannot come to rely on
// more: a refresh widening the scope granted; a secret sent without its form encoding
// is a wrong secret, and vesk sends it encoded.
TEST_F(Auth, TheIssuerIsAsStrictAsAStandardOne) {
  // Made with a direct control call because userLogin sets no scope. vesk asks for more on refresh
  // than the two scopes granted here, and the issuer answers invalid_scope.
  const Value narrow = control("POST", "/tokens", Object{{"ttl", -100}, {"scope", "openid offline_access"}});
  storeExpired(narrow);
  auto r = run({"whoami"});
  EXPECT_EQ(r.exit, 1);
  const std::string message = e2e::ErrorOf(r).getString("message");
  EXPECT_EQ(message.rfind("auth: refresh the cached login: HTTP 400: {\"error\":\"invalid_scope\"", 0), 0u) << r.err;

  // Form encoding changes several of these characters: sent raw, the + would be decoded as a
  // space. The colon near the end also tests how VESK_API_KEY is split. The cut must be at the
  // first colon; at the last one the secret would be just "%".
  const std::string secret = "Q7x+Lm/9Tq2w==:%";
  control("PUT", "/credentials/" + key(1).clientID + "/secret", Object{{"client_secret", secret}});
  r = run({"whoami", "--query", "tier"}, {{"VESK_API_KEY", key(1).clientID + ":" + secret}});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
}

TEST_F(Auth, LoginCreatesAMissingContextAndKeepsTheCurrentOne) {
  // A new context has no settings to fall back on, so the addresses and the CA file are all given
  // as flags, and the checks below expect them to be saved with the login.
  auto r = run({"login", "--context", "fresh", "--api-key", key(2).apiKey(), "--api-url", sim().apiURL(), "--issuer",
                sim().issuerURL(), "--cacert", sim().caFile()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err.rfind("vesk: logged in to context \"fresh\"", 0), 0u) << r.err;
  const Value cfg = config();
  EXPECT_EQ(cfg.getString("current_context"), "sim");
  const Value* fresh = cfg.get("contexts")->get("fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->getString("api_url"), sim().apiURL());
  EXPECT_EQ(fresh->getString("issuer_url"), sim().issuerURL());
  EXPECT_EQ(fresh->getString("cacert"), sim().caFile());
  EXPECT_EQ(fresh->get("auth")->getString("type"), "api-key");

  // An existing context only gets the login: this run's overrides stay out of it.
  r = run({"login", "--api-key", key(2).apiKey(), "--issuer", sim().issuerURL() + "/"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value after = config();
  EXPECT_EQ(after.get("contexts")->get("sim")->getString("issuer_url"), sim().issuerURL());
}

TEST_F(Auth, DeviceLogin) {
  // With no interval and no pending answers the first poll can succeed, so the test does not wait.
  control("PUT", "/settings", Object{{"device_interval", 0}, {"device_pending_polls", 0}});
  auto r = run({"login", "--device"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string visit = "vesk: visit " + sim().issuerURL() + "/device?user_code=";
  ASSERT_EQ(r.err.rfind(visit, 0), 0u) << r.err;
  const std::size_t nl = r.err.find('\n');
  // The code is the text from the end of the address prefix to the next space. From
  // "...user_code=ABCD and enter code ABCD" it takes "ABCD", and the line rebuilt from it proves
  // that the link and the code to type agree.
  const std::string code = r.err.substr(visit.size(), r.err.find(' ', visit.size()) - visit.size());
  EXPECT_EQ(r.err.substr(0, nl), visit + code + " and enter code " + code);
  EXPECT_EQ(r.err.substr(nl + 1), "vesk: logged in to context \"sim\" — user " + sim().seeded().userID + report("2"));
  const Value auth = storedAuth();
  EXPECT_EQ(auth.getString("type"), "pkce");
  EXPECT_FALSE(auth.getString("access_token").empty());
  EXPECT_FALSE(auth.getString("refresh_token").empty());
  EXPECT_FALSE(auth.getString("id_token").empty());

  control("PUT", "/settings", Object{{"device_deny", true}});
  const std::string before = e2e::ReadFile(configPath());
  r = run({"login", "--device", "-o", "table"});
  EXPECT_EQ(r.exit, 1);
  // Table errors read "error: <code>: <message>", and the code here is itself "error", hence the
  // doubled word. The visit line comes before it, so only the end is compared.
  EXPECT_TRUE(EndsWith(r.err, "error: error: the device authorization was denied\n")) << r.err;
  EXPECT_EQ(e2e::ReadFile(configPath()), before);
}

// The browser flow through the binary: a stand-in browser (first on PATH as
// xdg-open) follows the authorisation redirect to the loopback listener. Without a
// display the login names the device flow, the way out on a headless host.
TEST_F(Auth, BrowserLoginThroughTheLoopbackRedirect) {
  e2e::TempDir bin;
  // The mode makes the script executable, without which it could not be started. curl follows the
  // redirects with the simulator's CA file, and its output is discarded so that it cannot mix with
  // the stderr compared below.
  e2e::WriteFile(bin.path() + "/xdg-open",
                 "#!/bin/sh\nexec curl -s -L --cacert '" + sim().caFile() + "' \"$1\" >/dev/null 2>&1\n", 0755);
  const std::string hint = "vesk: no display here (DISPLAY and WAYLAND_DISPLAY are unset): `vesk login --device` logs "
                           "in with a code entered on any other device\n";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool hint;
  } cases[] = {
      {"no display", {}, true},
      {"X display", {{"DISPLAY", ":0"}}, false},
      {"Wayland display", {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The binary itself: the browser it starts finds the stand-in on the PATH it was given.
    e2e::Run login;
    login.args = {"login"};
    login.env = c.env;
    login.env["PATH"] = bin.path() + ":/usr/bin:/bin";
    login.stdinDevNull = true;
    auto r = vesk(login, -1);
    // A busy port says nothing about vesk, so the test is skipped. GTEST_SKIP returns from the
    // whole test, not just from this row.
    if (r.exit != 0 && r.err.find("no loopback port free") != std::string::npos) GTEST_SKIP() << "ports 8000 and 18000 are busy";
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string intro = "vesk: opening the browser for login…\nvesk: if it does not open, visit:\n" + sim().issuerURL();
    EXPECT_EQ(r.err.rfind(intro, 0), 0u) << r.err;
    // Compares presence with the row's flag, so a hint that is missing and one that is out of
    // place both fail.
    EXPECT_EQ(r.err.find(hint) != std::string::npos, c.hint) << r.err;
    EXPECT_EQ(r.err.find("could not be started"), std::string::npos) << r.err;
    EXPECT_TRUE(EndsWith(r.err, "vesk: logged in to context \"sim\" — user " + sim().seeded().userID + report("2"))) << r.err;
  }
  EXPECT_EQ(storedAuth().getString("type"), "pkce");
  const Array exchanges = issuerRequests("POST", "/oauth/v2/token");
  // The log is not cleared between rows, so there must be one code exchange for each login, three
  // in total.
  ASSERT_EQ(exchanges.size(), std::size(cases));
  const Value* form = exchanges[0].get("form");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->getString("grant_type"), "authorization_code");
  // The port is left open because the listener may have had to use its second choice.
  EXPECT_EQ(form->getString("redirect_uri").rfind("http://localhost:", 0), 0u);
  EXPECT_EQ(form->getString("code_verifier").size(), 64u);
}

}  // namespace
