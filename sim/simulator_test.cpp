// vesk-sim in-process over real TLS, spoken to by a small independent client.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "sim/simulator.hpp"
#include "sim/tls.hpp"
#include "sim/util.hpp"

namespace {

using veskjson::Value;

// A path that cannot be opened gives an empty string rather than an error, so a missing file shows
// up later as a failed comparison or parse.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The suite shares one running simulator, and the reset in SetUp is what separates the tests.
// Several of them leave servers, faults or changed settings behind and do no cleanup of their own,
// so a test must not count on anything an earlier one made.
class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test's client writes to connections the wire faults reset.
    ::signal(SIGPIPE, SIG_IGN);
    // The default options matter to the tests: port 0 takes an ephemeral port, so URLs are built
    // from the running instance, and a settle time of 0 lets transient states end at the first
    // read.
    sim_ = new vesksim::Simulator();
    sim_->start();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a world that was
  // not reset.
  void SetUp() override { ASSERT_EQ(sim_->control("POST", "/reset").status, 200); }

  // A client that trusts only the simulator's CA and checks the host name.
  std::unique_ptr<httplib::SSLClient> client() {
    // Each call builds a new client with its own connection and credentials, so a bearer token set
    // in one place does not leak into another. The paging test counts on this when it checks the
    // number of connections.
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", sim_->port());
    c->set_ca_cert_path(sim_->caFile().c_str());
    c->enable_server_certificate_verification(true);
    // Five seconds bounds how long a stuck exchange can hold up the suite. It is well above the
    // 300 ms hang that the wire fault test injects.
    c->set_read_timeout(5, 0);
    return c;
  }

  // Trades a seeded key for an access token by the client credentials grant, with the id and
  // secret sent as HTTP basic auth. It uses a client of its own, so the caller's connection and
  // headers stay untouched. A failed connection returns an empty string.
  std::string mint(const vesksim::SeededKey& k) {
    auto c = client();
    c->set_basic_auth(k.clientID.c_str(), k.clientSecret.c_str());
    auto r = c->Post("/issuer/oauth/v2/token", "grant_type=client_credentials&scope=openid",
                     "application/x-www-form-urlencoded");
    // EXPECT and an explicit return stand here because gtest's ASSERT macros return without a
    // value, which does not compile in a function that returns a string.
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << r->body;
    return veskjson::Parse(r->body).getString("access_token");
  }

  // Dereferences the result, so callers first assert that there is a response; a failed exchange
  // holds none.
  static Value json(const httplib::Result& r) { return veskjson::Parse(r->body); }

  // Static because gtest builds a new fixture object for every test, while the simulator has to
  // outlive them and be reachable from the static suite hooks.
  static vesksim::Simulator* sim_;
};

vesksim::Simulator* SimTest::sim_ = nullptr;

TEST_F(SimTest, ServesDiscoveryOverVerifiedTLS) {
  auto r = client()->Get("/issuer/.well-known/openid-configuration");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 200);
  const Value doc = json(r);
  EXPECT_EQ(doc.getString("token_endpoint"), sim_->issuerURL() + "/oauth/v2/token");
  EXPECT_EQ(doc.getString("device_authorization_endpoint"), sim_->issuerURL() + "/oauth/v2/device_authorization");
}

TEST_F(SimTest, ClientCredentialsTokenReachesWhoami) {
  // The seeded keys are ordered by tier, so index 1 is the tier 1 key, which the last check of the
  // test reads back from whoami.
  const auto& key = sim_->seeded().keys[1];
  const std::string token = mint(key);
  ASSERT_FALSE(token.empty());
  auto c = client();
  c->set_bearer_token_auth(token.c_str());
  auto r = c->Get("/v1/whoami");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const Value who = json(r);
  EXPECT_EQ(who.getString("tenant_name"), sim_->seeded().tenantName);
  EXPECT_EQ(who.getString("project_id"), sim_->seeded().projectID);
  EXPECT_EQ(who.get("tier")->asNumber(), 1);
}

