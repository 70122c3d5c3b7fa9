// Scoped credentials through the real binary: minted, remembered without their
// secret, used to log in, and refused once revoked.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// Also the base of the longer paths below: an id is appended for a revocation, and "/usage" for
// the usage report.
const std::string kCredentials = "/v1/credentials";
// Compared with the whole of standard error when a credential is created, so a change of wording,
// or of the final newline, has to be made here too.
const std::string kWarning =
    "WARNING: the client_secret and pat below are shown ONCE — store them now. VESK never stores them; they cannot be "
    "recovered, only revoked and re-issued. The pat is the paste-ready Bearer for agent runtimes (no 12h re-mint).\n";

}  // namespace

// Adds a view of the local record of credentials to the simulator fixture. known() reads the file
// again on each call, so a test sees what the last command left. A file that does not exist counts
// as an empty object, and tests can compare without first asking whether anything was ever saved.
class Credential : public e2e::SimTest {
 protected:
  std::string knownPath() const { return home() + "/.vesk/known-credentials.json"; }
  Value known() const {
    return e2e::FileMode(knownPath()) < 0 ? Value(Object{}) : Json(e2e::ReadFile(knownPath()));
  }
};

TEST_F(Credential, CreateChecksItsFlagsInOrderBeforeSending) {
  const std::vector<std::string> create{"credential", "create"};
  // Rows with two mistakes fix the order: a bad kind or tier is reported even when the label is
  // missing too. Kinds are case-sensitive, tiers end at 0 and 2, and an empty label counts as
  // none.
  expectUsageErrors({
      {create, e2e::UsageReport("--label is required")},
      {Args({create, {"--kind", "robot"}}), e2e::UsageReport("--kind must be api-key or mcp")},
      {Args({create, {"--kind", "MCP", "--label", "x"}}), e2e::UsageReport("--kind must be api-key or mcp")},
      {Args({create, {"--tier", "3"}}),
       e2e::UsageReport("--tier must be 0 (read-only), 1 (operate) or 2 (destructive)")},
      {Args({create, {"--tier", "-1", "--label", "x"}}),
       e2e::UsageReport("--tier must be 0 (read-only), 1 (operate) or 2 (destructive)")},
      {Args({create, {"--tier", "2", "--label", ""}}), e2e::UsageReport("--label is required")},
  });
}

TEST_F(Credential, DryRunsShowTheRequestWithoutALogin) {
  // Kind and tier default to api-key and 0. An expiry of 0 or -5 days leaves expires_in_days out
  // of the body, while 400 is sent as given. In the last row the space becomes %20 and the slash
  // %2F, and the null value stands for a request without a body.
  expectDryRuns({
      {{"credential", "create", "--label", "ci"}, "POST", kCredentials,
       Object{{"kind", "api-key"}, {"label", "ci"}, {"tier", 0}}},
      {{"credential", "create", "--kind", "mcp", "--tier", "1", "--label", "agent", "--expires-in", "0"}, "POST",
       kCredentials, Object{{"kind", "mcp"}, {"label", "agent"}, {"tier", 1}}},
      {{"credential", "create", "--label", "ci", "--expires-in", "-5"}, "POST", kCredentials,
       Object{{"kind", "api-key"}, {"label", "ci"}, {"tier", 0}}},
      {{"credential", "create", "--label", "ci", "--expires-in", "400"}, "POST", kCredentials,
       Object{{"expires_in_days", 400}, {"kind", "api-key"}, {"label", "ci"}, {"tier", 0}}},
      // The dry run shows the path the revoke really sends: the id as one encoded segment.
      {{"credential", "revoke", "cred 1/x", "--yes"}, "DELETE", kCredentials + "/cred%201%2Fx", Value()},
  });
}

