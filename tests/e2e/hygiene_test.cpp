// Secret hygiene: every command that handles a secret, run with the HTTP trace on,
// shows the secret only where showing it is the command's purpose (standard output,
// or the stored login in the configuration file) and nowhere else: not on standard
// error, not in the trace, not in an error document, not in any other file of the
// configuration directory. Credential-bearing files are 0600 in 0700 directories.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::Json;
using veskjson::Object;
using veskjson::Value;

namespace {

const std::map<std::string, std::string> kTrace{{"VESK_DEBUG", "http"}};

int dirMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class Secrets : public e2e::SimTest {
 protected:
  // The configuration directory as vesk makes it: not the fixture's, written by hand.
  void SetUp() override {
    e2e::SimTest::SetUp();
    std::filesystem::remove_all(vdir());
    const auto r = vesk({"config", "set-context", "sim", "--api", sim().apiURL(), "--issuer", sim().issuerURL(),
                         "--factory", sim().factoryURL(), "--billing", sim().billingURL(), "--cacert-file",
                         sim().caFile()},
                        -1);
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_EQ(vesk({"config", "use-context", "sim"}, -1).exit, 0);
  }

  std::string vdir() const { return home() + "/.vesk"; }

  // The secret, and any 24-byte stretch of it, appears in none of these texts.
  static void expectAbsent(const std::string& secret, const std::string& text, const std::string& where) {
    ASSERT_GE(secret.size(), 8u) << "not a secret worth looking for";
    EXPECT_EQ(text.find(secret), std::string::npos) << "the secret is in " << where;
    for (std::size_t at = 0; at + 24 <= secret.size(); at += 24) {
      EXPECT_EQ(text.find(secret.substr(at, 24)), std::string::npos) << "part of the secret is in " << where;
    }
  }

  // Files in the configuration directory: 0600 each, the directories 0700, and
  // the secret in none but the allowed ones (file names relative to ~/.vesk).
  void expectStored(const std::string& secret, const std::vector<std::string>& allowed) {
    if (dirMode(vdir()) != -1) {
      EXPECT_EQ(dirMode(vdir()), 0700);
    }
    for (const std::string& f : e2e::FilesUnder(vdir())) {
      const std::string name = f.substr(vdir().size() + 1);
      SCOPED_TRACE(name);
      EXPECT_EQ(e2e::FileMode(f), 0600);
      const std::string dir = f.substr(0, f.rfind('/'));
      EXPECT_EQ(dirMode(dir), 0700);
      bool mayHold = false;
      for (const std::string& a : allowed) mayHold = mayHold || name.rfind(a, 0) == 0;
      if (!mayHold) expectAbsent(secret, e2e::ReadFile(f), name);
    }
    for (const std::string& f : e2e::FilesUnder(home())) {
      if (f.rfind(vdir() + "/", 0) != 0) expectAbsent(secret, e2e::ReadFile(f), f);
    }
  }

  // The trace ran: the run's requests are on standard error.
  static void expectTraced(const e2e::Result& r) {
    EXPECT_NE(r.err.find("vesk: http: > "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[redacted]"), std::string::npos) << r.err;
  }

  // The answer to the first request whose trace line ends in this method and URL tail
  // is named by its size and type only, whatever its shape: its purpose is a secret.
  static void expectAnswerHidden(const e2e::Result& r, const std::string& method, const std::string& tail) {
    std::size_t line = r.err.find("vesk: http: > " + method + " ");
    while (line != std::string::npos && r.err.compare(r.err.find('\n', line) - tail.size(), tail.size(), tail) != 0) {
      line = r.err.find("vesk: http: > " + method + " ", line + 1);
    }
    ASSERT_NE(line, std::string::npos) << "no " << method << " …" << tail << " in the trace: " << r.err;
    const std::size_t answer = r.err.find("vesk: http: < ", line);
    const std::size_t body = r.err.find("vesk: http:   body: ", answer);
    ASSERT_LT(body, r.err.find("vesk: http: > ", answer)) << "the answer has no body line: " << r.err;
    const std::string shown = r.err.substr(body + 20, r.err.find('\n', body) - body - 20);
    EXPECT_TRUE(shown.starts_with("(") && e2e::EndsWith(shown, ", a secret, not shown)")) << shown;
  }

  Value storedAuth() {
    const Value cfg = Json(e2e::ReadFile(configPath()));
    const Value* auth = cfg.get("contexts")->get("sim")->get("auth");
    return auth ? *auth : Value();
  }

  // A stored login's secrets appear in config.json (and the machine token in the token
  // cache) only.
  void expectLoginKept(const e2e::Result& r) {
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "");
    expectTraced(r);
    const Value auth = storedAuth();
    for (const char* member : {"client_secret", "access_token", "refresh_token", "id_token"}) {
      const std::string secret = auth.getString(member);
      if (secret.empty()) continue;
      SCOPED_TRACE(member);
      expectAbsent(secret, r.err, "standard error");
      expectStored(secret, {"config.json", "token-cache"});
    }
  }
};

TEST_F(Secrets, APIKeyAndTokenLogins) {
  const auto& key = sim().seeded().keys.at(1);
  auto r = vesk({"login", "--api-key", key.apiKey()}, -1, kTrace);
  expectLoginKept(r);
  expectAbsent(key.clientSecret, r.err, "standard error");
  EXPECT_EQ(storedAuth().getString("client_secret"), key.clientSecret);

  SetUp();
  const std::string token = control("POST", "/tokens", Object{{"ttl", 3600}}).getString("access_token");
  r = vesk({"login", "--token", token}, -1, kTrace);
  expectLoginKept(r);
  expectAbsent(token, r.err, "standard error");
}

TEST_F(Secrets, ARefusedLoginShowsNotItsSecret) {
  const std::string wrong = "not-the-secret-0123456789abcdef";
  const auto& key = sim().seeded().keys.at(1);
  for (const char* format : {"json", "table"}) {
    SCOPED_TRACE(format);
    auto r = vesk({"login", "--api-key", key.clientID + ":" + wrong, "-o", format}, -1, kTrace);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.out, "");
    expectTraced(r);
    expectAbsent(wrong, r.err, "standard error");
    expectStored(wrong, {});
  }
}

TEST_F(Secrets, DeviceLogin) {
  control("PUT", "/settings", Object{{"device_interval", 0}, {"device_pending_polls", 0}});
  expectLoginKept(vesk({"login", "--device"}, -1, kTrace));
}

TEST_F(Secrets, BrowserLogin) {
  e2e::TempDir bin;
  e2e::WriteFile(bin.path() + "/xdg-open",
                 "#!/bin/sh\nexec curl -s -L --cacert '" + sim().caFile() + "' \"$1\" >/dev/null 2>&1\n", 0755);
  std::map<std::string, std::string> env = kTrace;
  env["PATH"] = bin.path() + ":/usr/bin:/bin";
  auto r = vesk({"login"}, -1, env);
  if (r.exit != 0 && r.err.find("no loopback port free") != std::string::npos) GTEST_SKIP() << "ports 8000 and 18000 are busy";
  expectLoginKept(r);
}

TEST_F(Secrets, GeneratedPrivateKey) {
  auto r = vesk({"compute", "keypair", "create", "--name", "gen", "-o", "json"}, 2, kTrace);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string key = Json(r.out).getString("private_key");
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  expectTraced(r);
  expectAnswerHidden(r, "POST", "/os-keypairs");
  expectAbsent(key.substr(key.find('\n') + 1), r.err, "standard error");
  expectStored(key.substr(key.find('\n') + 1), {});

  r = vesk({"compute", "keypair", "create", "--name", "gen", "--dry-run", "-o", "json"}, -1, kTrace);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.find("PRIVATE"), std::string::npos) << r.out;
}

