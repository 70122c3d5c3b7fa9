// Instance metrics through the real binary: the history window's parameters, the
// live counters and the platform's refusals.
#include "sim_fixture.hpp"

using e2e::Args;
using e2e::Json;
using veskjson::Object;
using veskjson::Value;

// Fixture that seeds an active server straight into the simulator. Set-up therefore adds no GET to
// the request log, and the tests can count exactly what vesk sent.
class Metrics : public e2e::SimTest {
 protected:
  std::string server() { return seed("servers", Object{{"status", "ACTIVE"}}); }
};

TEST_F(Metrics, HistorySendsOnlyTheParametersAboveZero) {
  const std::string id = server();
  // The query has a fixed order of since, until and step, whatever the order of the flags. Zero
  // and negative values are dropped, so --since -5 with zeros for the others gives no query at
  // all.
  const struct {
    std::vector<std::string> flags;
    std::string target;
  } cases[] = {
      {{}, ""},
      {{"--step", "300"}, "?step=300"},
      {{"--until", "1788133600", "--since", "1788130000"}, "?since=1788130000&until=1788133600"},
      {{"--step", "900", "--until", "1788133600", "--since", "1788130000"},
       "?since=1788130000&until=1788133600&step=900"},
      {{"--since", "-5", "--until", "0", "--step", "0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each row expects exactly one GET, so the requests of the row before must go first.
    control("DELETE", "/requests");
    auto r = vesk(Args({{"metrics", "history", id, "-o", "json"}, c.flags}));
    ASSERT_EQ(r.exit, 0) << r.err;
    const Value h = Json(r.out);
    EXPECT_TRUE(h.get("series") && h.get("series")->isArray()) << r.out;
    auto gets = requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].getString("target"), "/v1/metrics/instances/" + id + "/history" + c.target);
  }
}

TEST_F(Metrics, ShowReadsTheLiveCountersEvenUnderDryRun) {
  const std::string id = server();
  // A dry run holds back writes; this read is still sent and its answer printed.
  auto r = vesk({"metrics", "show", id, "--dry-run", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value live = Json(r.out);
  for (const char* key : {"cpu", "memory", "disks", "nics"}) EXPECT_TRUE(live.get(key)) << key;
  auto gets = requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].getString("target"), "/v1/metrics/instances/" + id);
}

TEST_F(Metrics, PlatformRefusalsPassThrough) {
  const std::string id = server();
  // A step of 5 is above zero, so vesk passes it on and the platform's limit of 15 decides.
  auto r = vesk({"metrics", "history", id, "--step", "5"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("validation_error", "Input should be greater than or equal to 15", 422));
  r = vesk({"metrics", "show", "no-such-server", "-o", "table"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "error: not_found: server no-such-server not found\n");
}