TEST_F(SimTest, RefusalsCarryThePlatformsBodies) {
  // Tier 0 and tier 2 tokens are enough: the first is refused for its tier, the second gets past
  // the tier check so that its rows fail for the reason they name.
  const std::string t0 = mint(sim_->seeded().keys[0]);
  const std::string t2 = mint(sim_->seeded().keys[2]);
  // The body has a default, so just the quota row spells one out. That row asks for 101 servers in
  // one request, one more than the limit of 100, and so is refused without any servers having to
  // exist first.
  const struct {
    const char* name;
    std::string token, method, path, project;
    int status;
    std::string detailHas;
    std::string body = "";
  } cases[] = {
      {"no bearer", "", "GET", "/v1/whoami", "", 401, "Not authenticated"},
      {"unknown bearer", "nope", "GET", "/v1/whoami", "", 401, "invalid bearer token"},
      {"tier 0 may not delete", t0, "DELETE", "/v1/credentials/cred-sim-tier1", "", 403, "needs tier 2 (destructive)"},
      {"foreign project header", t2, "GET", "/v1/whoami", sim_->seeded().foreignProjectID, 403, "is not one of yours"},
      {"unknown route", t2, "GET", "/v1/nothing-here", "", 404, "Not Found"},
      {"another project's resource", t2, "GET", "/v1/openstack/compute/v2.1/servers/SRV", "", 404, "not found"},
      {"instance quota", t2, "POST", "/v1/openstack/compute/v2.1/servers", "", 403,
       "Quota exceeded for instances: Requested 101, but the limit is 100",
       R"({"server":{"name":"many","min_count":101}})"},
  };
  // Puts SRV into the foreign project before the loop. The row that asks for it with the home
  // project's token must get 404, the same as for an id that does not exist, so the answer does
  // not reveal that another project has it.
  auto seeded = sim_->control("POST", "/resources/servers",
                              veskjson::Object{{"project", sim_->seeded().foreignProjectID},
                                               {"body", veskjson::Object{{"id", "SRV"}}}});
  ASSERT_EQ(seeded.status, 201);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = client();
    httplib::Headers h;
    // An empty token or project leaves the header out altogether, which is not the same request as
    // one with an empty header. The "no bearer" row depends on it.
    if (!c.token.empty()) h.emplace("Authorization", "Bearer " + c.token);
    if (!c.project.empty()) h.emplace("X-VESK-Project", c.project);
    auto r = c.method == "GET"    ? cli->Get(c.path.c_str(), h)
             : c.method == "POST" ? cli->Post(c.path.c_str(), h, c.body, "application/json")
                                  : cli->Delete(c.path.c_str(), h);
    // Without a response the test ends here, skipping the remaining rows; a wrong status or text
    // is recorded and the loop goes on.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Looks for a fragment, so a row can name the telling part of a message without fixing the
    // rest of it.
    EXPECT_NE(json(r).getString("detail").find(c.detailHas), std::string::npos) << r->body;
  }
}

