// `vesk wait` against the simulator: the kinds and states it knows, how each wait
// ends (arrival, time-out, a failure state, a failed read) and what it prints.
#include "sim_fixture.hpp"

using e2e::Args;
using e2e::Envelope;
using e2e::ErrorOf;
using e2e::Json;
using veskjson::Object;
using veskjson::Value;

namespace {

const std::string kServers = e2e::kOpenStack + "compute/v2.1/servers";

}  // namespace

class Wait : public e2e::SimTest {};

TEST_F(Wait, KindAndStateAreLowerCasedAndTheObjectIsPrinted) {
  seed("servers", Object{{"id", "SrvAbc"}, {"name", "web"}, {"status", "ACTIVE"}});
  auto r = vesk({"wait", "VM", "SrvAbc", "--for", "ACTIVE", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value got = Json(r.out);
  EXPECT_EQ(got.getString("id"), "SrvAbc");
  EXPECT_EQ(got.getString("name"), "web");
  auto reads = requests("GET");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].getString("path"), kServers + "/SrvAbc");  // the id keeps its case
}

TEST_F(Wait, MissingForIsRefusedBeforeAnyCredential) {
  expectUsageErrors({{{"wait", "vm", "abc"},
                      e2e::UsageReport("--for is required (e.g. --for active, --for deleted, --for available, --for "
                                       "ready)")}});
}

TEST_F(Wait, UnknownPairsAreUsageErrorsAfterTheClient) {
  const std::pair<std::string, std::string> pairs[] = {{"disk", "ready"}, {"lb", "deleted"}, {"cluster", "active"}};
  for (const auto& [kind, state] : pairs) {
    SCOPED_TRACE(kind);
    control("DELETE", "/requests");
    auto r = vesk({"wait", kind, "abc", "--for", state});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, Envelope("usage",
                              "no such wait: " + kind + " --for " + state +
                                  " (try vm --for active|deleted, volume --for available|deleted, lb --for active, "
                                  "cluster --for ready)",
                              0));
    EXPECT_TRUE(requests().empty());
  }
  // The client comes first: without a credential the pair is never looked at.
  auto r = vesk({"wait", "disk", "abc", "--for", "ready"}, -1);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err).get("error")->getString("code"), "unauthorized");
}

// On a terminal the wait shows the state it sees on one line, which is gone before the
// result or the error report.
TEST_F(Wait, ProgressOnATerminalIsClearedBeforeTheOutcome) {
  seed("servers", Object{{"id", "building"}, {"status", "BUILD"}});
  seed("servers", Object{{"id", "up"}, {"status", "ACTIVE"}});
  e2e::Run run;
  run.stdinDevNull = true;
  run.stderrTerminal = true;
  run.args = {"wait", "vm", "building", "--for", "active", "--timeout", "500ms", "--interval", "100ms", "-o", "json"};
  auto late = vesk(run);
  EXPECT_EQ(late.exit, 4);
  EXPECT_NE(late.err.find("\r\033[Kvesk: waiting for instance building — BUILD (0s)"), std::string::npos) << late.err;
  // The report's line ends in a newline, after which the screen's last line is empty.
  const std::string report = Envelope("timeout", "instance building was still BUILD after 500ms", 0);
  EXPECT_EQ(e2e::Screen(late.err), (std::vector<std::string>{report.substr(0, report.size() - 1), ""}));

  run.args = {"wait", "vm", "up", "--for", "active", "-o", "json"};
  auto done = vesk(run);
  ASSERT_EQ(done.exit, 0) << done.err;
  EXPECT_EQ(Json(done.out).getString("id"), "up");
  EXPECT_NE(done.err.find("\r\033[Kvesk: waiting for instance up — ACTIVE (0s)"), std::string::npos) << done.err;
  EXPECT_EQ(e2e::Screen(done.err), std::vector<std::string>{""});
}

TEST_F(Wait, TimeOutNamesTheLastStateSeen) {
  seed("servers", Object{{"id", "building"}, {"status", "BUILD"}});
  seed("servers", Object{{"id", "quiet"}, {"status", nullptr}});
  seed("servers", Object{{"id", "going"}, {"status", "DELETED"}});
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"vm", "building", "--for", "active"}, "instance building was still BUILD after 500ms"},
      {{"vm", "quiet", "--for", "active"}, "instance quiet was still an unreported state after 500ms"},
      // DELETED is no failure when waiting for the server to be gone: only a 404 ends it.
      {{"vm", "going", "--for", "deleted"}, "instance going was still DELETED after 500ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    control("DELETE", "/requests");
    auto r = vesk(Args({{"wait"}, c.args, {"--timeout", "500ms", "--interval", "100ms"}}));
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.err, Envelope("timeout", c.message, 0));
    EXPECT_EQ(r.out, "");
    EXPECT_GE(requests("GET").size(), 2u);
  }
}

