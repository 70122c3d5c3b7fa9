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

}  // namespace
