// Webhooks through the real binary: the create body, the signing secret on standard
// output once and nowhere else, the events service's refusals, test deliveries and the
// delivery log they land in.
#include <string>
#include <vector>

#include "sim_fixture.hpp"
#include "util.hpp"

using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// Compared with the whole of standard error after a create, so the wording and the closing newline
// are both part of what the tests hold fixed. The key recipe in the text is the one the signature
// test below recomputes.
const char* const kWarning =
    "WARNING: the secret below is shown ONCE — store it now. VESK keeps only its sha256 (which is also the HMAC key), "
    "so it cannot be recovered; a lost secret means deleting the webhook and creating a new one. Verify "
    "X-VESK-Signature with key sha256_hex(secret) over the raw request body.\n";

// A create with this URL is accepted by the simulator, unlike the targets in the refusal cases;
// the list and completion tests expect it back unchanged.
const std::string kURL = "https://hooks.example.com/vesk";

}  // namespace

class Webhook : public e2e::SimTest {
 protected:
  // Returns the new webhook's id, ready to go into arguments and paths. With an empty body the
  // tests rely on the simulator's defaults: enabled, and subscribed to billing.budget.breached.
  std::string seedWebhook(Object body = {}) { return seed("webhooks", std::move(body)); }
  // The delivery log as vesk shows it under -o json.
  Array deliveries(const std::string& id) {
    auto r = vesk({"webhook", "deliveries", id, "-o", "json"});
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions only compile in functions
    // returning void.
    EXPECT_EQ(r.exit, 0) << r.err;
    const Value log = Json(r.out);
    // Output that is not an array becomes an empty log, so the caller's own checks still run.
    return log.isArray() ? log.asArray() : Array{};
  }
};

TEST_F(Webhook, DryRunsShowTheRequests) {
  // Each case gives the arguments, then the method, path and body expected; Value() stands for a
  // request without a body. The create bodies carry "enabled" even when no flag was given. The id
  // a/b?c must be escaped to a%2Fb%3Fc, or its slash would add a path segment and its question
  // mark would start a query.
  expectDryRuns({
      // Topics in the order given; a comma is part of a topic, not a separator.
      {{"webhook", "create", "--url", kURL, "--topic", "billing.budget.breached", "--topic", "cluster.ready"},
       "POST", "/v1/webhooks",
       Object{{"url", kURL}, {"topics", Array{"billing.budget.breached", "cluster.ready"}}, {"enabled", true}}},
      {{"webhook", "create", "--url", kURL, "--topic", "a,b"}, "POST", "/v1/webhooks",
       Object{{"url", kURL}, {"topics", Array{"a,b"}}, {"enabled", true}}},
      {{"webhook", "create", "--url", kURL, "--topic", "cluster.ready", "--disabled"}, "POST", "/v1/webhooks",
       Object{{"url", kURL}, {"topics", Array{"cluster.ready"}}, {"enabled", false}}},
      {{"webhook", "delete", "wh-1", "--yes"}, "DELETE", "/v1/webhooks/wh-1", Value()},
      {{"webhook", "delete", "a/b?c", "--yes"}, "DELETE", "/v1/webhooks/a%2Fb%3Fc", Value()},
      {{"webhook", "test", "wh-1"}, "POST", "/v1/webhooks/wh-1/test", Value()},
  });
}

TEST_F(Webhook, CreateNeedsAURLAndATopicBeforeAnythingIsSent) {
  // The URL is checked before the topics, so a create with neither reports only --url. A dry run
  // does not skip these checks.
  expectUsageErrors({
      {{"webhook", "create"}, e2e::UsageReport("--url is required")},
      {{"webhook", "create", "--topic", "cluster.ready"}, e2e::UsageReport("--url is required")},
      {{"webhook", "create", "--url", kURL}, e2e::UsageReport("at least one --topic is required")},
      {{"webhook", "create", "--url", kURL, "--dry-run"}, e2e::UsageReport("at least one --topic is required")},
  });
}

