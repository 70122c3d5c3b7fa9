// Load balancers through the real binary: list, get and delete with their facets, and
// the steps a terminal shows.
#include <map>
#include <string>
#include <vector>

#include "network_lb_fixture.hpp"

using e2e::EndsWith;
using e2e::Json;
using e2e::Member;
using veskjson::Object;
using veskjson::Value;
using namespace lbtest;

// ---- list, get, delete ----

// On a terminal the build and the teardown show their current step on one line of
// standard error, rewritten in place and cleared before the notes and the result; on a
// pipe not a byte of it appears.
TEST_F(LB, StepsShowOnATerminalOnly) {
  settle(60);
  // The fixture's create() has no way to ask for a terminal, so the command is spelled out in a
  // Run. The same object serves all three commands, with only the arguments and, for the last, the
  // terminal flag changed.
  e2e::Run run;
  run.args = {"network", "lb", "create", "--name", "web", "--subnet", subnet_, "--port", "80",
              "--member-port", "8080", "--member", "10.0.0.11", "-o", "json"};
  run.stdinDevNull = true;
  run.stderrTerminal = true;
  // The longest step expected below stays under 80 characters with its prefix, so 200 columns
  // leave ample room for it on one line.
  run.terminalColumns = 200;
  auto tty = vesk(run);
  ASSERT_EQ(tty.exit, 0) << tty.err;
  const Value lb = Member(Json(tty.out), "loadbalancer");
  EXPECT_EQ(lb.getString("provisioning_status"), "ACTIVE");
  // Some entries stop after the dash because the state and the seconds that follow depend on when
  // the poll lands. The loop checks that each step appears, not the order in which they do.
  for (const std::string step : {"creating the load balancer",
                                 "waiting for the load balancer to provision — PENDING_CREATE (0s)",
                                 "creating the listener", "waiting after the listener — PENDING_UPDATE",
                                 "creating the pool", "creating the health monitor",
                                 "waiting before member 1 (10.0.0.11) — ", "adding member 1 (10.0.0.11)",
                                 "waiting for the load balancer to settle — ",
                                 "opening TCP/80 in the listener security group"}) {
    // The carriage return goes back to the first column and the escape sequence erases to the end
    // of the line, so a step with this prefix replaces the one before it.
    EXPECT_TRUE(has(tty.err, "\r\033[Kvesk: " + step)) << step << "\n" << tty.err;
  }
  // What stays on the screen is the notes alone, and the last line is clean.
  const auto shown = e2e::Screen(tty.err);
  // Two notes, then the empty line the cursor is left on. A step that was not cleared would show
  // up as text in that third entry.
  ASSERT_EQ(shown.size(), 3u) << tty.err;
  EXPECT_TRUE(shown[0].rfind("vesk: security group web-lb (", 0) == 0) << shown[0];
  EXPECT_TRUE(shown[1].rfind("vesk: " + lb.getString("vip_address") + " answers EAST-WEST only", 0) == 0) << shown[1];
  EXPECT_EQ(shown[2], "");

  run.args = {"network", "lb", "delete", lb.getString("id"), "--yes", "-o", "json"};
  auto del = vesk(run);
  ASSERT_EQ(del.exit, 0) << del.err;
  EXPECT_TRUE(has(del.err, "\r\033[Kvesk: deleting the load balancer with everything under it")) << del.err;
  EXPECT_TRUE(has(del.err, "\r\033[Kvesk: deleting the listener security group web-lb")) << del.err;
  const auto after = e2e::Screen(del.err);
  // An internal load balancer has no exposure or floating IP to report, so the group's note and
  // the clean last line are all that remain.
  ASSERT_EQ(after.size(), 2u) << del.err;
  EXPECT_TRUE(after[0].rfind("vesk: deleted security group web-lb (", 0) == 0) << after[0];
  EXPECT_EQ(after[1], "");

  run.stderrTerminal = false;
  run.args = {"network", "lb", "create", "--name", "web", "--subnet", subnet_, "--port", "80", "-o", "json"};
  auto piped = vesk(run);
  ASSERT_EQ(piped.exit, 0) << piped.err;
  // find_first_of looks for either character, so a single carriage return or escape is enough to
  // fail.
  EXPECT_EQ(piped.err.find_first_of("\r\033"), std::string::npos) << piped.err;
  // Three notes here against two in the terminal run; this command passes neither --member nor
  // --member-port.
  EXPECT_EQ(lines(piped.err).size(), 3u) << piped.err;
}

