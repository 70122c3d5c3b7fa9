// Usage, budgets and the audit trail through the real binary.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

class Usage : public e2e::SimTest {};

TEST_F(Usage, SummaryComesFromTheBillingServiceRatedToEuros) {
  seed("servers", Object{{"name", "web"}, {"flavor", Object{{"id", "m1.small"}}}});
  auto r = vesk({"usage", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value doc = Json(r.out);
  EXPECT_EQ(doc.getString("currency"), "EUR");
  EXPECT_GT(Member(doc, "total_eur").asNumber(), 0) << r.out;
  const Value call = only("GET", "/billing/v1/usage/summary");
  EXPECT_EQ(call.getString("query"), "");

  // The project goes after "?project=" exactly as typed.
  control("DELETE", "/requests");
  r = vesk({"usage", "--project", sim().seeded().projectID, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(only("GET", "/billing/").getString("query"), "project=" + sim().seeded().projectID);
}

class Budget : public e2e::SimTest {};

TEST_F(Budget, CreateSendsCentsOrEuros) {
  expectDryRuns({
      {{"budget", "create", "--amount-cents", "25000", "--amount-eur", "1"}, "POST", "/v1/budgets",
       Object{{"amount_cents", 25000}}},
      {{"budget", "create", "--amount-eur", "250"}, "POST", "/v1/budgets", Object{{"amount_eur", 250}}},
      {{"budget", "create", "--amount-cents", "-5", "--amount-eur", "2.5"}, "POST", "/v1/budgets",
       Object{{"amount_eur", 2.5}}},
      {{"budget", "delete", "bud-1", "--yes"}, "DELETE", "/v1/budgets/bud-1", Value()},
  });
}

TEST_F(Budget, CreateRefusesAnAmountThatIsNoPositiveNumber) {
  for (std::vector<std::string> flags : {std::vector<std::string>{},
                                         {"--amount-cents", "0", "--amount-eur", "0"},
                                         {"--amount-cents", "-1"},
                                         {"--amount-eur", "-2.5"},
                                         {"--amount-eur", "inf"},
                                         {"--amount-eur", "nan"},
                                         {"--amount-eur", "+Inf"}}) {
    SCOPED_TRACE(flags.empty() ? "no amount" : flags.back());
    auto r = vesk(Args({{"budget", "create", "-o", "json"}, flags}));
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, e2e::Envelope("usage", "one of --amount-cents or --amount-eur is required (and must be > 0)", 0));
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(Budget, ListShowsThresholdsAndTheirBreaches) {
  auto r = vesk({"budget", "create", "--amount-eur", "250", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value made = Json(r.out);
  EXPECT_EQ(Member(made, "amount_cents"), Value(25000));
  EXPECT_EQ(sent("POST", "/v1/budgets"), Value(Object{{"amount_eur", 250}}));
  ASSERT_EQ(vesk({"budget", "create", "--amount-cents", "1"}).exit, 0);

  // 3 TB of volumes cost a cent within two minutes of the month's start and stay below 250 euros all month.
  seed("volumes", Object{{"name", "archive"}, {"size", 3000}});
  r = vesk({"budget", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"ID", "PROJECT", "TENANT", "AMOUNT", "(CENTS)", "CURRENCY",
                                                           "PERIOD", "LAST", "BREACHED"}));
  r = vesk({"budget", "list", "-o", "json", "--query", "[].[amount_cents, last_breached_period]"});
  const Value rows = Json(r.out);
  ASSERT_EQ(rows.asArray().size(), 2u) << r.out;
  EXPECT_TRUE(rows.asArray()[0].asArray()[1].isNull()) << r.out;
  EXPECT_TRUE(rows.asArray()[1].asArray()[1].isString()) << r.out;
}

TEST_F(Budget, GetShowsOneThreshold) {
  ASSERT_EQ(vesk({"budget", "create", "--amount-cents", "100"}).exit, 0);
  auto r = vesk({"budget", "create", "--amount-cents", "500", "-o", "json", "--query", "budget_id"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string id = Json(r.out).asString();
  r = vesk({"budget", "get", id, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("budget_id"), id);
  EXPECT_EQ(Member(Json(r.out), "amount_cents"), Value(500));
  expectRefusals({{{"budget", "get", "no-such"}, "error", "budget no-such not found"}});
  r = vesk({"__complete", "budget", "get", ""});
  EXPECT_NE(r.out.find(id + "\t"), std::string::npos) << r.out;
}

TEST_F(Budget, DeleteAsksFirst) {
  auto r = vesk({"budget", "create", "--amount-cents", "500", "-o", "json", "--query", "budget_id"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string id = Json(r.out).asString();

  expectApprovalRequired({"budget", "delete", id}, "Delete budget " + id + " — its breach alert stops firing");

  r = vesk({"budget", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(Object{{"budget_id", id}, {"deleted", true}}));
  r = vesk({"budget", "delete", id, "--yes", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("not_found", "budget " + id + " not found", 404));
}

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
    control("DELETE", "/requests");
    auto r = vesk(Args({{"audit", "list", "-o", "json"}, c.flags}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(only("GET", "/v1/audit").getString("query"), c.query);
  }
}

TEST_F(Audit, ListsWritesNewestFirstRefusalsIncluded) {
  ASSERT_EQ(vesk({"budget", "create", "--amount-cents", "100"}).exit, 0);
  ASSERT_EQ(vesk({"budget", "delete", "bud-missing", "--yes"}, 0).exit, 1);  // tier 0: refused
  auto r = vesk({"audit", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value doc = Json(r.out);
  ASSERT_TRUE(Member(doc, "buffer").isObject()) << "JSON keeps the buffer block";
  const Value events = Member(doc, "events");
  ASSERT_EQ(events.asArray().size(), 2u) << r.out;
  EXPECT_EQ(events.asArray()[0].getString("method"), "DELETE");
  EXPECT_EQ(Member(events.asArray()[0], "status_code"), Value(403));
  EXPECT_EQ(events.asArray()[1].getString("path"), "/v1/budgets");

  r = vesk({"audit", "list", "--method", "DELETE", "--status", "403", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"AT", "ACTOR", "METHOD", "PATH", "STATUS", "OPERATION"}));
  EXPECT_NE(r.out.find("sim-tier0  DELETE  /v1/budgets/bud-missing  403     DELETE /v1/budgets/{budget_id}\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("POST"), std::string::npos) << r.out;
}

TEST_F(Audit, ThePlatformJudgesTheFilters) {
  auto r = vesk({"audit", "list", "--limit", "501", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(e2e::ErrorOf(r).getString("code"), "validation_error");
  r = vesk({"audit", "list", "--since", "yesterday", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(e2e::ErrorOf(r).getString("code"), "validation_error");
}