// The secret is in the answer on standard output; standard error has the warning alone; the
// list, the home directory and a failed create never show it. The secret is the real key:
// the signature of a delivery verifies with its digest.
TEST_F(Webhook, TheSigningSecretReachesStandardOutputOnce) {
  auto r = vesk({"webhook", "create", "--url", kURL, "--topic", "billing.budget.breached", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Equality with the fixed text also proves that the secret is not on standard error.
  EXPECT_EQ(r.err, kWarning);
  const Value made = Json(r.out);
  const std::string id = made.getString("id"), secret = made.getString("secret");
  // An empty string is found at position 0 of every text, so without this stop the searches below
  // would fail with a misleading message.
  ASSERT_FALSE(secret.empty()) << r.out;
  EXPECT_EQ(Member(made, "enabled"), Value(true));

  r = vesk({"webhook", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.find(secret), std::string::npos);
  // Shows that the list really holds this webhook; otherwise an empty list would pass the search
  // for the secret too.
  EXPECT_EQ(Json(r.out).asArray().at(0).getString("id"), id);
  // Runs after both the create and the list, so a file written by either of them is searched.
  for (const std::string& f : e2e::FilesUnder(home())) EXPECT_EQ(e2e::ReadFile(f).find(secret), std::string::npos) << f;

  r = vesk({"webhook", "test", id, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Asks the simulator what the subscriber received, so the signature is checked on the delivered
  // request and not on anything vesk prints.
  const Array received = Member(control("GET", "/webhooks/" + id + "/received"), "requests").asArray();
  ASSERT_EQ(received.size(), 1u);
  const std::string body = Member(received[0], "body").asString();
  // The HMAC key is the digest written as 64 hex characters, not its 32 raw bytes; the two give
  // different signatures.
  const std::string key = vesksim::Hex(vesksim::Sha256(secret));
  // The body is signed exactly as received. Parsing and writing it out again could change its
  // bytes and so the signature.
  EXPECT_EQ(Member(Member(received[0], "headers"), "X-VESK-Signature").asString(),
            "sha256=" + vesksim::Hex(vesksim::HmacSha256(key, body)));

  // A refused create shows no warning: there is no secret to warn about.
  r = vesk({"webhook", "create", "--url", "https://10.0.0.5/hook", "--topic", "cluster.ready", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
}

TEST_F(Webhook, TheEventsServiceRefusalsPassThrough) {
  const std::string tail = ": the SSRF guard only delivers to routable addresses";
  // Needed for the last case, where the webhook exists and the refusal is a conflict instead of
  // not_found.
  const std::string disabled = seedWebhook(Object{{"enabled", false}});
  // The messages name the host after clean-up: user@LocalHost. is reported as localhost, and
  // [fd00::1]:443 loses its brackets and port. In the billing.* case one unknown topic refuses the
  // whole create, although the topic before it is valid.
  expectRefusals({
      {{"webhook", "create", "--url", "http://hooks.example.com/", "--topic", "cluster.ready"}, "validation_error",
       "url must use https: deliveries are only made over TLS"},
      {{"webhook", "create", "--url", "https://127.0.0.1:8443/hook", "--topic", "cluster.ready"}, "validation_error",
       "url target 127.0.0.1 is a loopback address" + tail},
      {{"webhook", "create", "--url", "https://user@LocalHost./hook", "--topic", "cluster.ready"}, "validation_error",
       "url target localhost is a loopback name" + tail},
      {{"webhook", "create", "--url", "https://169.254.169.254/latest", "--topic", "cluster.ready"},
       "validation_error", "url target 169.254.169.254 is a link-local address" + tail},
      {{"webhook", "create", "--url", "https://172.20.1.1/", "--topic", "cluster.ready"}, "validation_error",
       "url target 172.20.1.1 is a private (RFC 1918) address" + tail},
      {{"webhook", "create", "--url", "https://[fd00::1]:443/", "--topic", "cluster.ready"}, "validation_error",
       "url target fd00::1 is a unique-local address" + tail},
      {{"webhook", "create", "--url", "https://[::ffff:127.0.0.1]/", "--topic", "cluster.ready"}, "validation_error",
       "url target ::ffff:127.0.0.1 is an IPv4-mapped address" + tail},
      {{"webhook", "create", "--url", "https://2130706433/", "--topic", "cluster.ready"}, "validation_error",
       "url target 2130706433 is not a valid address" + tail},
      {{"webhook", "create", "--url", "https://[fe80::1%25eth0]/", "--topic", "cluster.ready"}, "validation_error",
       "url target fe80::1%25eth0 is not a valid address" + tail},
      {{"webhook", "create", "--url", kURL, "--topic", "cluster.ready", "--topic", "billing.*"}, "validation_error",
       "unknown topic \"billing.*\"; known topics: billing.budget.breached, billing.invoice.issued, cluster.failed, "
       "cluster.ready, compute.instance.created, compute.instance.deleted, credential.revoked, database.ready, "
       "quota.exceeded"},
      {{"webhook", "delete", "wh-nothing", "--yes"}, "not_found", "webhook wh-nothing not found"},
      {{"webhook", "deliveries", "wh-nothing"}, "not_found", "webhook wh-nothing not found"},
      {{"webhook", "test", "wh-nothing"}, "not_found", "webhook wh-nothing not found"},
      {{"webhook", "test", disabled}, "conflict",
       "webhook " + disabled + " is disabled: it receives no deliveries until created again enabled"},
  });
}

// A test delivery lands in the log newest first, one row per attempt; a failing subscriber
// is tried until the attempts run out. A bus event reaches enabled subscriptions to its topic.
TEST_F(Webhook, DeliveriesAreLoggedPerAttempt) {
  const std::string id = seedWebhook();
  auto r = vesk({"webhook", "test", id, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("status"), "delivered");
  // Read before the second test call, which posts to this same path again.
  EXPECT_EQ(only("POST", "/v1/webhooks/" + id + "/test").getString("body"), "");

  control("PUT", "/webhooks/subscriber", Object{{"response_code", 503}});
  r = vesk({"webhook", "test", id, "-o", "json"});
  // The command succeeds even though the delivery fails; the outcome is told only by the status in
  // its answer.
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("status"), "failed");

  r = vesk({"webhook", "deliveries", id, "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"AT", "TOPIC", "ATTEMPT", "STATUS", "RESPONSE", "ERROR"}));
  const Array log = deliveries(id);
  // Newest first: the second test used up three attempts against the 503 answer, so its rows run
  // 3, 2, 1, and the first test's single delivered attempt comes last. Attempt numbers start again
  // at 1 for each delivery.
  const struct {
    double attempt;
    const char* status;
    double code;
  } want[] = {{3, "failed", 503}, {2, "failed", 503}, {1, "failed", 503}, {1, "delivered", 200}};
  // Must be fatal, since the loop indexes the expected rows by the log's size.
  ASSERT_EQ(log.size(), std::size(want));
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].getString("topic"), "webhook.test");
    EXPECT_EQ(Member(log[i], "attempt"), Value(want[i].attempt));
    EXPECT_EQ(log[i].getString("status"), want[i].status);
    EXPECT_EQ(Member(log[i], "response_code"), Value(want[i].code));
  }

  // A real event: the disabled subscription and the one to another topic get nothing.
  control("PUT", "/webhooks/subscriber", Object{});
  // Both are seeded after the test deliveries and never tested themselves, so their logs can only
  // fill through the event published below.
  const std::string off = seedWebhook(Object{{"enabled", false}});
  const std::string other = seedWebhook(Object{{"topics", Array{"cluster.ready"}}});
  const Value published = control("POST", "/webhooks/events", Object{{"topic", "billing.budget.breached"}});
  EXPECT_EQ(Member(published, "delivered_to"), Value(Array{id}));
  // The four earlier rows are all webhook.test, so the event's topic in first place also confirms
  // the order.
  EXPECT_EQ(deliveries(id).at(0).getString("topic"), "billing.budget.breached");
  EXPECT_TRUE(deliveries(off).empty());
  EXPECT_TRUE(deliveries(other).empty());
}

TEST_F(Webhook, DeleteAsksThenStopsDeliveries) {
  const std::string id = seedWebhook();
  // The webhook has to survive this check, because the delete with --yes below expects to succeed.
  expectApprovals({{{"webhook", "delete", id},
                         "Delete webhook " + id + " — deliveries stop and its secret is gone for good"}});
  auto r = vesk({"webhook", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(Object{{"deleted", true}, {"id", id}}));
  r = vesk({"webhook", "list", "-o", "json"});
  // With nothing left the list prints an empty array, so scripts can always parse the output as
  // one.
  EXPECT_EQ(Json(r.out), Value(Array{}));
}

// The events service has no read-one route: the one is picked from the project's list,
// which never carries a secret.
TEST_F(Webhook, GetShowsOneWithoutItsSecret) {
  // A second webhook in the project, so that get has to match on the id and cannot just return the
  // sole entry.
  seedWebhook(Object{{"url", "https://other.example.com/a"}});
  auto r = vesk({"webhook", "create", "--url", kURL, "--topic", "billing.budget.breached", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string id = Json(r.out).getString("id");
  r = vesk({"webhook", "get", id, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("id"), id);
  EXPECT_EQ(Json(r.out).getString("url"), kURL);
  // Looks for the word itself, not the value, so a blank or masked secret member would fail as
  // well.
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  // The code is "error" and not the service's "not_found": reading the list succeeds, and it is
  // the search in it that finds nothing.
  expectRefusals({{{"webhook", "get", "no-such"}, "error", "webhook no-such not found"}});
}

TEST_F(Webhook, ListsAndCompletesIDs) {
  const std::string id = seedWebhook(Object{{"url", kURL}});
  auto r = vesk({"webhook", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"ID", "URL", "TOPICS", "ENABLED", "CREATED"}));
  // Topics appear in the table as JSON text. The row is matched up to ENABLED; the CREATED value
  // is not checked.
  EXPECT_NE(r.out.find(id + "  " + kURL + "  [\"billing.budget.breached\"]  true"), std::string::npos) << r.out;
  for (const char* sub : {"get", "delete", "deliveries", "test"}) {
    SCOPED_TRACE(sub);
    // The last, empty argument is the word being completed, so no prefix narrows the ids.
    r = vesk({"__complete", "webhook", sub, ""});
    EXPECT_EQ(r.exit, 0) << r.err;
    // A result of 0 from rfind with start 0 means the output begins with this line: the id, a tab,
    // then the URL as its description. What follows it is left open.
    EXPECT_EQ(r.out.rfind(id + "\t" + kURL + "\n", 0), 0u) << r.out;
  }
}