TEST_F(SimTest, ActionsTheStateForbidsAre409sInTheServicesWords) {
  // ASSERT is allowed here because the lambda returns nothing, but a failure leaves just the
  // lambda, not the test. The resources go in through the control interface with their status
  // given, which is how the rows below find volumes and backups held in a transient state even
  // though the settle time is 0.
  auto put = [](const std::string& collection, veskjson::Object body) {
    ASSERT_EQ(sim_->control("POST", "/resources/" + collection, veskjson::Object{{"body", std::move(body)}}).status, 201);
  };
  // V2 lists an attachment to S1, so the detach row names an existing pair and is refused for the
  // status "attaching", not because the attachment is unknown.
  const veskjson::Array onS1{veskjson::Object{{"server_id", "S1"}, {"volume_id", "V2"}, {"device", "/dev/vdb"}}};
  put("servers", {{"id", "S1"}, {"status", "ACTIVE"}});
  put("servers", {{"id", "S2"}, {"status", "BUILD"}});
  put("servers", {{"id", "S3"}, {"status", "SHUTOFF"}});
  put("volumes", {{"id", "V1"}, {"status", "creating"}});
  put("volumes", {{"id", "V2"}, {"status", "attaching"}, {"attachments", onS1}});
  put("volumes", {{"id", "V3"}, {"status", "available"}});
  put("volumes", {{"id", "V4"}, {"status", "in-use"}});
  put("snapshots", {{"id", "N1"}, {"status", "creating"}});
  put("backups", {{"id", "B1"}, {"status", "restoring"}});
  put("backups", {{"id", "B2"}, {"status", "creating"}});
  // B3 is itself fit to restore, so the restore row that uses it gets as far as the target volume
  // and is refused for V1 being "creating".
  put("backups", {{"id", "B3"}, {"status", "available"}, {"size", 1}});

  const std::string os = "/v1/openstack/";
  // Five rows use V1, among them a delete, so the table also relies on a refused action changing
  // nothing: had the delete gone through, the later rows would not find the volume. The backup row
  // sends force and is still refused, since force does not help a volume that is being created.
  const struct {
    const char* name;
    std::string method, path, body, detail;
  } cases[] = {
      {"extend while creating", "POST", os + "volume/v3/volumes/V1/action", R"({"os-extend":{"new_size":20}})",
       "Invalid volume: Volume V1 status must be 'available' or 'in-use' to extend, currently 'creating'."},
      {"delete volume while creating", "DELETE", os + "volume/v3/volumes/V1", "",
       "Invalid volume: Volume status must be available or error or error_restoring or error_extending and must not "
       "be migrating, attached, belong to a group or have snapshots. (volume V1 is creating)"},
      {"detach while attaching", "DELETE", os + "compute/v2.1/servers/S1/os-volume_attachments/V2", "",
       "Invalid volume: Unable to detach volume. Volume status must be 'in-use' to detach, currently 'attaching'."},
      {"attach to a building server", "POST", os + "compute/v2.1/servers/S2/os-volume_attachments",
       R"({"volumeAttachment":{"volumeId":"V3"}})", "Cannot 'attach_volume' instance S2 while it is in status BUILD"},
      {"attach a creating volume", "POST", os + "compute/v2.1/servers/S1/os-volume_attachments",
       R"({"volumeAttachment":{"volumeId":"V1"}})", "Invalid volume: volume V1 status must be 'available', currently 'creating'"},
      {"delete snapshot while creating", "DELETE", os + "volume/v3/snapshots/N1", "",
       "Invalid snapshot: Snapshot status must be available or error, currently 'creating'."},
      {"volume from a creating snapshot", "POST", os + "volume/v3/volumes", R"({"volume":{"snapshot_id":"N1"}})",
       "Invalid snapshot: Originating snapshot status must be one of 'available' values"},
      {"snapshot of an attached volume", "POST", os + "volume/v3/snapshots", R"({"snapshot":{"volume_id":"V4"}})",
       "Invalid volume: Volume V4 status must be available, but current status is: in-use. Pass force to copy an "
       "attached volume (the copy will be crash-consistent)."},
      {"backup of a creating volume", "POST", os + "volume/v3/backups", R"({"backup":{"volume_id":"V1","force":true}})",
       "Invalid volume: Volume V1 status must be available, but current status is: creating."},
      {"delete backup while restoring", "DELETE", os + "volume/v3/backups/B1", "",
       "Invalid backup: Backup status must be available or error, currently 'restoring'."},
      {"restore a creating backup", "POST", os + "volume/v3/backups/B2/restore", R"({"restore":{}})",
       "Invalid backup: Backup status must be available, currently 'creating'."},
      {"restore over a creating volume", "POST", os + "volume/v3/backups/B3/restore", R"({"restore":{"volume_id":"V1"}})",
       "Invalid volume: Volume V1 to be restored to must be available, currently 'creating'."},
      {"live metrics of a stopped server", "GET", "/v1/metrics/instances/S3", "",
       "instance S3 is SHUTOFF; live counters exist only while it runs"},
  };
  auto cli = client();
  // Tier 2, because the table holds deletes and a lower tier would be refused with 403 before the
  // state is looked at.
  cli->set_bearer_token_auth(mint(sim_->seeded().keys[2]).c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.method == "GET"    ? cli->Get(c.path.c_str())
             : c.method == "POST" ? cli->Post(c.path.c_str(), c.body, "application/json")
                                  : cli->Delete(c.path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    // The whole text is compared here, unlike in the refusals test, so a change of wording in the
    // service breaks the row.
    EXPECT_EQ(json(r).getString("detail"), c.detail) << r->body;
  }
}

TEST_F(SimTest, PagesACollectionWithLimitAndMarker) {
  // 1234 servers at 500 a page give 500, 500 and 234, so the last page is short and marks the end.
  ASSERT_EQ(sim_->control("POST", "/seed", veskjson::Object{{"collection", "servers"}, {"count", 1234}}).status, 201);
  auto c = client();
  c->set_keep_alive(true);
  c->set_bearer_token_auth(mint(sim_->seeded().keys[0]).c_str());
  std::vector<std::size_t> sizes;
  std::string marker;
  // Four rounds are one more than needed. If the marker had no effect, each page would hold 500
  // and the loop would still end, with four sizes that fail the comparison below.
  for (int n = 0; n < 4; ++n) {
    std::string path = "/v1/openstack/compute/v2.1/servers/detail?limit=500";
    if (!marker.empty()) path += "&marker=" + marker;
    auto r = c->Get(path.c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Value page = json(r);
    const auto& items = page.get("servers")->asArray();
    sizes.push_back(items.size());
    // A short page ends the walk. The marker for the next page is the id of the last item on this
    // one, so a full page must be read before the next request can be built.
    if (items.size() < 500) break;
    marker = items.back().getString("id");
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 234}));
  // One client, one keep-alive connection for all the pages (the mint had its own).
  const Value stats = sim_->control("GET", "/stats").body;
  // The expected 2 holds only if the count starts again at the reset, as earlier tests used the
  // same simulator. Control calls run in-process and open no connection.
  EXPECT_EQ(stats.get("connections_used")->asNumber(), 2);

  // A collection that ignores the marker answers the first page again, whatever the marker.
  auto first = c->Get("/v1/openstack/compute/v2.1/servers?limit=500");
  ASSERT_TRUE(first);
  // The last id of the first page is what a client would send next. If the marker were honoured,
  // the following page would end on another id, so getting the same id back shows that it was
  // ignored.
  const std::string firstLast = json(first).get("servers")->asArray().back().getString("id");
  ASSERT_EQ(sim_->control("PUT", "/collections/servers", veskjson::Object{{"ignore_marker", true}}).status, 200);
  auto again = c->Get(("/v1/openstack/compute/v2.1/servers?limit=500&marker=" + firstLast).c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(json(again).get("servers")->asArray().back().getString("id"), firstLast);
  auto bad = c->Get("/v1/openstack/compute/v2.1/servers?marker=no-such-id");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200);  // ignored markers are never looked up
}