// The whole life of a credential: the secret printed once and never stored, the
// client id remembered and shown in the list, a login with it, and after the
// revocation neither the record nor the login.
TEST_F(Credential, MintedCredentialLogsInUntilRevoked) {
  auto r = vesk({"credential", "create", "--kind", "api-key", "--tier", "1", "--label", "ci-runner", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, kWarning);
  const Value made = Json(r.out);
  // The simulator chooses these values, so the later steps take them from the answer.
  const std::string id = made.getString("id"), clientID = made.getString("client_id"),
                    secret = made.getString("client_secret");
  ASSERT_FALSE(id.empty() || clientID.empty() || secret.empty()) << r.out;
  EXPECT_FALSE(made.getString("pat").empty());
  EXPECT_EQ(sent("POST", kCredentials), Value(Object{{"kind", "api-key"}, {"label", "ci-runner"}, {"tier", 1}}));

  // The record is filed under the credential's id and holds exactly these four members; neither
  // the secret nor the pat is among them.
  EXPECT_EQ(Member(known(), id),
            Value(Object{{"client_id", clientID}, {"kind", "api-key"}, {"label", "ci-runner"}, {"tier", 1}}));
  // Searching the raw text finds the secret wherever in the file it might sit, not just under an
  // expected name.
  EXPECT_EQ(e2e::ReadFile(knownPath()).find(secret), std::string::npos) << "the secret is never stored";
  EXPECT_EQ(e2e::FileMode(knownPath()), 0600);

  // The filter yields a list, and the part after the pipe takes its first element, so the output
  // is a single string.
  r = vesk({"credential", "list", "-o", "json", "--query", "[?id=='" + id + "'].client_id | [0]"});
  EXPECT_EQ(r.out, "\"" + clientID + "\"\n") << r.err;
  r = vesk({"credential", "list", "-o", "table"});
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"ID", "KIND", "TIER", "LABEL", "CLIENT", "ID", "PROJECT",
                                                           "REVOKED", "EXPIRES"}));

  r = vesk({"login", "--api-key", clientID + ":" + secret}, -1);
  ASSERT_EQ(r.exit, 0) << r.err;
  r = vesk({"whoami", "--query", "tier"}, -1);
  // The login carries the tier the credential was created with.
  EXPECT_EQ(r.out, "1\n") << r.err;

  r = vesk({"credential", "revoke", id, "--yes", "-o", "json", "--query", "revoked"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "true\n");
  EXPECT_EQ(Member(known(), id), Value()) << "revoking forgets the local record";
  // Exactly the pair that worked before the revocation, so the refusal can only come from the
  // revocation.
  r = vesk({"login", "--api-key", clientID + ":" + secret, "-o", "json"}, -1);
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("revoked"), std::string::npos) << r.err;
}

TEST_F(Credential, ListSendsIncludeRevokedFalseAndUnwrapsOnlyAWrappedList) {
  auto r = vesk({"credential", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Json(r.out).isArray());
  EXPECT_EQ(only("GET", kCredentials).getString("query"), "include_revoked=false");

  // This answer is a bare array. It must come out unchanged, keeping the client_id the platform
  // sent although no local record exists for that id.
  fault(Object{{"method", "GET"}, {"path", kCredentials}, {"status", 200},
               {"json", Array{Object{{"id", "bare"}, {"client_id", "from-platform"}}}}});
  r = vesk({"credential", "list", "-o", "json"});
  EXPECT_EQ(Json(r.out), Value(Array{Object{{"id", "bare"}, {"client_id", "from-platform"}}}));
}

TEST_F(Credential, AnAnswerWithoutAClientIDIsShownButNotRemembered) {
  // The answer has an id and a secret but no client_id.
  fault(Object{{"method", "POST"}, {"path", kCredentials}, {"status", 201},
               {"json", Object{{"id", "cred-x"}, {"client_secret", "s3cret"}}}});
  auto r = vesk({"credential", "create", "--label", "x", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(Object{{"client_secret", "s3cret"}, {"id", "cred-x"}}));
  EXPECT_EQ(known(), Value(Object{}));
}

TEST_F(Credential, AFailedRevocationKeepsTheLocalRecord) {
  auto r = vesk({"credential", "create", "--label", "keep", "-o", "json", "--query", "id"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string id = Json(r.out).asString();
  // The star stands for the id, which is known only at run time.
  fault(Object{{"method", "DELETE"}, {"path", kCredentials + "/*"}, {"status", 503},
               {"json", Object{{"detail", "identity service unavailable"}}}});
  r = vesk({"credential", "revoke", id, "--yes", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // The message is the detail text of the answer, and the status is passed on.
  EXPECT_EQ(r.err, e2e::Envelope("upstream_error", "identity service unavailable", 503));
  EXPECT_NE(Member(known(), id), Value());

  expectApprovals({{{"credential", "revoke", id}, "Revoke credential " + id}});
  // The count is still the one failed attempt above: asking for approval sent no second DELETE.
  EXPECT_EQ(requests("DELETE").size(), 1u);
}

TEST_F(Credential, UsageShowsWhenEachWasLastUsed) {
  auto r = vesk({"credential", "usage", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"ID", "LABEL", "TIER", "LAST", "USED"}));
  // This credential comes with the simulator; the test creates none.
  EXPECT_NE(r.out.find("cred-sim-tier2"), std::string::npos) << r.out;
  EXPECT_EQ(requests("GET", kCredentials + "/usage").size(), 1u);
}