TEST_F(Secrets, DatabaseCredentials) {
  seed("databases", Object{{"ref", "postgres/orders"}, {"engine", "postgres"}, {"name", "orders"}, {"size_gb", 40},
                           {"replicas", 1}});
  for (const char* format : {"json", "yaml", "table"}) {
    SCOPED_TRACE(format);
    auto r = vesk({"database", "credentials", "postgres/orders", "-o", format}, 2, kTrace);
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string pw = e2e::Member(stored("databases", "postgres%2Forders"), "_password").asString();
    EXPECT_NE(r.out.find(pw), std::string::npos);
    expectTraced(r);
    expectAnswerHidden(r, "GET", "/credentials");
    expectAbsent(pw, r.err, "standard error");
    expectStored(pw, {});
  }
  // A rotation shows the new password nowhere but where credentials are asked for.
  auto r = vesk({"database", "rotate-credentials", "orders", "--yes", "-o", "json"}, 2, kTrace);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string pw = e2e::Member(stored("databases", "postgres%2Forders"), "_password").asString();
  expectAbsent(pw, r.err, "standard error");
  expectStored(pw, {});
}

TEST_F(Secrets, ClusterKubeconfig) {
  ASSERT_EQ(vesk({"cluster", "create", "demo"}).exit, 0);
  ASSERT_EQ(vesk({"wait", "cluster", "demo", "--for", "ready"}).exit, 0);
  auto r = vesk({"cluster", "kubeconfig", "demo"}, 2, kTrace);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::size_t at = r.out.find("client-key-data: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string key = r.out.substr(at + 17, r.out.find('\n', at) - at - 17);
  expectTraced(r);
  expectAnswerHidden(r, "GET", "/secrets/demo-admin-kubeconfig");
  expectAbsent(key, r.err, "standard error");
  expectStored(key, {});
}

TEST_F(Secrets, BucketKeypairAndLinks) {
  seed("buckets", Object{{"name", "backups"}});
  control("POST", "/buckets/backups/objects", Object{{"objects", veskjson::Array{Object{{"key", "a.txt"}}}}});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bucket", "credentials"}, {"bucket", "credentials", "--rotate", "--yes"}}) {
    SCOPED_TRACE(args.back());
    auto r = vesk(e2e::Args({args, {"-o", "json"}}), 2, kTrace);
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string secret = Json(r.out).getString("secret_key");
    expectTraced(r);
    expectAnswerHidden(r, args.size() == 2 ? "GET" : "POST", args.size() == 2 ? "/credentials" : "/rotate");
    expectAbsent(secret, r.err, "standard error");
    expectStored(secret, {});
  }
  auto r = vesk({"bucket", "presign", "backups", "a.txt", "-o", "json"}, 2, kTrace);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string link = Json(r.out).getString("url");
  ASSERT_NE(link.find('?'), std::string::npos) << r.out;
  const std::string signature = link.substr(link.find('?') + 1);
  expectTraced(r);
  expectAnswerHidden(r, "GET", "/presigned");
  expectAbsent(signature, r.err, "standard error");
  expectStored(signature, {});
}