TEST_F(SimTest, SeedsMakeEachResourceFromARequestAndAddTheBodysMembers) {
  using veskjson::Array;
  using veskjson::Object;
  // The request holds what a client would send in a create, while the extra body holds members to
  // lay on the result. Flavor and addresses below come from the first, security groups from the
  // second.
  const Object request{{"flavorRef", "m1.large"}, {"networks", Array{Object{{"uuid", "net-a"}}}}};
  const Object extra{{"security_groups", Array{Object{{"name", "default"}}}}};
  const auto seeded = sim_->control("POST", "/seed", Object{{"collection", "servers"}, {"count", 2}, {"request", request}, {"body", extra}});
  ASSERT_EQ(seeded.status, 201);
  auto c = client();
  c->set_bearer_token_auth(mint(sim_->seeded().keys[0]).c_str());
  std::vector<std::string> addrs;
  // With a count of 2, the first and last id are the two servers made, so both are checked.
  for (const char* key : {"first_id", "last_id"}) {
    auto r = c->Get(("/v1/openstack/compute/v2.1/servers/" + seeded.body.getString(key)).c_str());
    ASSERT_TRUE(r);
    // Copies the member out, because the parsed document is a temporary that is gone at the end of
    // this statement.
    const Value server = *json(r).get("server");
    EXPECT_EQ(server.get("flavor")->getString("id"), "m1.large");
    EXPECT_EQ(*server.get("security_groups"), Value(extra.find("security_groups")->asArray()));
    addrs.push_back(server.get("addresses")->get("net-a")->asArray().at(0).getString("addr"));
  }
  EXPECT_NE(addrs[0], addrs[1]);  // each made as its own create would make it
  // A body that is not an object is refused with 400, even though the collection and count are
  // valid.
  EXPECT_EQ(sim_->control("POST", "/seed", Object{{"collection", "servers"}, {"count", 1}, {"body", "x"}}).status, 400);
}

