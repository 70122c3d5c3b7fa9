// Internet-facing load balancers: publishing through the edge, and its failures.
#include <string>

#include "network_lb_fixture.hpp"

using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;
using namespace lbtest;

// ---- publishing ----

TEST_F(LB, InternetFacingPublishesThroughTheEdge) {
  // create() already passes `--port 80` ahead of these flags, so the command line carries two
  // ports. The 443 expected in the exposure below holds only if the later one wins.
  auto r = create({"--member-port", "8443", "--member", "10.0.0.21", "--port", "443", "--internet-facing"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value out = Json(r.out);
  const Value lb = Member(out, "loadbalancer");
  const Value fip = Member(out, "floatingip");
  const Value exposure = Member(out, "exposure");
  EXPECT_EQ(only("GET", kNeutron + "networks").getString("query"), "router:external=true");
  // The request that creates the floating IP also binds it to the VIP port, through port_id.
  const Value fipBody = sent("POST", kNeutron + "floatingips");
  EXPECT_EQ(Member(Member(fipBody, "floatingip"), "port_id").asString(), lb.getString("vip_port_id"));
  // The expected network id is read back from the simulator's record of the floating IP, so the
  // test need not know which id its external network has.
  EXPECT_EQ(Member(Member(fipBody, "floatingip"), "floating_network_id").asString(),
            stored("floatingips", fip.getString("id")).getString("floating_network_id"));
  // The whole body is compared, so an extra field fails as surely as a wrong one. The edge targets
  // the floating address, not the VIP, and the listener's port 443, not the member port 8443.
  EXPECT_EQ(sent("POST", "/v1/edge/exposures"),
            Value(Object{{"name", "web"}, {"target_ip", fip.getString("floating_ip_address")}, {"target_port", 443}}));
  const auto notes = lines(r.err);
  ASSERT_EQ(notes.size(), 2u) << r.err;
  // The hostname and addresses come from the JSON result of the same run, which ties the note to
  // what was printed on standard output.
  EXPECT_EQ(notes[1], "vesk: web is INTERNET-FACING at https://" + exposure.getString("hostname") +
                          " — status 'pending': a new hostname is 'pending' until the edge syncs its config and 'active' "
                          "after (`vesk network lb get " +
                          lb.getString("id") +
                          "` shows which). The edge terminates TLS with the lab's internal-CA wildcard certificate "
                          "today (clients trust the lab CA, as they already do for the portal; public certificates "
                          "arrive as a config swap once the DNS zone is delegated) and forwards HTTPS to floating IP " +
                          fip.getString("floating_ip_address") + ":443, bound to the VIP " + lb.getString("vip_address") +
                          ". Inside this project the VIP still answers directly, on TCP.");
}

// The two counts tell how far the create got. The external network is looked up before anything is
// made, so that case expects 0 and 0. In the others the load balancer stands, and a refused
// floating IP still counts as 1 because requests are counted, not resources.
TEST_F(LB, PublishingFailuresKeepWhatWasMade) {
  const struct {
    const char* name;
    Value fault;
    std::string start;
    std::size_t loadBalancers, floatingIPs;  // creations sent
  } cases[] = {
      {"no external network",
       Object{{"method", "GET"}, {"path", kNeutron + "networks"}, {"status", 200},
              {"json", Object{{"networks", Array{}}}}},
       "--internet-facing needs an external (router:external) network to allocate the floating IP from, and this "
       "project sees none — nothing was created; create the load balancer without --internet-facing or ask the "
       "operator about the external network",
       0, 0},
      {"the floating IP is refused",
       Object{{"method", "POST"}, {"path", kNeutron + "floatingips"}, {"status", 409},
              {"json", Object{{"detail", "no addresses left"}}}},
       "allocating the floating IP failed: no addresses left (HTTP 409) — load balancer ", 1, 1},
      {"the floating IP has no address",
       Object{{"method", "POST"}, {"path", kNeutron + "floatingips"}, {"status", 201},
              {"json", Object{{"floatingip", Object{{"id", "f-1"}}}}}},
       "allocating the floating IP failed: Neutron returned no floating_ip_address — load balancer ", 1, 1},
      {"the exposure is refused",
       Object{{"method", "POST"}, {"path", "/v1/edge/exposures"}, {"status", 429},
              {"json", Object{{"detail", "10 of the 10 exposures your tier allows"}}}},
       "publishing the hostname on the edge failed: 10 of the 10 exposures your tier allows (HTTP 429) — load "
       "balancer ",
       1, 1},
      {"the exposure has no hostname",
       Object{{"method", "POST"}, {"path", "/v1/edge/exposures"}, {"status", 201}, {"json", Object{{"id", "exp-1"}}}},
       "publishing the hostname on the edge failed: the API returned no hostname — load balancer ", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already run SetUp once before the body. Running it again gives each case its
    // own network and subnet, and the exact counts below rely on requests of earlier cases being
    // left out.
    SetUp();
    fault(c.fault);
    auto r = create({"--internet-facing"});
    EXPECT_EQ(r.exit, 1);
    const std::string message = errorOf(r).getString("message");
    // rfind with position 0 can match only at the start, so this is a prefix test. The later cases
    // stop at "load balancer " because an id that differs from run to run follows.
    EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
    EXPECT_EQ(requests("POST", kLBs).size(), c.loadBalancers);
    EXPECT_EQ(requests("POST", kNeutron + "floatingips").size(), c.floatingIPs);
    EXPECT_TRUE(requests("DELETE").empty()) << "nothing is removed";
  }
}