// The client secret and the access token of a new credential are shown once, on
// standard output; the remembered credential keeps only its client id.
TEST_F(Secrets, CredentialCreation) {
  auto r = vesk({"credential", "create", "--label", "ci-runner", "-o", "json"}, 2, kTrace);
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value made = Json(r.out);
  expectTraced(r);
  expectAnswerHidden(r, "POST", "/v1/credentials");
  for (const char* member : {"client_secret", "pat"}) {
    SCOPED_TRACE(member);
    const std::string secret = made.getString(member);
    expectAbsent(secret, r.err, "standard error");
    expectStored(secret, {});
  }
  EXPECT_NE(e2e::ReadFile(vdir() + "/known-credentials.json").find(made.getString("client_id")), std::string::npos);
}

// A new tenant's first credential reaches the administrator on standard output only.
TEST_F(Secrets, TenantCreation) {
  e2e::Run run;
  run.args = {"tenant", "create", "acme", "-o", "json"};
  run.env = kTrace;
  run.env["VESK_API_KEY"] = sim().seeded().platformKey.apiKey();
  auto r = vesk(run);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string secret = e2e::Member(Json(r.out), "credential").getString("client_secret");
  expectTraced(r);
  expectAnswerHidden(r, "POST", "/v1/tenants");
  expectAbsent(secret, r.err, "standard error");
  expectStored(secret, {});
}

