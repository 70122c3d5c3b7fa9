// The audit trail through the real binary: its filters and what it lists.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::Json;
using e2e::Member;
using veskjson::Value;

// These tests compare the query that reaches the service with the flags given, then read back the
// events that earlier commands left in the trail.
class Audit : public e2e::SimTest {};

TEST_F(Audit, FiltersGoOutSortedAndOnlyWhenSet) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    const char* query;
  } cases[] = {
      {"no flags, no query", {}, ""},
      {"zero numbers are left out", {"--limit", "0", "--status", "0"}, ""},
      {"every filter, in name order",
       {"--until", "2026-08-15T00:00:00Z", "--status", "403", "--method", "DELETE", "--limit", "50", "--since",
        "2026-08-14T00:00:00+02:00"},
       "limit=50&method=DELETE&since=2026-08-14T00%3A00%3A00%2B02%3A00&status=403&until=2026-08-15T00%3A00%3A00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the request log, so that the request looked up below belongs to this round.
    control("DELETE", "/requests");
    auto r = vesk(Args({{"audit", "list", "-o", "json"}, c.flags}));
    ASSERT_EQ(r.exit, 0) << r.err;
    // Compares the encoded query as sent. The last case gives its flags in another order and
    // expects them sorted by name. The offset +02:00 is kept, not converted to UTC, and its plus
    // sign goes out as %2B because a bare one can be read as a space.
    EXPECT_EQ(only("GET", "/v1/audit").getString("query"), c.query);
  }
}

TEST_F(Audit, ListsWritesNewestFirstRefusalsIncluded) {
  ASSERT_EQ(vesk({"budget", "create", "--amount-cents", "100"}).exit, 0);
  // No such budget exists, yet the event below records 403: the tier is judged before the budget
  // is looked up.
  ASSERT_EQ(vesk({"budget", "delete", "bud-missing", "--yes"}, 0).exit, 1);  // tier 0: refused
  auto r = vesk({"audit", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value doc = Json(r.out);
  ASSERT_TRUE(Member(doc, "buffer").isObject()) << "JSON keeps the buffer block";
  const Value events = Member(doc, "events");
  // Two events for two writes; an ASSERT because the lines below index both.
  ASSERT_EQ(events.asArray().size(), 2u) << r.out;
  EXPECT_EQ(events.asArray()[0].getString("method"), "DELETE");
  EXPECT_EQ(Member(events.asArray()[0], "status_code"), Value(403));
  EXPECT_EQ(events.asArray()[1].getString("path"), "/v1/budgets");

  r = vesk({"audit", "list", "--method", "DELETE", "--status", "403", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"AT", "ACTOR", "METHOD", "PATH", "STATUS", "OPERATION"}));
  // Leaves out the AT column, which changes from run to run. OPERATION shows the route with its
  // placeholder, while PATH shows the id that was asked for.
  EXPECT_NE(r.out.find("sim-tier0  DELETE  /v1/budgets/bud-missing  403     DELETE /v1/budgets/{budget_id}\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("POST"), std::string::npos) << r.out;
}

TEST_F(Audit, ThePlatformJudgesTheFilters) {
  // The command passes the value on unchecked; validation_error is the service's own answer.
  auto r = vesk({"audit", "list", "--limit", "501", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(e2e::ErrorOf(r).getString("code"), "validation_error");
  r = vesk({"audit", "list", "--since", "yesterday", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(e2e::ErrorOf(r).getString("code"), "validation_error");
}
