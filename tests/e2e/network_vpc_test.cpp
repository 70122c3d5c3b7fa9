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

class NetworkVpc : public e2e::SimTest {
 protected:
  // A network made by vesk with one subnet; returns {network id, subnet id}.
  std::pair<std::string, std::string> network(const std::string& name, const std::string& cidr) {
    auto r = vesk({"network", "vpc", "create", "--name", name, "--cidr", cidr, "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    const Value out = Json(r.out);
    return {Member(out, "network").getString("id"), Member(out, "subnet").getString("id")};
  }
  // A network seeded with two subnets, listed in this order on the network.
  void twoSubnets(const std::string& net, const std::string& first, const std::string& second) {
    seed("networks", Object{{"id", net}, {"name", net}, {"subnets", Array{first, second}}});
    seed("subnets", Object{{"id", first}, {"network_id", net}, {"cidr", "10.50.0.0/24"}});
    seed("subnets", Object{{"id", second}, {"network_id", net}, {"cidr", "10.50.1.0/24"}});
  }
  bool gone(const std::string& collection, const std::string& id) {
    return sim().control("GET", "/resources/" + collection + "/" + id).status == 404;
  }
};

// Only the network request is shown, even when a subnet would follow it (create) or
// come before it (delete).
TEST_F(NetworkVpc, DryRunShowsTheNetworkRequestOnly) {
  const Value body = Object{{"network", Object{{"name", "web"}}}};
  expectDryRuns({
      {{"network", "vpc", "create", "--name", "web"}, "POST", kNetworks, body},
      {{"network", "vpc", "create", "--name", "web", "--cidr", "10.10.0.0/24", "--subnet-name", "s"}, "POST", kNetworks,
       body},
      {{"network", "vpc", "delete", "net-1", "--yes"}, "DELETE", kNetworks + "/net-1", Value()},
      {{"network", "vpc", "delete", "../subnets/x", "--yes"}, "DELETE", kNetworks + "/..%2Fsubnets%2Fx", Value()},
  });
  expectApprovals({{{"network", "vpc", "delete", "net-1"}, "Delete network net-1 with its subnets"}});
}

TEST_F(NetworkVpc, GetShowsOneNetworkWithItsSubnets) {
  const auto [net, sub] = network("web", "10.10.0.0/24");
  auto r = vesk({"network", "vpc", "get", net, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value got = Json(r.out);
  EXPECT_EQ(got.getString("id"), net);
  EXPECT_EQ(got.getString("name"), "web");
  EXPECT_EQ(Member(got, "subnets"), Value(Array{sub}));
  expectRefusals({{{"network", "vpc", "get", "no-such-net"}, "not_found", "Network no-such-net could not be found."}});

  r = vesk({"__complete", "network", "vpc", "get", ""});
  EXPECT_NE(r.out.find(net + "\tweb\n"), std::string::npos) << r.out;
  // Only the project's own networks are offered for deletion, not the operator's external ones.
  r = vesk({"__complete", "network", "vpc", "delete", ""});
  EXPECT_NE(r.out.find(net + "\tweb\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("provider-network"), std::string::npos) << r.out;
}

TEST_F(NetworkVpc, DeleteRemovesTheSubnetsThenTheNetwork) {
  twoSubnets("net-a", "sub-1", "sub-2");
  auto r = vesk({"network", "vpc", "delete", "net-a", "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> deletes;
  for (const Value& req : requests("DELETE")) deletes.push_back(req.getString("path"));
  EXPECT_EQ(deletes, (std::vector<std::string>{"/v1/openstack/network/v2.0/subnets/sub-1",
                                                "/v1/openstack/network/v2.0/subnets/sub-2",
                                                "/v1/openstack/network/v2.0/networks/net-a"}));
  EXPECT_TRUE(gone("networks", "net-a"));
  EXPECT_TRUE(gone("subnets", "sub-1"));
  EXPECT_TRUE(gone("subnets", "sub-2"));

  // A subnet another run removed between the read and its delete is passed over.
  twoSubnets("net-r", "sub-r1", "sub-r2");
  fault(Object{{"method", "DELETE"},
               {"path", kSubnets + "/sub-r1"},
               {"status", 404},
               {"json", Object{{"NeutronError", Object{{"type", "SubnetNotFound"}, {"message", "Subnet sub-r1 could not be found."}}}}}});
  r = vesk({"network", "vpc", "delete", "net-r", "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(requests("DELETE", kSubnets + "/sub-r2").size(), 1u);
  EXPECT_TRUE(gone("networks", "net-r"));

  // Gone already: refused by the read, before anything is deleted.
  control("DELETE", "/requests");
  expectRefusals({{{"network", "vpc", "delete", "net-a", "--yes"}, "not_found", "Network net-a could not be found."}});
  EXPECT_TRUE(requests("DELETE").empty());
}

// A network in use is refused by the networking service in its own words, and nothing
// of it is removed: an instance on it (built or still building) or a router interface
// holds an address in its subnet.
TEST_F(NetworkVpc, DeleteOfANetworkInUseIsRefusedWhole) {
  const auto [viaRouter, routerSubnet] = network("routed", "10.60.0.0/24");
  auto r = vesk({"router", "create", "--name", "r", "-o", "json", "--query", "id"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(vesk({"router", "attach", Json(r.out).asString(), "--subnet", routerSubnet}).exit, 0);

  const auto [viaServer, serverSubnet] = network("app", "10.61.0.0/24");
  ASSERT_EQ(vesk({"compute", "instance", "create", "--name", "vm", "--network", viaServer, "--wait"}).exit, 0);

  settle(60000);
  const auto [viaBuild, buildSubnet] = network("new", "10.62.0.0/24");
  ASSERT_EQ(vesk({"compute", "instance", "create", "--name", "vm2", "--network", viaBuild}).exit, 0);

  const std::string inUse = ": One or more ports have an IP allocation from this subnet.";
  expectRefusals({
      {{"network", "vpc", "delete", viaRouter, "--yes"}, "conflict",
       "Unable to complete operation on subnet " + routerSubnet + inUse},
      {{"network", "vpc", "delete", viaServer, "--yes"}, "conflict",
       "Unable to complete operation on subnet " + serverSubnet + inUse},
      {{"network", "vpc", "delete", viaBuild, "--yes"}, "conflict",
       "Unable to complete operation on subnet " + buildSubnet + inUse},
  });
  for (const auto& [net, sub] : {std::pair{viaRouter, routerSubnet}, {viaServer, serverSubnet}, {viaBuild, buildSubnet}}) {
    EXPECT_FALSE(gone("networks", net));
    EXPECT_FALSE(gone("subnets", sub));
  }
}

// A refusal after some subnets are gone says what was removed and what remains, with
// the platform's code, status and words first.
TEST_F(NetworkVpc, DeleteRefusedHalfwayNamesWhatWasRemovedAndWhatRemains) {
  twoSubnets("net-b", "sub-free", "sub-used");
  auto r = vesk({"router", "create", "--name", "r", "-o", "json", "--query", "id"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(vesk({"router", "attach", Json(r.out).asString(), "--subnet", "sub-used"}).exit, 0);

  twoSubnets("net-c", "sub-c1", "sub-c2");
  // A port made on the network with no address in either subnet holds the network itself.
  seed("ports", Object{{"network_id", "net-c"}, {"fixed_ips", Array{}}, {"device_owner", ""}});

  expectRefusals({
      {{"network", "vpc", "delete", "net-b", "--yes"}, "conflict",
       "Unable to complete operation on subnet sub-used: One or more ports have an IP allocation from this subnet. — "
       "removed subnet(s) sub-free; network net-b and subnet(s) sub-used remain"},
      {{"network", "vpc", "delete", "net-c", "--yes"}, "conflict",
       "Unable to complete operation on network net-c. There are one or more ports still in use on the network. — "
       "removed subnet(s) sub-c1, sub-c2; network net-c remains"},
  });
  EXPECT_TRUE(gone("subnets", "sub-free"));
  EXPECT_FALSE(gone("subnets", "sub-used"));
  EXPECT_FALSE(gone("networks", "net-b"));
  EXPECT_TRUE(gone("subnets", "sub-c1"));
  EXPECT_TRUE(gone("subnets", "sub-c2"));
  EXPECT_FALSE(gone("networks", "net-c"));
  // Run again, nothing more can go: the platform's refusal alone, as it stands.
  r = vesk({"network", "vpc", "delete", "net-b", "--yes", "-o", "json"});
  EXPECT_EQ(ErrorOf(r), Value(Object{{"code", "conflict"},
                                     {"message", "Unable to complete operation on subnet sub-used: One or more ports "
                                                 "have an IP allocation from this subnet."},
                                     {"status", 409}}));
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
  expectUsageErrors({{{"network", "vpc", "create", "--cidr", "10.0.0.0/24"}, "error: required flag(s) \"name\" not set\n"}});
}
