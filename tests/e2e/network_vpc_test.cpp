// Tenant networks, with and without a subnet, through the real binary.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::ErrorOf;
using e2e::Headers;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

const std::string kNetworks = e2e::kOpenStack + "network/v2.0/networks";
const std::string kSubnets = e2e::kOpenStack + "network/v2.0/subnets";

}  // namespace

class NetworkVpc : public e2e::SimTest {};

// Only the network request is shown, even when a subnet would follow it.
TEST_F(NetworkVpc, DryRunShowsTheNetworkRequestOnly) {
  const Value body = Object{{"network", Object{{"name", "web"}}}};
  expectDryRuns({
      {{"network", "vpc", "create", "--name", "web"}, "POST", kNetworks, body},
      {{"network", "vpc", "create", "--name", "web", "--cidr", "10.10.0.0/24", "--subnet-name", "s"}, "POST", kNetworks,
       body},
  });
}

TEST_F(NetworkVpc, CreateWithAndWithoutSubnet) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* subnetName;  // nullptr: no subnet
  } cases[] = {
      {"network only", {"network", "vpc", "create", "--name", "plain"}, nullptr},
      {"default subnet name", {"network", "vpc", "create", "--name", "web", "--cidr", "10.10.0.0/24"}, "web-subnet"},
      {"subnet named", {"network", "vpc", "create", "--name", "db", "--cidr", "10.20.0.0/24", "--subnet-name", "data"},
       "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("DELETE", "/requests");
    auto r = vesk(e2e::Args({c.args, {"-o", "json"}}));
    ASSERT_EQ(r.exit, 0) << r.err;
    const Value out = Json(r.out);
    const Value network = Member(out, "network");
    const std::string id = network.getString("id");
    EXPECT_EQ(network.getString("name"), c.args[4]);
    EXPECT_FALSE(stored("networks", id).isNull());
    if (!c.subnetName) {
      EXPECT_EQ(out.asObject().size(), 1u);
      EXPECT_TRUE(requests("POST", kSubnets).empty());
      continue;
    }
    // The subnet names the network just made, and its IP version is the number 4.
    EXPECT_EQ(sent("POST", kSubnets), Value(Object{{"subnet", Object{{"name", c.subnetName},
                                                                     {"network_id", id},
                                                                     {"cidr", c.args[6]},
                                                                     {"ip_version", 4}}}}));
    EXPECT_EQ(Member(out, "subnet").getString("name"), c.subnetName);
    EXPECT_EQ(Member(out, "subnet").getString("network_id"), id);
  }
}

// The subnet is a second, independent request: when it is refused the network stays
// and the platform's refusal is the whole report.
TEST_F(NetworkVpc, RefusedSubnetLeavesTheNetwork) {
  auto r = vesk({"network", "vpc", "create", "--name", "web", "--cidr", "10.10.0.5/24", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ErrorOf(r), Value(Object{{"code", "bad_request"},
                                     {"message", "Invalid input for cidr. Reason: '10.10.0.5/24' isn't a recognized IP "
                                                 "subnet cidr, '10.10.0.0/24' is recommended."},
                                     {"status", 400}}));
  const Value listed = Json(vesk({"network", "vpc", "list", "-o", "json", "--query", "[?name=='web'].name"}).out);
  EXPECT_EQ(listed, Value(Array{"web"}));
}

TEST_F(NetworkVpc, ListShowsTenantAndExternalNetworks) {
  ASSERT_EQ(vesk({"network", "vpc", "create", "--name", "web"}).exit, 0);
  auto r = vesk({"network", "vpc", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Headers(r.out), (std::vector<std::string>{"ID", "NAME", "STATUS", "SHARED", "EXTERNAL"}));
  EXPECT_NE(r.out.find("provider-network  ACTIVE  false   true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("web               ACTIVE  false   false"), std::string::npos) << r.out;
  EXPECT_EQ(requests("GET", kNetworks).at(0).getString("query"), "limit=500");
}

TEST_F(NetworkVpc, NameIsRequired) {
  auto r = vesk({"network", "vpc", "create", "--cidr", "10.0.0.0/24"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "error: required flag(s) \"name\" not set\n");
  EXPECT_TRUE(requests().empty());
}
