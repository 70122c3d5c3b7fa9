// SSH keypairs through the real binary: key material vetted before anything is sent,
// the generated private key on standard output once, list unwrapping and delete.
#include <filesystem>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::ErrorDoc;
using e2e::Json;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

const std::string kKeypairsPath = e2e::kOpenStack + "compute/v2.1/os-keypairs";
// A well-formed ed25519 public key (key bytes 1..32) and its MD5 fingerprint.
const std::string kEd25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
const std::string kEd25519Fingerprint = "05:6d:11:6f:aa:82:7f:17:e4:a2:92:09:ca:cf:9d:42";

const std::string kPrivateRefusal =
    "that is a PRIVATE key — nothing was sent. It left its 0600 file, so treat it as compromised: rotate the pair "
    "(ssh-keygen), then import the matching .pub instead";
const std::string kUnknownRefusal =
    "the key material does not start with a known OpenSSH public-key type (ssh-ed25519, ssh-rsa, ecdsa-sha2-, "
    "sk-ssh-, sk-ecdsa-) — pass the .pub file, not a PEM or a .ppk";
const std::string kOnceWarning =
    "WARNING: the private_key below is shown ONCE — Nova does not store it. Save it to a 0600 file now; it cannot be "
    "recovered, only the keypair deleted and re-created.\n";

}  // namespace

class Keypair : public e2e::SimTest {
 protected:
  std::string keyFile(const std::string& name, const std::string& content) {
    const std::string path = home() + "/" + name;
    e2e::WriteFile(path, content);
    return path;
  }
};

TEST_F(Keypair, RefusesBadMaterialLocallyAndSendsNothing) {
  const std::string pemPrivate = keyFile("id_rsa",
                                         "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx3Yb0s9kq2Lr\n"
                                         "-----END RSA PRIVATE KEY-----\n");
  const std::string opensshPrivate = keyFile("id_ed25519",
                                             "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
                                             "-----END OPENSSH PRIVATE KEY-----\n");
  const std::string ppk = keyFile("ops.ppk",
                                  "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: ops\n"
                                  "Public-Lines: 2\nAAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0O\nDxAREhMUFRYXGBkaGxwdHh8g\n"
                                  "Private-Lines: 1\nAAAAIFyq2b0hZ3kL\nPrivate-MAC: 6a3f\n");
  const std::string pemPublic = keyFile("ops.pem",
                                        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4P\n"
                                        "-----END PUBLIC KEY-----\n");
  const std::string blank = keyFile("blank.pub", " \n\t\n");
  // A line of the right form that is far longer than any public key.
  const std::string huge = keyFile("huge.pub", kEd25519 + std::string(64 << 10, 'A') + "\n");
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {"PEM private key file", {"--public-key-file", pemPrivate}, kPrivateRefusal},
      {"OpenSSH private key block", {"--public-key-file", opensshPrivate}, kPrivateRefusal},
      {"PKCS#8 private key pasted", {"--public-key", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\n"},
       kPrivateRefusal},
      {"the words in lower case, even after a known type", {"--public-key", kEd25519 + " my private key"},
       kPrivateRefusal},
      {"PuTTY .ppk", {"--public-key-file", ppk}, kUnknownRefusal},
      {"PEM public key", {"--public-key-file", pemPublic}, kUnknownRefusal},
      {"type name in upper case", {"--public-key", "SSH-RSA AAAAB3NzaC1yc2EAAAADAQABAAABAQ ops"}, kUnknownRefusal},
      {"authorized_keys options before the type", {"--public-key", "no-pty " + kEd25519}, kUnknownRefusal},
      {"white space only, from a file", {"--public-key-file", blank}, "the key material is empty"},
      {"white space only, on the line", {"--public-key", " \t "}, "the key material is empty"},
      {"both sources", {"--public-key", kEd25519, "--public-key-file", pemPrivate},
       "give exactly one of --public-key or --public-key-file"},
      {"neither source", {}, "give exactly one of --public-key or --public-key-file"},
      {"missing file", {"--public-key-file", home() + "/nope.pub"},
       "read --public-key-file: open " + home() + "/nope.pub: no such file or directory"},
      {"a directory", {"--public-key-file", home()}, "read --public-key-file: read " + home() + ": is a directory"},
      {"larger than any key", {"--public-key-file", huge},
       "read --public-key-file: " + huge + " is larger than 64 KiB, which no public key is"},
      {"an endless device", {"--public-key-file", "/dev/zero"},
       "read --public-key-file: /dev/zero is larger than 64 KiB, which no public key is"},
  };
  // A refused import must not reach the network at all, with or without --dry-run.
  std::vector<e2e::UsageError> rows;
  for (const auto& c : cases) {
    const std::vector<std::string> import = Args({{"compute", "keypair", "import", "--name", "ops"}, c.flags});
    rows.push_back({import, e2e::UsageReport(c.message)});
    rows.push_back({Args({import, {"--dry-run"}}), e2e::UsageReport(c.message)});
  }
  expectUsageErrors(rows);
}