TEST_F(LB, ListShowsBothFacets) {
  // The two load balancers differ in both facets: shop is published and has a managed group, api
  // has neither.
  const std::string published = build({"--internet-facing"}, "shop");
  const std::string plain = build({"--manage-security-group=false"}, "api");
  auto r = vesk({"network", "lb", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::map<std::string, Value> byID;
  // The parsed document gets a name so that it outlives the loop. Before C++23, a temporary inside
  // the range expression would be destroyed before the first pass.
  const Value listed1 = Json(r.out);
  for (const Value& lb : listed1.asArray()) byID[lb.getString("id")] = lb;
  // Indexing the map with an id that was not listed yields an empty Value, so a missing row fails
  // the expectations below instead of stopping the test.
  const Value shop = byID[published];
  EXPECT_EQ(shop.getString("security_group"), "shop-lb");
  EXPECT_FALSE(shop.getString("security_group_id").empty());
  // The simulated edge has synced by the time anyone lists.
  EXPECT_EQ(shop.getString("public"), shop.getString("public_hostname") + " (active)");
  EXPECT_EQ(shop.getString("public_status"), "active");
  EXPECT_FALSE(shop.getString("floating_ip_address").empty());
  const Value api = byID[plain];
  EXPECT_EQ(api.getString("public"), "internal only");
  EXPECT_EQ(api.getString("security_group"), "— not managed by VESK: default (the VIP refuses traffic unless one of "
                                             "them allows the listener port)");
  // get returns a pointer, so this asserts that the field is absent, not merely empty.
  EXPECT_FALSE(api.get("security_group_id"));

  auto table = vesk({"network", "lb", "list", "-o", "table"});
  // The headers come back split at blanks: the eight columns give nine words, because SECURITY
  // GROUP is one column.
  EXPECT_EQ(e2e::Headers(table.out), (std::vector<std::string>{"ID", "NAME", "VIP", "PROVISIONING", "OPERATING",
                                                               "PROVIDER", "SECURITY", "GROUP", "PUBLIC"}));
}

TEST_F(LB, ListFacetsDegradeToUnknown) {
  build({"--internet-facing"}, "shop");
  build({}, "api");
  // Clearing the request log after the builds leaves only what the listings send for the checks
  // below.
  control("DELETE", "/requests");
  fault(Object{{"method", "GET"}, {"path", kNeutron + "floatingips"}, {"status", 503}});
  auto r = vesk({"network", "lb", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The whole list of lines is compared, so the failed lookup is noted once for the run and not
  // once for each load balancer.
  EXPECT_EQ(lines(r.err), (std::vector<std::string>{"vesk: the PUBLIC facet could not be resolved (listing floating IPs: "
                                                    "Service Unavailable (HTTP 503)) — the load balancers are listed anyway"}));
  const Value listed2 = Json(r.out);
  for (const Value& lb : listed2.asArray()) {
    // Even api, which was never published, is unknown: without the floating IPs no row can be told
    // to be internal. The group facet is resolved separately and keeps its names.
    EXPECT_EQ(lb.getString("public"), "unknown");
    EXPECT_EQ(lb.getString("security_group"), lb.getString("name") + "-lb");
  }
  // Exposures are matched through floating IPs, so with none read the edge is not asked at all.
  EXPECT_TRUE(requests("GET", "/v1/edge/").empty());

  // Group names unread: every row counts the groups on its own VIP port.
  fault(Object{{"method", "GET"}, {"path", kNeutron + "security-groups"}, {"status", 500}});
  r = vesk({"network", "lb", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.err, "vesk: the SECURITY GROUP facet could not be resolved (listing security groups: Internal "
                         "Server Error (HTTP 500)) — the load balancers are listed anyway"));
  const Value listed3 = Json(r.out);
  for (const Value& lb : listed3.asArray()) {
    // The count still comes from the port itself. Its two groups are the default one, which an
    // unmanaged VIP port also carries, and the managed one.
    EXPECT_EQ(lb.getString("security_group"),
              "unknown (2 group(s) on the VIP port; the security-group list could not be read)");
    EXPECT_FALSE(lb.get("security_group_id"));
  }

  // Exposures unread: the floating IP is named, the rest is unknown.
  fault(Object{{"method", "GET"}, {"path", "/v1/edge/exposures"}, {"status", 502}});
  r = vesk({"network", "lb", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value listed4 = Json(r.out);
  for (const Value& lb : listed4.asArray()) {
    // api has no floating IP, which settles its facet without the exposures, so the failed edge
    // lookup does not affect it.
    if (lb.getString("name") == "api") {
      EXPECT_EQ(lb.getString("public"), "internal only");
    } else {
      // The address can be named only if the floating IPs were read, so the 503 from the first
      // listing no longer applies here.
      EXPECT_EQ(lb.getString("public"), "unknown (floating IP " + lb.getString("floating_ip_address") +
                                            " on the VIP; the edge exposure list could not be read)");
    }
  }
}

TEST_F(LB, ListWithoutFloatingIPsReadsNoExposures) {
  // Built without --internet-facing, so the floating IP lookup succeeds and finds nothing. The
  // edge is skipped here for lack of anything to match, not because of a failed read as in the
  // test above.
  build();
  control("DELETE", "/requests");
  ASSERT_EQ(vesk({"network", "lb", "list", "-o", "json"}).exit, 0);
  EXPECT_TRUE(requests("GET", "/v1/edge/").empty());
}

TEST_F(LB, Get) {
  const std::string id = build({"--internet-facing"});
  auto r = vesk({"network", "lb", "get", id, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value lb = Json(r.out);
  EXPECT_EQ(lb.getString("security_group"), "web-lb");
  EXPECT_EQ(lb.getString("public_status"), "active");
  // Both facets read only what concerns this load balancer's VIP port.
  const std::string port = lb.getString("vip_port_id");
  // back() takes the latest such request, the one sent by this get. The port_id filter keeps other
  // load balancers' floating IPs out of the answer.
  EXPECT_EQ(requests("GET", kNeutron + "floatingips").back().getString("query"), "port_id=" + port);

  // Seeded straight into the store because the case needs an empty vip_port_id. With no port to
  // look up, the group facet must say unknown and the command must still succeed.
  const std::string bare = seed("loadbalancers", Object{{"name", "legacy"}, {"vip_port_id", ""}});
  r = vesk({"network", "lb", "get", bare, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("security_group"), "unknown (the VIP port was not among the ports read)");

  r = vesk({"network", "lb", "get", "no-such-lb", "-o", "json"});
  // A facet that cannot be resolved is tolerated, but a load balancer that cannot be found is an
  // error.
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(errorOf(r).getString("code"), "not_found");
}

TEST_F(LB, DeleteUnwindsAnInternetFacingLoadBalancer) {
  const std::string id = build({"--internet-facing"});
  // The port, group and address are collected before the delete, because afterwards the records
  // they come from are gone.
  const Value lb = lbStored(id);
  const std::string port = lb.getString("vip_port_id");
  auto got = Json(vesk({"network", "lb", "get", id, "-o", "json"}).out);
  const std::string groupID = got.getString("security_group_id");
  const std::string address = got.getString("floating_ip_address");
  control("DELETE", "/requests");

  auto r = vesk({"network", "lb", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto notes = lines(r.err);
  // There are four deletions but three notes: the load balancer itself gets no note on standard
  // error.
  ASSERT_EQ(notes.size(), 3u) << r.err;
  EXPECT_TRUE(notes[0].rfind("vesk: deleted edge exposure ", 0) == 0) << notes[0];
  EXPECT_TRUE(EndsWith(notes[0], " stops being served at the edge's next sync"));
  EXPECT_TRUE(notes[1].rfind("vesk: released floating IP " + address + " (", 0) == 0) << notes[1];
  EXPECT_EQ(notes[2], "vesk: deleted security group web-lb (" + groupID +
                          "), which this platform created for the listener port");
  // Exposure, floating IP, load balancer, group: in that order.
  const auto deletes = requests("DELETE");
  // The order matters. The exposure goes first so that no live hostname points at a released
  // address, and the group goes last because Neutron refuses to delete a group while a port still
  // uses it.
  ASSERT_EQ(deletes.size(), 4u);
  EXPECT_TRUE(has(deletes[0].getString("path"), "/v1/edge/exposures/exp-"));
  EXPECT_TRUE(has(deletes[1].getString("path"), kNeutron + "floatingips/"));
  EXPECT_EQ(deletes[2].getString("path"), kLBs + "/" + id);
  EXPECT_EQ(deletes[3].getString("path"), kNeutron + "security-groups/" + groupID);
  // With cascade the service removes the listeners, pools and members itself, which is why no
  // deletes of their own appear among the four.
  EXPECT_EQ(requests("DELETE", kLBs).at(0).getString("query"), "cascade=true");
  // The VIP port goes with its load balancer, and that is what frees the group for the last
  // delete.
  EXPECT_FALSE(exists("ports", port));
}

TEST_F(LB, DeleteReportsWhatRemains) {
  // Two load balancers for two failures: shop meets the edge failure, and this internal one meets
  // the group failure further down.
  const std::string id = build();
  // An exposure that cannot be deleted keeps the floating IP.
  const std::string shop = build({"--internet-facing"}, "shop");
  control("DELETE", "/requests");
  fault(Object{{"method", "DELETE"}, {"path", "/v1/edge/exposures/*"}, {"status", 500},
               {"json", Object{{"detail", "edge api down"}}}});
  auto r = vesk({"network", "lb", "delete", shop, "--yes", "-o", "json"});
  // A leftover is reported in the notes and does not turn the delete into a failure.
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto notes = lines(r.err);
  ASSERT_EQ(notes.size(), 3u) << r.err;
  EXPECT_TRUE(EndsWith(notes[0], ") could not be deleted (edge api down (HTTP 500))")) << notes[0];
  // idAfter cuts 36 characters, the length of a uuid, but an exposure id is shorter. Keeping the
  // first 16 leaves "exp-" and the twelve characters after it.
  const std::string exposure = idAfter(notes[0], "vesk: edge exposure ").substr(0, 16);
  EXPECT_TRUE(has(notes[1], " on the VIP port is KEPT rather than released under a live hostname: 1 of 1 "
                            "exposure(s) targeting it remain — delete them with `vesk edge delete " +
                                exposure + " --yes`, then release the floating IP with `vesk network fip release "))
      << notes[1];
  // The release is not even attempted: the floating IP has to stay as long as an exposure still
  // targets it.
  EXPECT_TRUE(requests("DELETE", kNeutron + "floatingips").empty());

  // A group the networking service still counts as in use stays, reported.
  fault(Object{{"method", "DELETE"}, {"path", kNeutron + "security-groups/*"}, {"status", 409},
               {"json", Object{{"detail", "Security Group in use."}}}});
  r = vesk({"network", "lb", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // This load balancer was never published, so the group that could not be deleted is the only
  // thing to report.
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(has(r.err, "vesk: security group web-lb (")) << r.err;
  EXPECT_TRUE(has(r.err, ") could not be deleted (")) << r.err;
  // The note closes with a quoted command ending in --yes.
  EXPECT_TRUE(EndsWith(lines(r.err)[0], " --yes`"));
}

TEST_F(LB, DeleteEdges) {
  // Never published: no unpublishing line; nothing managed: no group line.
  const std::string id = build({"--manage-security-group=false"});
  auto r = vesk({"network", "lb", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Gone already: the lookups are silent and the cascade delete reports it.
  r = vesk({"network", "lb", "delete", "no-such-lb", "--yes", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(errorOf(r).getString("code"), "not_found");
  // The one line is the error report itself, so the lookups that found nothing added no notes
  // before it.
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;

  // No terminal and no --yes: approval required before the dry run.
  control("DELETE", "/requests");
  // No lb-1 is created in this test; the approval text carries the id just as it was typed.
  expectApprovals({{{"network", "lb", "delete", "lb-1"},
                    "Delete load balancer lb-1 with its listeners, pools and members (and its floating IP and public "
                    "hostname, if it is internet-facing, plus the security group this platform created for its "
                    "listener port)"}});
  r = vesk({"network", "lb", "delete", "lb-1", "--dry-run", "--yes", "-o", "json"}, -1);
  ASSERT_EQ(r.exit, 0) << r.err;
  // The body is null because the delete sends none, and the cascade shows in the URL.
  EXPECT_EQ(Json(r.out), Value(Object{{"body", Value()},
                                      {"dry_run", true},
                                      {"method", "DELETE"},
                                      {"url", sim().apiURL() + kLBs + "/lb-1?cascade=true"}}));
  // Finding the exposure, floating IP and group would take live lookups, so the dry run describes
  // them in words instead of listing their requests.
  EXPECT_EQ(r.err, "vesk: dry run shows the load-balancer delete only; an edge exposure and a floating IP on its VIP "
                   "port are discovered live and removed FIRST, in that order, and a security group named {load "
                   "balancer name}-lb on that same port is removed AFTER the cascade (Neutron refuses to delete a "
                   "group still in use)\n");
  // The log was last cleared before the approval check, so this covers both runs: neither the one
  // awaiting approval nor the dry run may send a single request.
  EXPECT_TRUE(everyRequest().empty());
}
