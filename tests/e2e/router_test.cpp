// Tenant routers through the real binary: east-west interfaces, the gateway the
// platform keeps to itself, and the refusals that arrive verbatim.
#include <string>
#include <vector>

#include "sim/network_kit.hpp"
#include "sim_fixture.hpp"

using e2e::ErrorOf;
using e2e::Headers;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// Checks the router commands of the vesk binary: the requests a dry run shows, the effect of real
// calls on the simulator, and the platform's refusals as the user reads them. Most tests build
// what they need through the binary itself, with subnet() creating a VPC and router() a router,
// and pass the returned ids on. The order matters in the life cycle test, since a router can be
// deleted only after its interfaces are detached.
const std::string kRouters = e2e::kOpenStack + "network/v2.0/routers";
const std::string kProviderNetwork = vesksim::kProviderNetworkID;

}  // namespace

class Router : public e2e::SimTest {
 protected:
  std::string subnet(const std::string& cidr) {
    // A subnet comes as part of a new VPC, so its id is read from the "subnet" member of the
    // answer. The completion test relies on the name given here: app leads to a subnet called
    // app-subnet.
    auto r = vesk({"network", "vpc", "create", "--name", "app", "--cidr", cidr, "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Member(Json(r.out), "subnet").getString("id");
  }
  std::string router() {
    auto r = vesk({"router", "create", "--name", "app-rtr", "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Json(r.out).getString("id");
  }
};

TEST_F(Router, DryRunShowsEachRequest) {
  // Each row gives the arguments, then the expected method, path and body. The gateway member
  // appears only when its flag is given, and Value() stands for a request without a body.
  expectDryRuns({
      {{"router", "create", "--name", "r"}, "POST", kRouters,
       Object{{"router", Object{{"admin_state_up", true}, {"name", "r"}}}}},
      {{"router", "create", "--name", "r", "--external-gateway", "net-1"}, "POST", kRouters,
       Object{{"router", Object{{"admin_state_up", true},
                                {"external_gateway_info", Object{{"network_id", "net-1"}}},
                                {"name", "r"}}}}},
      {{"router", "attach", "rtr-1", "--subnet", "sub-1"}, "PUT", kRouters + "/rtr-1/add_router_interface",
       Object{{"subnet_id", "sub-1"}}},
      {{"router", "detach", "rtr-1", "--subnet", "sub-1"}, "PUT", kRouters + "/rtr-1/remove_router_interface",
       Object{{"subnet_id", "sub-1"}}},
      {{"router", "delete", "rtr-1", "--yes"}, "DELETE", kRouters + "/rtr-1", Value()},
  });
}

// The gateway is passed through: the platform refuses it for everyone but its own
// administrators, and that refusal is what the user reads.
TEST_F(Router, ExternalGatewayIsThePlatformsToGive) {
  auto r = vesk({"router", "create", "--name", "r", "--external-gateway", kProviderNetwork, "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // The request did reach the platform: vesk does not filter the flag itself.
  EXPECT_EQ(only("POST", kRouters).getString("method"), "POST");
  const Value error = ErrorOf(r);
  EXPECT_EQ(Member(error, "code"), Value("forbidden"));
  EXPECT_EQ(Member(error, "status"), Value(403));
  // rfind with position 0 tests for a prefix, so the rest of the message may vary.
  EXPECT_EQ(Member(error, "message").asString().rfind("external gateways are reserved to the platform", 0), 0u) << r.err;

  // The same flag and network succeed once the environment supplies the platform's key, which
  // shows that the credential alone decides.
  r = vesk({"router", "create", "--name", "edge-rtr", "--external-gateway", kProviderNetwork, "-o", "json"}, 2,
           {{"VESK_API_KEY", sim().seeded().platformKey.apiKey()}});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Member(Json(r.out), "external_gateway_info").getString("network_id"), kProviderNetwork);
}

TEST_F(Router, AttachDetachAndDelete) {
  const std::string web = subnet("10.40.0.0/24");
  const std::string rtr = router();

  auto r = vesk({"router", "attach", rtr, "--subnet", web, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("subnet_id"), web);
  EXPECT_EQ(Json(r.out).getString("id"), rtr);

  // Interfaces hold the router: the refusal arrives as the platform words it.
  r = vesk({"router", "delete", rtr, "--yes", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r), Value(Object{{"code", "conflict"}, {"message", "Router " + rtr + " still has ports"}, {"status", 409}}));

  // Detach asks nothing, even without a terminal.
  r = vesk({"router", "detach", rtr, "--subnet", web, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("subnet_id"), web);

  // Runs after the detach and before the real delete, which still needs the router to exist.
  expectApprovals({{{"router", "delete", rtr}, "Delete router " + rtr}});
  r = vesk({"router", "delete", rtr, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(sim().control("GET", "/resources/routers/" + rtr).status, 404);
}

TEST_F(Router, ListAndRequiredFlags) {
  router();
  auto r = vesk({"router", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // ADMIN and UP are two entries here but one column: the row below has the single value true
  // under them.
  EXPECT_EQ(Headers(r.out), (std::vector<std::string>{"ID", "NAME", "STATUS", "ADMIN", "UP"}));
  EXPECT_NE(r.out.find("app-rtr  ACTIVE  true"), std::string::npos) << r.out;

  // These messages are plain text lines, not JSON envelopes.
  expectUsageErrors({
      {{"router", "create"}, "error: required flag(s) \"name\" not set\n"},
      {{"router", "attach", "rtr-1"}, "error: required flag(s) \"subnet\" not set\n"},
      {{"router", "detach", "rtr-1"}, "error: required flag(s) \"subnet\" not set\n"},
      {{"router", "delete"}, "error: accepts 1 arg(s), received 0\n"},
  });
}

TEST_F(Router, GetShowsOneRouter) {
  const std::string rtr = router();
  auto r = vesk({"router", "get", rtr, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("id"), rtr);
  EXPECT_EQ(Json(r.out).getString("name"), "app-rtr");
  expectRefusals({{{"router", "get", "no-such"}, "not_found", "Router no-such could not be found."}});
}

TEST_F(Router, CompletesIDs) {
  const std::string web = subnet("10.40.0.0/24");
  const std::string rtr = router();
  // A completion line is the id, a tab and the name. The router made above must be the first
  // candidate offered.
  EXPECT_EQ(vesk({"__complete", "router", "delete", ""}).out.rfind(rtr + "\tapp-rtr\n", 0), 0u);
  EXPECT_EQ(vesk({"__complete", "router", "get", ""}).out.rfind(rtr + "\tapp-rtr\n", 0), 0u);
  auto r = vesk({"__complete", "router", "attach", rtr, "--subnet", ""});
  // Searched for anywhere in the output, so the subnet's place among the candidates does not
  // matter.
  EXPECT_NE(r.out.find(web + "\tapp-subnet\n"), std::string::npos) << r.out;
}