TEST_F(Wait, ZeroTimeoutReadsOnce) {
  seed("servers", Object{{"id", "abc"}, {"status", "BUILD"}});
  auto r = vesk({"wait", "vm", "abc", "--for", "active", "--timeout", "0s"});
  EXPECT_EQ(r.exit, 4);
  EXPECT_EQ(r.err, Envelope("timeout", "instance abc was still BUILD after 0s", 0));
  EXPECT_EQ(requests("GET").size(), 1u);
}

TEST_F(Wait, DeletedWaitPollsUntilTheReadAnswers404) {
  seed("servers", Object{{"id", "abc"}, {"status", "ACTIVE"}});
  // Long enough to outlast the start of the next run, a handful of scaled intervals.
  settle(600);
  ASSERT_EQ(vesk({"compute", "instance", "delete", "abc", "--yes"}).exit, 0);
  auto r = vesk({"wait", "vm", "abc", "--for", "deleted", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(Object{{"id", "abc"}, {"state", "deleted"}}));
  auto reads = requests("GET", kServers + "/abc");
  ASSERT_GE(reads.size(), 2u);
  for (std::size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_EQ(*reads[i].get("status"), Value(200));
  EXPECT_EQ(*reads.back().get("status"), Value(404));
}

TEST_F(Wait, FailureStatesEndTheWaitWithExitFive) {
  seed("volumes", Object{{"id", "abc"}, {"status", "error"}});
  auto r = vesk({"wait", "volume", "abc", "--for", "available", "--interval", "100ms"});
  EXPECT_EQ(r.exit, 5);
  EXPECT_EQ(r.err, Envelope("error_state", "volume abc went to error; no amount of waiting will change that", 0));
  EXPECT_EQ(requests("GET").size(), 1u);
}

TEST_F(Wait, ClusterReadFailureEndsAtOnce) {
  auto r = vesk({"wait", "cluster", "nope", "--for", "ready", "--interval", "100ms"});
  EXPECT_EQ(r.exit, 1);
  const Value err = *Json(r.err).get("error");
  EXPECT_EQ(err.getString("code"), "not_found");
  EXPECT_EQ(*err.get("status"), Value(404));
  auto reads = requests("GET");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].getString("path"), "/factory/v1/clusters/nope");

  seed("clusters", Object{{"name", "prod"}, {"phase", "ready"}});
  r = vesk({"wait", "cluster", "prod", "--for", "ready", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("phase"), "ready");
}

// The id reaches the platform as one segment whatever it holds: dot segments and
// slashes in it never fold into the path of another resource.
TEST_F(Wait, TheIdIsOnePathSegment) {
  seed("servers", Object{{"id", "web-1"}, {"status", "ACTIVE"}});
  seed("servers", Object{{"id", "x/.."}, {"status", "ACTIVE"}});
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string path;  // below the servers collection, as sent
    int exit;
  } cases[] = {
      {"another collection", {"x/../../os-keypairs", "--for", "active"}, "x%2F..%2F..%2Fos-keypairs", 1},
      {"a neighbour is not the instance asked for", {"ghost/../web-1", "--for", "active"}, "ghost%2F..%2Fweb-1", 1},
      {"an active instance is not deleted", {"x/..", "--for", "deleted"}, "x%2F..", 4},
      {"a bare dot segment", {"..", "--for", "deleted"}, "%2E%2E", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("DELETE", "/requests");
    auto r = vesk(Args({{"wait", "vm"}, c.args, {"--timeout", "300ms", "--interval", "100ms", "-o", "json"}}));
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    if (c.exit == 1) {
      EXPECT_EQ(ErrorOf(r).getString("code"), "not_found");
    }
    EXPECT_EQ(r.out.find("web-1"), std::string::npos) << r.out;
    auto reads = requests("GET");
    ASSERT_FALSE(reads.empty());
    for (const auto& read : reads) EXPECT_EQ(read.getString("path"), kServers + "/" + c.path);
  }
}
