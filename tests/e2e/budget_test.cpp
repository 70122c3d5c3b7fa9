// Budgets through the real binary: create, list, get and delete.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::Json;
using e2e::Member;
using veskjson::Object;
using veskjson::Value;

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
  const std::string refusal = e2e::UsageReport("one of --amount-cents or --amount-eur is required (and must be > 0)");
  expectUsageErrors({
      {{"budget", "create"}, refusal},
      {{"budget", "create", "--amount-cents", "0", "--amount-eur", "0"}, refusal},
      {{"budget", "create", "--amount-cents", "-1"}, refusal},
      {{"budget", "create", "--amount-eur", "-2.5"}, refusal},
      {{"budget", "create", "--amount-eur", "inf"}, refusal},
      {{"budget", "create", "--amount-eur", "nan"}, refusal},
      {{"budget", "create", "--amount-eur", "+Inf"}, refusal},
  });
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

  expectApprovals({{{"budget", "delete", id}, "Delete budget " + id + " — its breach alert stops firing"}});

  r = vesk({"budget", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(Object{{"budget_id", id}, {"deleted", true}}));
  r = vesk({"budget", "delete", id, "--yes", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("not_found", "budget " + id + " not found", 404));
}