TEST_F(SimTest, LongOperationsSettleOnTheFirstReadWithZeroSettleTime) {
  auto c = client();
  // The delete at the end of the test needs tier 2.
  c->set_bearer_token_auth(mint(sim_->seeded().keys[2]).c_str());
  auto created = c->Post("/v1/openstack/compute/v2.1/servers", R"({"server":{"name":"web","flavorRef":"f"}})",
                         "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 202) << created->body;
  const Value server = *json(created).get("server");
  // The create answers with the transient status; it is the next read that finds the server
  // ACTIVE. Reading the status from the create's own answer is therefore the way to see BUILD
  // here.
  EXPECT_EQ(server.getString("status"), "BUILD");
  const std::string path = "/v1/openstack/compute/v2.1/servers/" + server.getString("id");
  auto read = c->Get(path.c_str());
  ASSERT_TRUE(read);
  EXPECT_EQ(json(read).get("server")->getString("status"), "ACTIVE");
  auto del = c->Delete(path.c_str());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  // The deletion has settled by the next read as well: the server is already gone, with no state
  // in between to wait for.
  auto gone = c->Get(path.c_str());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

TEST_F(SimTest, InjectedFaultsAnswerInOrderThenTheServiceResumes) {
  // One fault with two scripted answers. They are used up in order, one per matching request, so
  // the third request reaches the real service. The second answer has status 200 with a body that
  // is not JSON, a case clients must survive.
  const Value fault = veskjson::Parse(R"({"method":"GET","path":"/v1/whoami","answers":[
      {"status":503,"json":{"detail":"upstream down"}},
      {"status":200,"body":"<html>not json</html>","content_type":"text/html"}]})");
  const auto added = sim_->control("POST", "/faults", fault);
  ASSERT_EQ(added.status, 201) << veskjson::Write(added.body);
  auto c = client();
  c->set_bearer_token_auth(mint(sim_->seeded().keys[0]).c_str());
  auto first = c->Get("/v1/whoami");
  auto second = c->Get("/v1/whoami");
  auto third = c->Get("/v1/whoami");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, R"({"detail":"upstream down"})");
  EXPECT_EQ(second->body, "<html>not json</html>");
  EXPECT_EQ(third->status, 200);

  // The path filter keeps the token request out of the log, which leaves exactly the three whoami
  // calls.
  const Value log = sim_->control("GET", "/requests?path=/v1/whoami").body;
  const auto& entries = log.get("requests")->asArray();
  ASSERT_EQ(entries.size(), 3u);
  // Ties the logged request to the fault by the id given when it was added; a request answered by
  // the service itself has null there. Header names are looked up in lower case.
  EXPECT_EQ(entries[0].getString("fault"), added.body.getString("id"));
  EXPECT_TRUE(entries[2].get("fault")->isNull());
  EXPECT_EQ(entries[2].get("headers")->getString("authorization").substr(0, 7), "Bearer ");
}

TEST_F(SimTest, WireFaultsBreakTheExchange) {
  // The three faults cover a dropped connection, a body cut after 5 bytes and a server that stays
  // silent for 300 ms.
  for (const char* fault : {R"({"path":"/v1/whoami","reset":true})", R"({"path":"/v1/whoami","truncate_at":5})",
                            R"({"path":"/v1/whoami","hang":true,"hang_ms":300})"}) {
    SCOPED_TRACE(fault);
    ASSERT_EQ(sim_->control("POST", "/faults", veskjson::Parse(fault)).status, 201);
    auto c = client();
    // An unknown token would get 401 from the service, so a 401 below means that the fault did not
    // take effect.
    c->set_bearer_token_auth("whatever");
    auto r = c->Get("/v1/whoami");
    EXPECT_FALSE(r && r->status == 401) << "the fault was not applied";
    // Passes both when the exchange failed outright and when a response came with at most 5 bytes,
    // since how a broken exchange surfaces depends on the client library.
    EXPECT_FALSE(r && r->body.size() > 5);
  }
}