TEST_F(Keypair, ImportSendsTheTrimmedLineAndRendersThePlainKeypair) {
  const std::string pub = keyFile("id_ed25519.pub", kEd25519 + " ops@laptop\n");
  auto r = vesk({"compute", "keypair", "import", "--name", "ops", "--public-key-file", pub});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Value kp = Json(r.out);
  EXPECT_EQ(kp.getString("name"), "ops");
  EXPECT_EQ(kp.getString("fingerprint"), kEd25519Fingerprint);
  EXPECT_EQ(kp.getString("public_key"), kEd25519 + " ops@laptop");
  EXPECT_FALSE(kp.get("keypair"));
  EXPECT_FALSE(kp.get("private_key"));

  auto posts = requests("POST", kKeypairsPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].getString("path"), kKeypairsPath);
  EXPECT_EQ(*posts[0].get("json"),
            Value(Object{{"keypair", Object{{"name", "ops"}, {"public_key", kEd25519 + " ops@laptop"}}}}));

  // A pipe or a process substitution is read like a file.
  e2e::Run piped;
  piped.args = {"compute", "keypair", "import", "--name", "piped", "--public-key-file", "/dev/stdin", "-o", "json"};
  piped.input = kEd25519 + " ops@pipe\n";
  r = vesk(piped);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("public_key"), kEd25519 + " ops@pipe");

  // The same name again: the compute service's conflict, verbatim.
  r = vesk({"compute", "keypair", "import", "--name", "ops", "--public-key", kEd25519});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err), ErrorDoc("conflict", "Key pair 'ops' already exists.", 409));
}

TEST_F(Keypair, AcceptedTypeFamiliesInTheDryRun) {
  auto import = [](const std::string& material, const std::string& sent) {
    return e2e::DryRun{{"compute", "keypair", "import", "--name", "k", "--public-key", material},
                       "POST",
                       kKeypairsPath,
                       Object{{"keypair", Object{{"name", "k"}, {"public_key", sent}}}}};
  };
  expectDryRuns({
      import(kEd25519 + " a@b\n", kEd25519 + " a@b"),  // a trailing newline
      import("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ"),
      import("  ecdsa-sha2-nistp384 AAAAE2VjZHNh x \r\n", "ecdsa-sha2-nistp384 AAAAE2VjZHNh x"),  // blanks around
      import("sk-ssh-ed25519@openssh.com AAAAGnNr", "sk-ssh-ed25519@openssh.com AAAAGnNr"),
      import("sk-ecdsa-sha2-nistp256@openssh.com AAAAInNr", "sk-ecdsa-sha2-nistp256@openssh.com AAAAInNr"),
      import("ssh-ed25519", "ssh-ed25519"),  // only the start is examined
  });
}

TEST_F(Keypair, LocalVettingLeavesTheKeyDataToTheService) {
  // The start is a known type, so it is sent; the service finds the key data broken.
  auto r = vesk({"compute", "keypair", "import", "--name", "ops", "--public-key", "ssh-ed25519 not!base64"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err), ErrorDoc("bad_request", "Keypair data is invalid: failed to generate fingerprint", 400));
  EXPECT_EQ(requests("POST", kKeypairsPath).size(), 1u);
}

