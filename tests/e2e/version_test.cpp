// `vesk version`: the build's version text, alone or as the client object.
#include "sim_fixture.hpp"

using veskjson::Object;
using veskjson::Value;

namespace {

class Version : public e2e::SimTest {};

TEST_F(Version, ClientTextIgnoresTheFormatAndTheObjectFollowsIt) {
  auto r = vesk({"version", "--client", "-o", "json"}, -1);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "0.3.1\n");

  r = vesk({"version", "-o", "json"}, -1);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Json(r.out), Value(Object{{"client", Object{{"schema", "v1"}, {"version", "0.3.1"}}}}));
  EXPECT_TRUE(everyRequest().empty());
}

// A short query that compares results sharing their parts ends at once, or at the
// evaluation limit with the usage error, never after minutes.
TEST_F(Version, EqualityOfSharedResultsEndsQuickly) {
  std::string doubled = "@";
  for (int i = 0; i < 30; ++i) doubled += "|[@,@]";
  auto r = vesk({"version", "-o", "json", "--query", doubled + "|[0]==[1]"}, -1);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "true\n");

  const std::string apart = "[" + doubled + ", " + doubled + "]|[0]==[1]";
  r = vesk({"version", "-o", "json", "--query", apart}, -1);
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::ErrorOf(r).getString("message"),
            "invalid --query " + veskjson::Quote(apart) + ": the query compares more than 256 MiB (its evaluation limit)");
}

}  // namespace
