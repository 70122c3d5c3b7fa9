// Floating IPs through the real binary: allocation from the external network the
// command picks, binding to an instance's port or a given port, unbinding, release.
#include <string>
#include <vector>

#include "sim/network_kit.hpp"
#include "sim_fixture.hpp"

using e2e::Args;
using e2e::ErrorOf;
using e2e::Headers;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// The prefix is relative to the API address and ends in a slash, so resource paths are appended as
// they are; checks on a full URL put sim().apiURL() in front.
const std::string kNet = e2e::kOpenStack + "network/v2.0/";
// The simulator's external networks.
const std::string kProviderNetwork = vesksim::kProviderNetworkID;
const std::string kPublicNetwork = vesksim::kPublicNetworkID;

}  // namespace

// network() and allocate() run real commands, so their requests land in the same log as those of
// the command under test. Tests whose checks this would disturb clear /requests after the setup.
// server() seeds its record without running a command.
class NetworkFip : public e2e::SimTest {
 protected:
  // A tenant network with a subnet, made through the CLI; returns the network id.
  std::string network() {
    auto r = vesk({"network", "vpc", "create", "--name", "app", "--cidr", "10.30.0.0/24", "-o", "json"});
    // A fatal ASSERT needs a function returning void, so the helpers that return an id check with
    // EXPECT and go on even after a failure.
    EXPECT_EQ(r.exit, 0) << r.err;
    return Member(Json(r.out), "network").getString("id");
  }
  // A server on the network with one address, in the given state.
  std::string server(const std::string& network, const std::string& status = "ACTIVE") {
    // The address list is keyed by the network id. That single address is what a bound floating IP
    // later reports as its fixed_ip_address.
    return seed("servers", Object{{"name", "web"},
                                  {"status", status},
                                  {"addresses", Object{{network, Array{Object{{"addr", "10.30.0.9"}, {"version", 4}}}}}}});
  }
  // No --network is given, so this also sends the GET that looks for external networks. The reply
  // has the id at its top level, unlike the one network() has to unwrap.
  std::string allocate() {
    auto r = vesk({"network", "fip", "allocate", "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Json(r.out).getString("id");
  }
};

// Associating with --server is left out because it must find the port first; it has its own
// dry-run test below.
TEST_F(NetworkFip, DryRunShowsEachRequestThatNeedsNoLookup) {
  expectDryRuns({
      {{"network", "fip", "disassociate", "fip-1"},
       "PUT",
       kNet + "floatingips/fip-1",
       Object{{"floatingip", Object{{"port_id", nullptr}}}}},
      {{"network", "fip", "release", "fip-1", "--yes"}, "DELETE", kNet + "floatingips/fip-1", Value()},
  });
}

// Without --network the list of external networks decides: the one named
// public-network wins wherever it stands, else the first; none at all is refused.
TEST_F(NetworkFip, AllocatePicksTheExternalNetwork) {
  // The networks value goes unchanged under the "networks" key of the faked reply, so a row can
  // also send a wrong type, as the last one does with an object in place of the list.
  const struct {
    const char* name;
    Value networks;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"preferred name listed second",
       Array{Object{{"id", "a"}, {"name", "provider-network"}}, Object{{"id", "b"}, {"name", "public-network"}}}, "b"},
      {"no preferred name: the first",
       Array{Object{{"id", "a"}, {"name", "ext-1"}}, Object{{"id", "b"}, {"name", "ext-2"}}}, "a"},
      {"names compare exactly", Array{Object{{"id", "a"}, {"name", "x"}}, Object{{"id", "b"}, {"name", "Public-Network"}}},
       "a"},
      {"an id that is no text finds nothing", Array{Object{{"id", 5}, {"name", "public-network"}}}, nullptr},
      {"no external network", Array{}, nullptr},
      {"no list at all", Object{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one simulator, so the last case's faked list and recorded requests have to
    // go before this case sets its own.
    control("DELETE", "/faults");
    control("DELETE", "/requests");
    fault(Object{{"method", "GET"}, {"path", kNet + "networks"}, {"json", Object{{"networks", c.networks}}}});
    auto r = vesk({"network", "fip", "allocate", "--dry-run", "-o", "json"});
    // The filter is left to the service: the faked entries carry no router:external field and are
    // picked all the same.
    EXPECT_EQ(only("GET", kNet + "networks").getString("query"), "router:external=true");
    EXPECT_TRUE(requests("POST").empty());
    if (!c.want) {
      // Exit 1 and status 0 mark a refusal that is neither a usage error, which exits with 2, nor
      // a failed HTTP call, as the lookup itself was answered.
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(ErrorOf(r), Value(Object{{"code", "error"},
                                         {"message", "no external network found (router:external) — pass --network "
                                                     "explicitly"},
                                         {"status", 0}}));
      continue;
    }
    ASSERT_EQ(r.exit, 0) << r.err;
    // With "a" as provider-network and "b" as public-network, the body must name "b" although "a"
    // is listed first.
    EXPECT_EQ(Member(Json(r.out), "body"), Value(Object{{"floatingip", Object{{"floating_network_id", c.want}}}}));
  }
}

TEST_F(NetworkFip, AllocateFromTheSimulatedPlatform) {
  auto r = vesk({"network", "fip", "allocate", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value fip = Json(r.out);
  EXPECT_EQ(fip.getString("floating_network_id"), kPublicNetwork);
  // rfind with start position 0 can match at the beginning of the string alone, which makes this a
  // starts-with test.
  EXPECT_EQ(fip.getString("floating_ip_address").rfind("100.64.", 0), 0u) << r.out;

  // An explicit network is used as given: the lookup is skipped, the platform judges it.
  control("DELETE", "/requests");
  r = vesk({"network", "fip", "allocate", "--network", kProviderNetwork, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("floating_network_id"), kProviderNetwork);
  // The allocation above did look up the networks, which is why the log was emptied before this
  // command.
  EXPECT_TRUE(requests("GET").empty());
  // The tenant network is made after the GET check, so its own requests cannot upset it. It is not
  // external, and the refusal expected below is the platform's.
  const std::string tenant = network();
  r = vesk({"network", "fip", "allocate", "--network", tenant, "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Member(ErrorOf(r), "message"),
            "Bad floatingip request: Network " + tenant + " is not a valid external network.");
}

TEST_F(NetworkFip, AssociateByServerUsesItsFirstPort) {
  const std::string srv = server(network());
  const std::string fip = allocate();
  // Drops the requests of the setup, so that the port lookup and the PUT found below belong to
  // this command.
  control("DELETE", "/requests");
  auto r = vesk({"network", "fip", "associate", fip, "--server", srv, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(only("GET", kNet + "ports").getString("query"), "device_id=" + srv);
  // The port id is not known beforehand. It is read from the reply, compared with the id sent in
  // the PUT, and used again for --port further down.
  const std::string port = Json(r.out).getString("port_id");
  EXPECT_FALSE(port.empty()) << r.out;
  EXPECT_EQ(sent("PUT", kNet + "floatingips/" + fip), Value(Object{{"floatingip", Object{{"port_id", port}}}}));
  EXPECT_EQ(Json(r.out).getString("fixed_ip_address"), "10.30.0.9");

  // Unbinding sends a JSON null and keeps the address allocated.
  control("DELETE", "/requests");
  r = vesk({"network", "fip", "disassociate", fip, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The null has to be present in the body; an object without port_id would not say that the port
  // is to be removed.
  EXPECT_EQ(sent("PUT", kNet + "floatingips/" + fip), Value(Object{{"floatingip", Object{{"port_id", nullptr}}}}));
  EXPECT_TRUE(Member(Json(r.out), "port_id").isNull());
  EXPECT_FALSE(stored("floatingips", fip).isNull());

  // An explicit port skips the lookup.
  control("DELETE", "/requests");
  r = vesk({"network", "fip", "associate", fip, "--port", port, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(requests("GET").empty());
  EXPECT_EQ(Json(r.out).getString("port_id"), port);

  // The server's deletion takes its port, and the address is left unbound.
  ASSERT_EQ(vesk({"compute", "instance", "delete", srv, "--yes", "--wait"}).exit, 0);
  r = vesk({"network", "fip", "list", "-o", "json", "--query", "[0].{port: port_id, status: status}"});
  // DOWN is also the status of an address that was just allocated, so losing the port brings it
  // back to that state.
  EXPECT_EQ(Json(r.out), Value(Object{{"port", nullptr}, {"status", "DOWN"}}));
}

// The port lookup runs before the dry run, which then shows the PUT it found.
TEST_F(NetworkFip, AssociateDryRunShowsTheFoundPort) {
  // The server has to exist because the port lookup is really sent, while fip-1 is made up and
  // just ends up in the URL.
  const std::string srv = server(network());
  auto r = vesk({"network", "fip", "associate", "fip-1", "--server", srv, "--dry-run", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value doc = Json(r.out);
  EXPECT_EQ(doc.getString("method"), "PUT");
  EXPECT_EQ(doc.getString("url"), sim().apiURL() + kNet + "floatingips/fip-1");
  EXPECT_FALSE(Member(Member(doc, "body"), "floatingip").getString("port_id").empty()) << r.out;
  EXPECT_TRUE(requests("PUT").empty());
}

TEST_F(NetworkFip, AssociateRefusals) {
  // This server differs from the one in the binding tests in its state alone, and BUILD is enough
  // to leave it without a port.
  const std::string building = server(network(), "BUILD");
  const struct {
    const char* name;
    std::vector<std::string> args;
    // 2 stands for a usage error found before any request, 1 for a refusal that needed the port
    // lookup.
    int exit;
    Value error;
  } cases[] = {
      {"both flags", {"fip-1", "--server", "s", "--port", "p"}, 2,
       Object{{"code", "usage"}, {"message", "give exactly one of --server or --port"}, {"status", 0}}},
      {"neither flag", {"fip-1"}, 2,
       Object{{"code", "usage"}, {"message", "give exactly one of --server or --port"}, {"status", 0}}},
      {"neither under --dry-run", {"fip-1", "--dry-run"}, 2,
       Object{{"code", "usage"}, {"message", "give exactly one of --server or --port"}, {"status", 0}}},
      {"an instance still building has no port", {"fip-1", "--server", building}, 1,
       Object{{"code", "error"},
              {"message", "instance " + building +
                              " has no Neutron port — it has no network interface yet (still building?), or it is not "
                              "in this project; pass --port explicitly if you know the port id"},
              {"status", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("DELETE", "/requests");
    auto r = vesk(Args({{"network", "fip", "associate"}, c.args, {"-o", "json"}}));
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(ErrorOf(r), c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(requests("PUT").empty());
    // The row with the building instance has to send its GET for the ports, so complete silence is
    // asked of the usage errors alone.
    if (c.exit == 2) {
      EXPECT_TRUE(requests().empty());
    }
  }
}

// A server id is a query value: it is escaped on the wire and named as typed.
TEST_F(NetworkFip, ServerIDIsEscapedInTheLookup) {
  // The blank becomes +, & becomes %26 and = becomes %3D. Sent raw, the & would end device_id at
  // "a b" and start a second parameter c with the value d.
  auto r = vesk({"network", "fip", "associate", "fip-1", "--server", "a b&c=d", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(only("GET", kNet + "ports").getString("query"), "device_id=a+b%26c%3Dd");
  EXPECT_EQ(Member(ErrorOf(r), "message").asString().rfind("instance a b&c=d has no Neutron port", 0), 0u) << r.err;
}

TEST_F(NetworkFip, ReleaseConfirmsThenDeletes) {
  const std::string fip = allocate();
  // The same address is released with --yes next, so the approval check must leave it allocated.
  expectApprovals({{{"network", "fip", "release", fip}, "Release floating IP " + fip}});

  auto r = vesk({"network", "fip", "release", fip, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // A delete has no record to print, so the output is an empty object, which still parses as JSON.
  EXPECT_EQ(Json(r.out), Value(Object{}));
  only("DELETE", kNet + "floatingips/" + fip);
  EXPECT_EQ(sim().control("GET", "/resources/floatingips/" + fip).status, 404);
}

TEST_F(NetworkFip, ListColumns) {
  allocate();
  auto r = vesk({"network", "fip", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The headers are split at blanks, so the four columns give six words: FLOATING IP and FIXED IP
  // count twice.
  EXPECT_EQ(Headers(r.out), (std::vector<std::string>{"ID", "FLOATING", "IP", "FIXED", "IP", "STATUS"}));
  EXPECT_NE(r.out.find("100.64.0.2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DOWN"), std::string::npos) << r.out;
}

TEST_F(NetworkFip, GetShowsOneFloatingIP) {
  const std::string fip = allocate();
  auto r = vesk({"network", "fip", "get", fip, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("id"), fip);
  EXPECT_EQ(Json(r.out).getString("floating_ip_address"), "100.64.0.2");
  EXPECT_TRUE(Member(Json(r.out), "port_id").isNull());
  expectRefusals({{{"network", "fip", "get", "no-such"}, "not_found", "Floating IP no-such could not be found."}});
}

TEST_F(NetworkFip, CompletesIDs) {
  const std::string fip = allocate();
  // A completion line is the value, a tab and a description. The comparison covers the start of
  // the output, so whatever follows the candidates is left open.
  EXPECT_EQ(vesk({"__complete", "network", "fip", "release", ""}).out.rfind(fip + "\t100.64.0.2\n", 0), 0u);
  EXPECT_EQ(vesk({"__complete", "network", "fip", "get", ""}).out.rfind(fip + "\t100.64.0.2\n", 0), 0u);
  auto r = vesk({"__complete", "network", "fip", "allocate", "--network", ""});
  EXPECT_EQ(r.out.rfind(kProviderNetwork + "\tprovider-network\n" + kPublicNetwork + "\tpublic-network\n", 0), 0u)
      << r.out;
  const std::string srv = server(network());
  r = vesk({"__complete", "network", "fip", "associate", fip, "--server", ""});
  // The description is the name server() gives its instance.
  EXPECT_EQ(r.out.rfind(srv + "\tweb\n", 0), 0u) << r.out;
}
