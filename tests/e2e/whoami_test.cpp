// The platform through the real binary: identity, errors and the output contract.
#include "sim_fixture.hpp"

using e2e::Json;

class Whoami : public e2e::SimTest {};

TEST_F(Whoami, RendersTheCallerInEachFormat) {
  auto r = vesk({"whoami", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto who = Json(r.out);
  EXPECT_EQ(who.getString("tenant_id"), sim().seeded().tenantID);
  r = vesk({"whoami", "--query", "tier"});
  EXPECT_EQ(r.out, "2\n");
  // Both runs above reach the gateway, so exactly two requests are logged; another whoami call
  // before this point would change the count.
  auto calls = requests("GET", "/v1/whoami");
  ASSERT_EQ(calls.size(), 2u);
  const auto* headers = calls[0].get("headers");
  ASSERT_TRUE(headers);
  // With a start position of 0, rfind can match only at the beginning, so 0 means the value starts
  // with the scheme.
  EXPECT_EQ(headers->getString("authorization").rfind("Bearer ", 0), 0u);
}

TEST_F(Whoami, NoCredentialIsUnauthorized) {
  auto r = vesk({"whoami"}, -1);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err,
            "{\"error\":{\"code\":\"unauthorized\",\"message\":\"no credentials configured — run `vesk login` (browser), "
            "`vesk login --api-key <id>:<secret>`, or set VESK_API_TOKEN\",\"status\":401}}\n");
  // The 401 above is produced locally, since no request reached the simulator.
  EXPECT_TRUE(requests().empty());
}

TEST_F(Whoami, GatewayRefusalKeepsItsCodeMessageAndStatus) {
  // Both runs below expect this refusal, so the fault must outlast the first request.
  fault(veskjson::Object{{"method", "GET"}, {"path", "/v1/whoami"}, {"status", 409}, {"times", 0},
                         {"json", veskjson::Object{{"code", "quota_exceeded"}, {"message", "too many things"}}}});
  auto r = vesk({"whoami", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "{\"error\":{\"code\":\"quota_exceeded\",\"message\":\"too many things\",\"status\":409}}\n");
  // Table output turns the same refusal into one plain line, without the status.
  r = vesk({"whoami", "-o", "table"});
  EXPECT_EQ(r.err, "error: quota_exceeded: too many things\n");
}
