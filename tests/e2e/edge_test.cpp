// Edge exposures and their custom domains through the real binary.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::ErrorDoc;
using e2e::ErrorOf;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// Item paths are built by appending to this collection path, as in kExposures + "/exp-1/verify",
// so the dry-run rows, the request lookups and the injected fault all follow a change made here.
const std::string kExposures = "/v1/edge/exposures";

// Tail of the stderr note printed after an exposure is created. It begins with a space because
// each expectation puts "vesk: " and the hostname in front, and it ends with a newline because the
// whole of stderr is compared.
const std::string kPendingNote =
    " starts 'pending' — it turns 'active' once the edge acknowledges the new config on its next sync. TLS "
    "terminates at the edge with the lab's internal-CA wildcard: clients must trust the lab CA (as they already do "
    "for the portal) until the delegated DNS zone brings public certificates.\n";

}  // namespace

// Each test runs the real binary through vesk() and arranges the platform's side separately
// through seed(), control() and fault(). Order matters: ownAddress() has to run before expose(),
// since a target address the project does not hold is answered with 403, and edge settings have to
// be in place before the command they are meant to influence.
class Edge : public e2e::SimTest {
 protected:
  // An instance of the project holding the address, so that the edge accepts it as a target.
  void ownAddress(const std::string& ip) {
    // The server name is fixed, so calling this twice, as PlatformRefusals does, seeds two servers
    // named "web" that differ in their address.
    seed("servers", Object{{"name", "web"},
                           {"addresses", Object{{"net-1", Array{Object{{"addr", ip}, {"version", 4}}}}}}});
  }
  // Exposes name on 10.0.0.5:8443 and returns the new exposure's id.
  std::string expose(const std::string& name) {
    // The checks here are EXPECT, because ASSERT macros return void and cannot be used in a
    // function that returns a string. After a failure the caller gets "" and carries on, so the
    // first reported failure is the one to read. Output is parsed only on exit 0.
    auto r = vesk({"edge", "expose", name, "--target-ip", "10.0.0.5", "--target-port", "8443", "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.exit == 0 ? Json(r.out).getString("id") : "";
  }
  void edgeSettings(Object s) { control("PUT", "/edge", std::move(s)); }
  void publishTXT(const std::string& name, const std::string& value) {
    control("PUT", "/public-dns/" + name, Object{{"TXT", Array{value}}});
  }
};

// Every mutation shown under --dry-run without a credential, resync included.
TEST_F(Edge, DryRunShowsEachRequest) {
  // Ports 1 and 65535 are the accepted ends of the range; UsageErrorsSendNothing holds their
  // refused neighbours 0 and 65536. An empty --domain must leave custom_domain out of the body,
  // just as if the flag were absent. The release and delete rows need --yes because confirmation
  // comes before the dry run.
  expectDryRuns({
      {{"edge", "expose", "shop", "--target-ip", "10.0.0.5", "--target-port", "8443"},
       "POST",
       kExposures,
       Object{{"name", "shop"}, {"target_ip", "10.0.0.5"}, {"target_port", 8443}}},
      {{"edge", "expose", "shop", "--target-ip", "10.0.0.5", "--target-port", "1", "--domain", "shop.example.com"},
       "POST",
       kExposures,
       Object{{"custom_domain", "shop.example.com"}, {"name", "shop"}, {"target_ip", "10.0.0.5"}, {"target_port", 1}}},
      {{"edge", "expose", "shop", "--target-ip", "10.0.0.5", "--target-port", "65535", "--domain", ""},
       "POST",
       kExposures,
       Object{{"name", "shop"}, {"target_ip", "10.0.0.5"}, {"target_port", 65535}}},
      {{"edge", "resync"}, "POST", "/v1/edge/resync", Value()},
      {{"edge", "domain", "claim", "exp-1", "shop.example.com"},
       "POST",
       kExposures + "/exp-1/domain",
       Object{{"custom_domain", "shop.example.com"}}},
      {{"edge", "domain", "verify", "exp-1"}, "POST", kExposures + "/exp-1/verify", Value()},
      {{"edge", "domain", "release", "exp-1", "--yes"}, "DELETE", kExposures + "/exp-1/domain", Value()},
      {{"edge", "delete", "exp-1", "--yes"}, "DELETE", kExposures + "/exp-1", Value()},
  });
}

// Refusals made on the command line: exit 2, nothing sent.
TEST_F(Edge, UsageErrorsSendNothing) {
  // The 65536 row adds --dry-run to show that the port range is checked before a dry run prints
  // its request. Range errors are expected in the UsageReport form, missing flags and wrong
  // argument counts as a plain "error:" line.
  expectUsageErrors({
      {{"edge", "expose", "shop", "--target-ip", "10.0.0.5", "--target-port", "0"},
       e2e::UsageReport("--target-port must be within 1-65535")},
      {{"edge", "expose", "shop", "--target-ip", "10.0.0.5", "--target-port", "65536", "--dry-run"},
       e2e::UsageReport("--target-port must be within 1-65535")},
      {{"edge", "expose", "shop", "--target-port", "80"}, "error: required flag(s) \"target-ip\" not set\n"},
      {{"edge", "expose", "--target-ip", "10.0.0.5", "--target-port", "80"}, "error: accepts 1 arg(s), received 0\n"},
      {{"edge", "domain", "claim", "exp-1"}, "error: accepts 2 arg(s), received 1\n"},
      {{"edge", "show"}, "error: accepts 1 arg(s), received 0\n"},
      {{"edge", "resync", "now"}, "error: accepts 0 arg(s), received 1\n"},
  });
}

// Delete and release confirm before anything, the dry run included.
TEST_F(Edge, ConfirmationWithoutTerminalExits3) {
  expectApprovals({
      {{"edge", "delete", "exp-1"},
       "Delete edge exposure exp-1 — its public hostname stops being served at the edge's next sync"},
      {{"edge", "domain", "release", "exp-1"},
       "Release the custom domain on exp-1 — it stops being served and becomes claimable by any tenant"},
  });
}

// Expose, list, show and delete against the platform; the pending note names the hostname.
TEST_F(Edge, ExposureLifecycle) {
  ownAddress("10.0.0.5");
  auto r = vesk({"edge", "expose", "shop", "--target-ip", "10.0.0.5", "--target-port", "8443", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value made = Json(r.out);
  const std::string id = made.getString("id");
  const std::string host = made.getString("hostname");
  EXPECT_EQ(host, "shop-sim-tenant.edge.vesk-sim.test");
  // The note goes to stderr even with -o json, which leaves stdout parseable as a single document.
  EXPECT_EQ(r.err, "vesk: " + host + kPendingNote);
  // The flag text "8443" has to arrive as a JSON number, and without --domain the body has no
  // custom_domain key.
  EXPECT_EQ(sent("POST", kExposures), Value(Object{{"name", "shop"}, {"target_ip", "10.0.0.5"}, {"target_port", 8443}}));

  r = vesk({"edge", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "ID                NAME  HOSTNAME                            TARGET    PORT  STATUS  DOMAIN  DOMAIN-STATUS");
  // The row is already active because this test does not stall the edge. The match stops at the
  // status, so the two domain cells are not checked.
  EXPECT_NE(r.out.find(id + "  shop  " + host + "  10.0.0.5  8443  active"), std::string::npos) << r.out;

  r = vesk({"edge", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value listed = Json(r.out);
  EXPECT_EQ(Member(listed, "exposures").asArray().size(), 1u);
  EXPECT_EQ(Member(Member(listed, "gateway"), "internet_reachable"), Value(false));

  r = vesk({"edge", "show", id, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("status"), "active");

  r = vesk({"edge", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The delete answer says "deleting", yet the very next show must already get a 404.
  EXPECT_EQ(Json(r.out).getString("status"), "deleting");
  r = vesk({"edge", "show", id, "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err), ErrorDoc("not_found", "exposure " + id + " not found", 404));
}

// A row stays 'pending' while the edge misses pushes; resync publishes the set again.
TEST_F(Edge, ResyncAcknowledgesPendingRows) {
  ownAddress("10.0.0.5");
  // Stalling has to come before expose(); otherwise the new row would turn active by itself, as it
  // does in ExposureLifecycle.
  edgeSettings(Object{{"stalled", true}});
  const std::string id = expose("shop");
  auto r = vesk({"edge", "list", "-o", "json", "--query", "[exposures[0].status, gateway.in_sync]"});
  EXPECT_EQ(Json(r.out), Value(Array{"pending", false}));

  r = vesk({"edge", "resync", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The one pending row is the exposure made above. The stalled setting is not cleared in between,
  // so it is the resync that turns the row active.
  EXPECT_EQ(Member(Json(r.out), "pending"), Value(1));
  only("POST", "/v1/edge/resync");
  r = vesk({"edge", "show", id, "-o", "json", "--query", "status"});
  EXPECT_EQ(Json(r.out), Value("active"));
}

// The platform's refusals reach the user unchanged, exit 1.
TEST_F(Edge, PlatformRefusals) {
  ownAddress("10.0.0.5");
  ownAddress("100.64.0.9");
  const std::string foreign =
      control("POST", "/resources/exposures",
              Object{{"project", sim().seeded().foreignProjectID}, {"body", Object{{"name", "theirs"}}}})
          .getString("id");
  // With room for a single exposure, the limit also proves that the four refused cases create
  // nothing: had one taken the slot, expose("shop") below would fail. The other project's exposure
  // does not count towards it either.
  edgeSettings(Object{{"exposure_limit", 1}});
  // The status field is the HTTP status expected inside the error document; the process itself
  // exits 1 in every case.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* code;
    std::string message;
  } cases[] = {
      {{"edge", "expose", "shop", "--target-ip", "10.9.9.9", "--target-port", "80"},
       403,
       "forbidden",
       "target_ip 10.9.9.9 is not a floating IP or fixed IP of project sim-project (checked against Neutron)"},
      {{"edge", "expose", "shop", "--target-ip", "100.64.0.9", "--target-port", "80"},
       403,
       "forbidden",
       "target_ip 100.64.0.9 is in the platform's own fabric range and can never be a target"},
      {{"edge", "expose", "Shop_1", "--target-ip", "10.0.0.5", "--target-port", "80"},
       422,
       "validation_error",
       "name must be a DNS label: 1-63 lower-case letters, digits and dashes, not beginning or ending with a dash"},
      {{"edge", "expose", "shop", "--target-ip", "10.0.0.5", "--target-port", "80", "--domain", "api.vesk.cloud"},
       422,
       "validation_error",
       "api.vesk.cloud is inside the platform's own namespace (vesk.cloud) and cannot be claimed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = vesk(c.args);
    EXPECT_EQ(r.exit, 1);
    // None of these commands passes -o json, yet stderr must still parse as a JSON error document.
    EXPECT_EQ(Json(r.err), ErrorDoc(c.code, c.message, c.status));
  }

  // This fills the only slot, so the otherwise valid "blog" request can be refused for quota
  // alone.
  expose("shop");
  auto r = vesk({"edge", "expose", "blog", "--target-ip", "10.0.0.5", "--target-port", "80"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r).getString("message"),
            "edge exposure quota: project sim-project holds 1 of the 1 exposures its tier grants; delete one or move to "
            "a larger tier");
  // Another project's exposure is indistinguishable from one that does not exist.
  r = vesk({"edge", "show", foreign});
  EXPECT_EQ(ErrorOf(r).getString("code"), "not_found");
}

// The whole domain procedure: claim with guidance, verify before and after publishing, release.
TEST_F(Edge, CustomDomainProcedure) {
  ownAddress("10.0.0.5");
  // The domain is typed in mixed case, while every later expectation has it in lower case.
  auto r = vesk({"edge", "expose", "shop", "--target-ip", "10.0.0.5", "--target-port", "8443", "--domain",
                 "Shop.Example.com", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value made = Json(r.out);
  const std::string id = made.getString("id");
  // The token is minted by the platform, so it is read from the answer, matched against the
  // printed guidance and later published as the TXT value.
  const std::string token = Member(Member(Member(made, "domain_records"), "verification"), "value").asString();
  EXPECT_EQ(r.err, "vesk: shop.example.com is CLAIMED but NOT ROUTED. At your registrar, in this order:\n"
                   "  1. TXT _vesk-challenge.shop.example.com = " + token + "\n"
                   "  2. vesk edge domain verify " + id + "        <- this starts the routing\n"
                   "  3. A shop.example.com = 198.51.100.10\n"
                   "vesk: " + made.getString("hostname") + kPendingNote);

  // Not published yet: 400, and the routing has not started.
  r = vesk({"edge", "domain", "verify", id});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r).getString("code"), "bad_request");
  publishTXT("_vesk-challenge.shop.example.com", "\"something-else\"");
  r = vesk({"edge", "domain", "verify", id});
  EXPECT_EQ(ErrorOf(r).getString("message"),
            "TXT _vesk-challenge.shop.example.com holds \"something-else\", not the token minted at claim");
  // The wrong TXT value is still published at this point, so the 503 shows that an unreachable
  // resolver is reported as such and not as a token mismatch.
  control("PUT", "/resolver", Object{{"down", true}});
  r = vesk({"edge", "domain", "verify", id});
  EXPECT_EQ(Json(r.err),
            ErrorDoc("upstream_error", "no resolver answered for _vesk-challenge.shop.example.com; retry shortly", 503));
  // The resolver must be back before the loop below, or verify would keep answering 503 despite
  // the correct token.
  control("PUT", "/resolver", Object{{"down", false}});

  publishTXT("_vesk-challenge.shop.example.com", token);
  for (int i = 0; i < 2; ++i) {  // verify is idempotent
    r = vesk({"edge", "domain", "verify", id, "-o", "json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Json(r.out).getString("domain_status"), "verified");
    EXPECT_EQ(r.err,
              "vesk: verified. Point A shop.example.com at 198.51.100.10 to send visitors there; the exposure "
              "reports 'pending' until the edge applies the new config.\n");
  }
  // A repeated claim changes nothing and needs no guidance once verified.
  r = vesk({"edge", "domain", "claim", id, "shop.example.com", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Json(r.out).getString("domain_status"), "verified");

  r = vesk({"edge", "domain", "release", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Member(Json(r.out), "custom_domain"), Value());
  // Releasing the domain must leave the generated hostname as it was at creation.
  EXPECT_EQ(stored("exposures", id).getString("hostname"), made.getString("hostname"));
}

// A claim is unique platform-wide; another tenant's hold answers 409 without naming it.
TEST_F(Edge, ClaimsAreUniqueAcrossTenants) {
  ownAddress("10.0.0.5");
  const std::string mine = expose("shop");
  // The rival claim is written straight into the platform under another project, since the binary
  // here acts for its own project only.
  control("POST", "/resources/exposures",
          Object{{"project", sim().seeded().foreignProjectID},
                 {"body", Object{{"name", "theirs"}, {"custom_domain", "taken.example.com"}}}});
  auto r = vesk({"edge", "domain", "claim", mine, "taken.example.com"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err), ErrorDoc("conflict", "domain taken.example.com is already claimed", 409));

  r = vesk({"edge", "domain", "claim", mine, "free.example.com", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // rfind with position 0 is a prefix test; the full guidance text is covered by
  // CustomDomainProcedure.
  EXPECT_EQ(r.err.rfind("vesk: free.example.com is CLAIMED but NOT ROUTED.", 0), 0u) << r.err;
  // The refused claim was sent as well, so two requests are recorded and index 1 is the successful
  // one.
  const Array claims = requests("POST", kExposures + "/" + mine + "/domain");
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(Member(claims[1], "json"), Value(Object{{"custom_domain", "free.example.com"}}));
}

// The guidance follows the answer: none for a verified domain, no note without a hostname,
// nothing at all for an answer that is no object.
TEST_F(Edge, GuidanceFollowsTheAnswer) {
  // The answer is a Value, not an Object, so that the last row can hold an array. In the row
  // without records the names and values print as empty text, which leaves "TXT  = " with two
  // spaces, and no pending note follows because there is no hostname.
  const struct {
    const char* name;
    Value answer;
    std::string err;
  } cases[] = {
      {"verified domain",
       Object{{"id", "exp-1"}, {"hostname", "h.example"}, {"custom_domain", "d.example"}, {"domain_status", "verified"}},
       "vesk: h.example" + kPendingNote},
      {"no hostname", Object{{"id", "exp-1"}, {"hostname", ""}}, ""},
      {"claimed, no records",
       Object{{"id", "exp-1"}, {"custom_domain", "d.example"}, {"domain_status", "claimed"}},
       "vesk: d.example is CLAIMED but NOT ROUTED. At your registrar, in this order:\n  1. TXT  = \n"
       "  2. vesk edge domain verify exp-1        <- this starts the routing\n  3.   = \n"},
      {"not an object", Array{"x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's fault is removed first, so that it cannot answer this row's request.
    control("DELETE", "/faults");
    // The injected 201 stands in for the platform's own answer, which is why no address is seeded
    // in this test.
    fault(Object{{"method", "POST"}, {"path", kExposures}, {"status", 201}, {"json", c.answer}});
    auto r = vesk({"edge", "expose", "x", "--target-ip", "10.0.0.5", "--target-port", "80", "-o", "json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    // Whatever the guidance does, stdout must carry the answer unchanged, the bare array included.
    EXPECT_EQ(Json(r.out), c.answer);
  }
}

// Completion offers each exposure as its id, a tab and its name. The trailing empty argument is
// the word being completed, and only the start of stdout is compared, so whatever follows the
// first candidate is left open.
TEST_F(Edge, CompletesExposureIDs) {
  ownAddress("10.0.0.5");
  const std::string id = expose("shop");
  for (std::string cmd : {"show", "delete"}) {
    auto r = vesk({"__complete", "edge", cmd, ""});
    EXPECT_EQ(r.out.rfind(id + "\tshop\n", 0), 0u) << r.out;
  }
  auto r = vesk({"__complete", "edge", "domain", "verify", ""});
  EXPECT_EQ(r.out.rfind(id + "\tshop\n", 0), 0u) << r.out;
}