TEST_F(SimTest, BrowserLoginCodeNeedsTheRightVerifier) {
  const std::string verifier = "v3ry-l0ng-verifier-text-that-is-at-least-forty-three-characters-long";
  // The S256 method of PKCE: the challenge is the unpadded base64url form of the verifier's
  // SHA-256. The challenge goes out with the login, the verifier itself only with the code.
  const std::string challenge = vesksim::Base64URL(vesksim::Sha256(verifier));
  auto c = client();
  auto r = c->Get(("/issuer/oauth/v2/authorize?client_id=cli&redirect_uri=http%3A%2F%2Flocalhost%3A8000"
                   "&response_type=code&scope=openid%20offline_access&state=st4te&code_challenge=" +
                   challenge + "&code_challenge_method=S256")
                      .c_str());
  ASSERT_TRUE(r);
  // httplib does not follow redirects unless told to, so the 302 and its Location can be read
  // directly.
  ASSERT_EQ(r->status, 302);
  const std::string location = r->get_header_value("Location");
  ASSERT_EQ(location.rfind("http://localhost:8000?code=", 0), 0u) << location;
  ASSERT_NE(location.find("&state=st4te"), std::string::npos);
  const std::string code = location.substr(27, location.find('&') - 27);

  auto exchange = [&](const std::string& v) {
    return c->Post("/issuer/oauth/v2/token",
                   "grant_type=authorization_code&code=" + code +
                       "&redirect_uri=http%3A%2F%2Flocalhost%3A8000&client_id=cli&code_verifier=" + v,
                   "application/x-www-form-urlencoded");
  };
  // The order is deliberate: the wrong verifier goes first, and the same code must still work
  // afterwards, so a failed exchange does not use the code up.
  auto wrong = exchange("something-else");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_EQ(json(wrong).getString("error"), "invalid_grant");
  auto right = exchange(verifier);
  ASSERT_TRUE(right);
  ASSERT_EQ(right->status, 200) << right->body;
  const std::string refresh = json(right).getString("refresh_token");
  ASSERT_FALSE(refresh.empty());

  auto refreshed = c->Post("/issuer/oauth/v2/token", "grant_type=refresh_token&client_id=cli&refresh_token=" + refresh,
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->status, 200) << refreshed->body;
  // A refresh token works once. Sending the one just exchanged again must fail, so a client has to
  // store the new token from each refresh.
  auto reused = c->Post("/issuer/oauth/v2/token", "grant_type=refresh_token&client_id=cli&refresh_token=" + refresh,
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(reused);
  EXPECT_EQ(json(reused).getString("error"), "invalid_grant");
}

TEST_F(SimTest, DevicePollIsPendingThenApproved) {
  // The default polling interval is 5 seconds, and the loop below polls without waiting, so it is
  // set to 0. One pending poll makes the first answer "authorization_pending" and the second a
  // token.
  ASSERT_EQ(sim_->control("PUT", "/settings", veskjson::Object{{"device_interval", 0}, {"device_pending_polls", 1}}).status,
            200);
  auto c = client();
  auto start = c->Post("/issuer/oauth/v2/device_authorization", "client_id=cli&scope=openid",
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200);
  const std::string device = json(start).getString("device_code");
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto poll = c->Post("/issuer/oauth/v2/token",
                        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=cli&device_code=" +
                            device,
                        "application/x-www-form-urlencoded");
    ASSERT_TRUE(poll);
    // Reduces each poll to one word, so the sequence can be compared as a whole, order included.
    answers.push_back(poll->status == 200 ? "token" : json(poll).getString("error"));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"authorization_pending", "token"}));
}

