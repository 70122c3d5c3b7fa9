// `vesk mcp config`: the MCP client document for the context in use, which names the
// credential's client id but never a secret, and sends nothing.
#include "sim_fixture.hpp"

using e2e::Json;
using e2e::Member;
using veskjson::Object;
using veskjson::Value;

namespace {

// Fixture for tests that run `vesk mcp config` on a configuration they choose. useContext replaces
// the whole file with one "sim" context, so a setting the test leaves out is really absent and
// nothing from the fixture's own configuration can reach the document.
class MCP : public e2e::SimTest {
 protected:
  void useContext(Object ctx) {
    const Object cfg{{"current_context", "sim"}, {"contexts", Object{{"sim", std::move(ctx)}}}};
    e2e::WriteFile(configPath(), veskjson::Write(Value(cfg), {2, false}));
  }
};

const std::string kNote =
    "Set VESK_TOKEN to the PAT shown once at `vesk credential create` (paste-ready Bearer — dies only on revocation or "
    "expiry). No PAT at hand? Mint a ~12h token with client_credentials (docs/agent/README.md appendix). The "
    "client_secret is never stored by VESK.";
const std::string kScope =
    "openid urn:zitadel:iam:org:project:roles urn:zitadel:iam:org:project:id:318204731575664759:aud";

TEST_F(MCP, WithoutAContextTheBuildDefaultsAreShown) {
  // The fixture has already written a configuration, and the assertion makes sure it was there and
  // is now gone. Otherwise its addresses would be shown in place of the defaults.
  ASSERT_EQ(::unlink(configPath().c_str()), 0);
  const auto r = vesk({"mcp", "config", "-o", "json"}, -1);
  ASSERT_EQ(r.exit, 0) << r.err;
  // Checked on the raw text, where the order of the keys can be seen.
  EXPECT_EQ(r.out.rfind("{\n  \"mcpServers\": {", 0), 0u) << "mcpServers comes first";
  // The comparison covers the whole document: there is no client_id key without a login, while
  // cacert is present and empty. ${VESK_TOKEN} must come out literally, as a placeholder and not a
  // value.
  EXPECT_EQ(Json(r.out),
            Value(Object{{"mcpServers",
                          Object{{"vesk", Object{{"type", "http"},
                                                 {"url", "https://mcp.vesk.cloud/mcp"},
                                                 {"headers", Object{{"Authorization", "Bearer ${VESK_TOKEN}"}}}}}}},
                         {"vesk", Object{{"issuer", "https://auth.vesk.cloud"},
                                         {"token_endpoint", "https://auth.vesk.cloud/oauth/v2/token"},
                                         {"scope", kScope},
                                         {"cacert", ""},
                                         {"note", kNote}}}}));
  EXPECT_EQ(r.err, "");
}

TEST_F(MCP, NamesOnlyAnAPIKeyLoginsClientIDAndNoSecret) {
  const struct {
    const char* name;
    Object auth;
    Value clientID;  // null: the key is absent
  } cases[] = {
      {"api-key login", Object{{"type", "api-key"}, {"client_id", "cid-7"}, {"client_secret", "SECRET-7"}}, "cid-7"},
      {"browser login",
       Object{{"type", "pkce"}, {"access_token", "SECRET-AT"}, {"refresh_token", "SECRET-RT"}, {"id_token", "SECRET-IT"}},
       Value()},
      {"raw token login", Object{{"type", "token"}, {"token", "SECRET-T"}}, Value()},
      {"api-key login without a client id", Object{{"type", "api-key"}, {"client_secret", "SECRET-8"}}, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useContext(Object{{"mcp_url", "https://mcp.lab.example/mcp"}, {"cacert", "/etc/vesk/ca.pem"}, {"auth", c.auth}});
    const auto r = vesk({"mcp", "config", "-o", "json"}, -1);
    ASSERT_EQ(r.exit, 0) << r.err;
    const Value doc = Json(r.out);
    EXPECT_EQ(Member(Member(doc, "vesk"), "client_id"), c.clientID);
    EXPECT_EQ(Member(Member(doc, "vesk"), "cacert"), Value("/etc/vesk/ca.pem"));
    EXPECT_EQ(Member(Member(Member(doc, "mcpServers"), "vesk"), "url"), Value("https://mcp.lab.example/mcp"));
    // Each secret in the table contains the word SECRET and the client id does not, so one search
    // covers the rows whatever kind of login they store.
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
  }
  EXPECT_TRUE(everyRequest().empty());
}

TEST_F(MCP, TokenEndpointIgnoresTrailingSlashesOfTheIssuer) {
  const struct {
    std::string issuer, endpoint;
  } cases[] = {
      {"https://id.example", "https://id.example/oauth/v2/token"},
      {"https://id.example/", "https://id.example/oauth/v2/token"},
      {"https://id.example/tenant//", "https://id.example/tenant/oauth/v2/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    const auto r = vesk({"mcp", "config", "--issuer", c.issuer, "--query", "vesk.[issuer, token_endpoint]", "-o", "json"}, -1);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Json(r.out), Value(veskjson::Array{c.issuer, c.endpoint}));
  }
}

}  // namespace