// A stored payload goes out in the store request and comes back on a reveal, on
// standard output only; the trace shows neither, whatever the payload's shape: a
// payload that happens to be JSON has members no list of secret names knows.
TEST_F(Secrets, SecretPayloads) {
  const struct {
    const char* name;
    std::string payload;
    std::string secret;  // the part that must show nowhere
  } cases[] = {
      {"text", "correct-horse-battery-staple-0123456789", "correct-horse-battery-staple-0123456789"},
      {"JSON", R"({"dsn":"host=db user=app pw=Tr0ub4dor-and-3-more","pass":"correct-horse-battery-staple-0123"})",
       "correct-horse-battery-staple-0123"},
      {"JSON, the secret in the DSN", R"({"dsn":"host=db user=app pw=Tr0ub4dor-and-3-more"})", "Tr0ub4dor-and-3-more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Run store;
    store.args = {"secret", "create", "--name", "db-password", "-o", "json"};
    store.env = kTrace;
    store.input = c.payload + "\n";
    auto r = vesk(store);
    ASSERT_EQ(r.exit, 0) << r.err;
    expectTraced(r);
    expectAbsent(c.secret, r.out, "standard output");
    expectAbsent(c.secret, r.err, "standard error");
    expectStored(c.secret, {});

    const std::string id = Json(r.out).getString("id");
    r = vesk({"secret", "get", id, "--reveal", "-o", "json"}, 2, kTrace);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, c.payload + "\n");
    expectTraced(r);
    expectAnswerHidden(r, "GET", "/" + id + "/payload");
    expectAbsent(c.secret, r.err, "standard error");
    expectStored(c.secret, {});
  }
}

// A webhook's signing secret is shown once, on standard output.
TEST_F(Secrets, WebhookCreation) {
  auto r = vesk({"webhook", "create", "--url", "https://hooks.example.com/vesk", "--topic", "cluster.ready", "-o", "json"},
                2, kTrace);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string secret = Json(r.out).getString("secret");
  expectTraced(r);
  expectAnswerHidden(r, "POST", "/v1/webhooks");
  expectAbsent(secret, r.err, "standard error");
  expectStored(secret, {});
}

// The environment file hands the stored API key on: on standard output, or in the
// 0600 file asked for with the token beside it, and on standard error never.
TEST_F(Secrets, EnvironmentFile) {
  const auto& key = sim().seeded().keys.at(1);
  ASSERT_EQ(vesk({"login", "--api-key", key.apiKey()}, -1).exit, 0);
  auto r = vesk({"env"}, -1, kTrace);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find(key.clientSecret), std::string::npos) << r.out;
  expectAbsent(key.clientSecret, r.err, "standard error");

  r = vesk({"env", "--file", vdir() + "/env", "--with-token"}, -1, kTrace);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string file = e2e::ReadFile(vdir() + "/env");
  const std::size_t at = file.find("VESK_TOKEN=");
  ASSERT_NE(at, std::string::npos) << file;
  const std::string token = file.substr(at + 11, file.find('\n', at) - at - 11);
  for (const std::string& secret : {key.clientSecret, token}) {
    expectAbsent(secret, r.err, "standard error");
  }
  expectStored(key.clientSecret, {"config.json", "env"});
  expectStored(token, {"env", "token-cache"});
}

}  // namespace