TEST(Tls, CertificatesAreReusedAcrossStarts) {
  // A writable array, as mkdtemp replaces the X's in place.
  char dir[] = "/tmp/vesksim-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const auto first = vesksim::EnsureTls(dir);
  // The contents are read before the second call, because it works on the same directory and could
  // overwrite the files.
  const std::string ca = slurp(first.caCert);
  const std::string cert = slurp(first.serverCert);
  const auto second = vesksim::EnsureTls(dir);
  EXPECT_EQ(slurp(second.caCert), ca);
  EXPECT_EQ(slurp(second.serverCert), cert);
  // rmdir removes only an empty directory, so each file that EnsureTls leaves there has to be on
  // this list.
  for (const char* f : {"/ca.pem", "/ca-key.pem", "/server.pem", "/server-key.pem", "/.lock"}) {
    ::unlink((std::string(dir) + f).c_str());
  }
  ::rmdir(dir);
}

// How many certificates of the PEM bundle there are, and whether the client certificate
// chains to one of them for TLS client use.
std::pair<int, bool> clientVerifies(const std::string& bundle, const std::string& certPEM) {
  X509_STORE* store = X509_STORE_new();
  BIO* in = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
  int n = 0;
  // The reader returns null when no further certificate follows, which ends the loop. The store
  // takes its own reference to each one, so the local one is freed at once.
  while (X509* ca = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
    ++n;
  }
  BIO_free(in);
  in = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  // Verification then also checks that the certificate may be used by a TLS client, so a chain
  // that is valid for servers alone does not pass.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  // A text without a certificate leaves cert null, which counts as not verified.
  const bool ok = cert && X509_verify_cert(ctx) == 1;
  // The context borrows the store and the certificate, so it is freed before them.
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  X509_STORE_free(store);
  return {n, ok};
}

// The clusters' client certificates chain to what their kubeconfigs trust: the
// simulator's own CA, or, beside a given certificate whose CA key is not at hand, a CA
// of the run's own that joins the bundle.
TEST(Tls, ClusterClientCertificatesChainToTheTrustedBundle) {
  char dir[] = "/tmp/vesksim-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const auto files = vesksim::EnsureTls(dir);

  const auto own = vesksim::ClusterCAFor(files);
  // With the simulator's own CA the trust is that one certificate and nothing else, hence the
  // count of 1 below.
  EXPECT_EQ(own.trust, slurp(files.caCert));
  const auto admin = vesksim::IssueClientCert(own.signer, "kubernetes-admin", "system:masters");
  EXPECT_EQ(clientVerifies(own.trust, admin.cert), std::make_pair(1, true));
  EXPECT_NE(admin.key.find("PRIVATE KEY"), std::string::npos);

  // Here the server certificate also takes the place of the CA, with the CA key left empty, so the
  // cluster CA cannot sign with it.
  const vesksim::TlsFiles given{files.serverCert, files.serverCert, files.serverKey, ""};
  const auto other = vesksim::ClusterCAFor(given);
  // The bundle begins with the given certificate and the run's own CA follows, which makes two.
  EXPECT_EQ(other.trust.rfind(slurp(files.serverCert), 0), 0u);
  EXPECT_EQ(clientVerifies(other.trust, vesksim::IssueClientCert(other.signer, "a", "b").cert),
            std::make_pair(2, true));
  // The counter-check: a certificate signed by the second CA must fail against the first bundle,
  // which shows that the helper can say no.
  EXPECT_EQ(clientVerifies(own.trust, vesksim::IssueClientCert(other.signer, "a", "b").cert).second, false);

  // A CA certificate paired with another CA's key is refused with an exception instead of yielding
  // a certificate that would not verify.
  EXPECT_THROW(vesksim::IssueClientCert({own.signer.cert, other.signer.key}, "a", "b"), std::runtime_error);
  for (const char* f : {"/ca.pem", "/ca-key.pem", "/server.pem", "/server-key.pem", "/.lock"}) {
    ::unlink((std::string(dir) + f).c_str());
  }
  ::rmdir(dir);
}

}  // namespace
