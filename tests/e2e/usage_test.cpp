// Usage through the real binary: the billing service's summary, rated to euros.
#include <string>

#include "sim_fixture.hpp"

using e2e::Json;
using e2e::Member;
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