TEST_F(Keypair, CreatePrintsThePrivateKeyOnceAndStoresNothing) {
  auto r = vesk({"compute", "keypair", "create", "--name", "gen", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, kOnceWarning);
  const Value kp = Json(r.out);
  const std::string privateKey = kp.getString("private_key");
  EXPECT_EQ(privateKey.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << r.out;
  EXPECT_NE(privateKey.find("-----END RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(kp.getString("public_key").rfind("ssh-rsa AAAAB3NzaC1yc2E", 0), 0u);
  EXPECT_EQ(kp.getString("name"), "gen");
  EXPECT_FALSE(kp.get("keypair"));

  auto posts = requests("POST", kKeypairsPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(*posts[0].get("json"), Value(Object{{"keypair", Object{{"name", "gen"}}}}));

  // Nothing of the key was written anywhere under the home directory.
  const std::string keyLine = privateKey.substr(privateKey.find('\n') + 1, 64);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(e2e::ReadFile(entry.path().string()).find(keyLine), std::string::npos) << entry.path();
    }
  }
  // The list shows the keypair, without its private half.
  r = vesk({"compute", "keypair", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(Json(r.out).asArray().size(), 1u);

  // A refused create shows no warning: there is no key to warn about.
  r = vesk({"compute", "keypair", "create", "--name", "gen"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err), ErrorDoc("conflict", "Key pair 'gen' already exists.", 409));
}

// No warning either: there is no key to warn about.
TEST_F(Keypair, CreateAndDeleteDryRuns) {
  expectDryRuns({
      {{"compute", "keypair", "create", "--name", "gen"}, "POST", kKeypairsPath,
       Object{{"keypair", Object{{"name", "gen"}}}}},
      {{"compute", "keypair", "delete", "my key", "--yes"}, "DELETE", kKeypairsPath + "/my%20key", Value()},
  });
}

TEST_F(Keypair, CreateRefusesABrokenQueryBeforeTheKeyIsMade) {
  // Rendering would fail after the pair exists, and the only copy of its private key
  // would be gone with the answer.
  auto r = vesk({"compute", "keypair", "create", "--name", "gen", "--query", "["});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "");
  const Value err = Json(r.err);
  EXPECT_EQ(err.get("error")->getString("code"), "usage");
  EXPECT_EQ(err.get("error")->getString("message").rfind("invalid --query \"[\": ", 0), 0u) << r.err;
  EXPECT_TRUE(everyRequest().empty());

  r = vesk({"compute", "keypair", "create", "--name", "gen", "--query", "private_key"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).asString().rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
}

TEST_F(Keypair, ListUnwrapsEachElement) {
  const std::string pub = keyFile("a.pub", kEd25519 + " a@sim");
  ASSERT_EQ(vesk({"compute", "keypair", "import", "--name", "alpha", "--public-key-file", pub}).exit, 0);
  control("DELETE", "/requests");

  auto r = vesk({"compute", "keypair", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "NAME   FINGERPRINT\nalpha  " + kEd25519Fingerprint + "\n");
  auto gets = requests("GET", kKeypairsPath);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].getString("query"), "");  // one request, no paging

  // Elements that are not wrapped keypairs pass unchanged, in their order.
  fault(Object{{"method", "GET"},
               {"path", kKeypairsPath},
               {"json", Object{{"keypairs", Array{Object{{"keypair", Object{{"name", "a"}, {"fingerprint", "f1"}}}},
                                                 Object{{"name", "b"}, {"fingerprint", "f2"}},
                                                 "odd",
                                                 Object{{"keypair", "text"}}}}}},
               {"status", 200}});
  r = vesk({"compute", "keypair", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(Array{Object{{"name", "a"}, {"fingerprint", "f1"}},
                                     Object{{"name", "b"}, {"fingerprint", "f2"}},
                                     "odd",
                                     Object{{"keypair", "text"}}}));
}

TEST_F(Keypair, DeleteConfirmsThenRemoves) {
  ASSERT_EQ(vesk({"compute", "keypair", "import", "--name", "my key", "--public-key", kEd25519}).exit, 0);
  control("DELETE", "/requests");

  expectApprovals({{{"compute", "keypair", "delete", "my key"}, "Delete keypair my key"}});

  e2e::Run declined;
  declined.args = {"compute", "keypair", "delete", "my key"};
  declined.stdinTerminal = true;
  declined.input = "n\n";
  auto r = vesk(declined);
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("\"aborted by user\""), std::string::npos) << r.err;
  EXPECT_TRUE(requests().empty());

  r = vesk({"compute", "keypair", "delete", "my key", "--yes"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].getString("path"), kKeypairsPath + "/my%20key");
  EXPECT_EQ(Json(vesk({"compute", "keypair", "list", "-o", "json"}).out), Value(Array{}));

  r = vesk({"compute", "keypair", "delete", "my key", "--yes"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err).get("error")->getString("code"), "not_found");

  // Characters a path segment may carry pass as they are; "/", "?" and "%" never do.
  control("DELETE", "/requests");
  r = vesk({"compute", "keypair", "delete", "a+b:c@d/e?f%g", "--yes"});
  EXPECT_EQ(r.exit, 1);
  deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].getString("path"), kKeypairsPath + "/a+b:c@d%2Fe%3Ff%25g");
}

TEST_F(Keypair, DeleteAndGetCompleteKeypairNames) {
  ASSERT_EQ(vesk({"compute", "keypair", "import", "--name", "ops", "--public-key", kEd25519}).exit, 0);
  for (const char* verb : {"delete", "get"}) {
    SCOPED_TRACE(verb);
    auto r = vesk({"__complete", "compute", "keypair", verb, "o"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.rfind("ops\t" + kEd25519Fingerprint + "\n:", 0), 0u) << r.out;
  }
}

TEST_F(Keypair, GetShowsThePublicHalfOnly) {
  ASSERT_EQ(vesk({"compute", "keypair", "import", "--name", "ops", "--public-key", kEd25519}).exit, 0);
  auto r = vesk({"compute", "keypair", "get", "ops", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value got = Json(r.out);
  EXPECT_EQ(got.getString("name"), "ops");
  EXPECT_EQ(got.getString("public_key"), kEd25519);
  EXPECT_EQ(got.getString("fingerprint"), kEd25519Fingerprint);
  EXPECT_EQ(got.get("private_key"), nullptr);
  const Value refused = e2e::ErrorOf(vesk({"compute", "keypair", "get", "nobody", "-o", "json"}));
  EXPECT_EQ(refused.getString("code"), "not_found") << veskjson::FormatDefault(refused);
  EXPECT_EQ(refused.getString("message").rfind("Keypair nobody not found for user ", 0), 0u)
      << veskjson::FormatDefault(refused);
}
