// Load balancer builds through the real binary: what is refused, the dry run, the build
// and every way it ends.
#include <functional>
#include <string>
#include <vector>

#include "network_lb_fixture.hpp"

using e2e::Args;
using e2e::EndsWith;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;
using namespace lbtest;

// ---- validation and dry run ----

// Every refusal is a usage error before any request and before the dry run.
TEST_F(LB, RefusesWhatItWouldNotBuild) {
  std::vector<std::string> members33;
  for (int i = 1; i <= 33; ++i) members33.insert(members33.end(), {"--member", "10.0.1." + std::to_string(i)});
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"http, quoted in upper case", {"--name", "web", "--port", "80", "--protocol", "http"},
       "--protocol \"HTTP\" is not supported: the OVN provider driver is L4 only, so TCP or UDP — an HTTPS listener "
       "does not exist here and TLS terminates on the backends"},
      {"a name of 65 characters", {"--name", std::string(65, 'a'), "--port", "80"},
       "--name \"" + std::string(65, 'a') + "\" must be 1-64 characters of letters, digits, dot, dash or underscore"},
      {"a blank in the name", {"--name", "web shop", "--port", "80"},
       "--name \"web shop\" must be 1-64 characters of letters, digits, dot, dash or underscore"},
      {"a slash in the name", {"--name", "web/shop", "--port", "80"},
       "--name \"web/shop\" must be 1-64 characters of letters, digits, dot, dash or underscore"},
      {"port 0", {"--name", "web", "--port", "0"}, "--port must be within 1-65535"},
      {"port 65536", {"--name", "web", "--port", "65536"}, "--port must be within 1-65535"},
      {"a member without its port", {"--name", "web", "--port", "80", "--member", "10.0.0.11"},
       "--member-port must be within 1-65535 and is required with --member"},
      {"33 members", Args({{"--name", "web", "--port", "80", "--member-port", "8080"}, members33}),
       "33 members is more than this command will build in one call (32): each member is a separate serialised "
       "write, and a batch that times out halfway is the half-built graph this command exists to avoid — create the "
       "load balancer with fewer members and add the rest against the pool"},
      {"a host name", {"--name", "web", "--port", "80", "--member-port", "8080", "--member", "db.internal"},
       "--member \"db.internal\" is not an IP address: Octavia addresses members by literal address, never by name, "
       "so a hostname is rejected upstream"},
      {"a comma is no separator",
       {"--name", "web", "--port", "80", "--member-port", "8080", "--member", "10.0.0.1,10.0.0.2"},
       "--member \"10.0.0.1,10.0.0.2\" is not an IP address: Octavia addresses members by literal address, never by "
       "name, so a hostname is rejected upstream"},
      {"the same member twice",
       {"--name", "web", "--port", "80", "--member-port", "8080", "--member", "10.0.0.11", "--member", "10.0.0.11"},
       "--member 10.0.0.11 is given twice, and every member shares port 8080 — Octavia refuses the duplicate "
       "address:port with a 409 partway through the build"},
      {"probe delay 0", {"--name", "web", "--port", "80", "--health-check-delay", "0"},
       "--health-check-delay must be at least 1 second"},
      {"probe timeout 0", {"--name", "web", "--port", "80", "--health-check-timeout", "0"},
       "--health-check-timeout must be at least 1 second"},
      {"11 retries", {"--name", "web", "--port", "80", "--health-check-retries", "11"},
       "--health-check-retries must be within 1-10 — Octavia's own bound for max_retries"},
      {"internet-facing udp", {"--name", "dns", "--port", "53", "--protocol", "udp", "--internet-facing"},
       "--internet-facing needs a TCP listener: the platform edge terminates TLS and forwards HTTPS to the load "
       "balancer, which a UDP listener cannot carry"},
      {"internet-facing with no letter or digit", {"--name", "...", "--port", "80", "--internet-facing"},
       "--internet-facing derives the public hostname from --name, and this name has no letter or digit left once "
       "lower-cased and DNS-label-ified — pick a name with at least one"},
  };
  std::vector<e2e::UsageError> rows;
  for (const auto& c : cases) {
    // --dry-run is added to each row to show that a bad flag is reported in place of the preview.
    // The subnet s-1 does not exist, which does not matter because nothing looks it up.
    rows.push_back({Args({{"network", "lb", "create", "--subnet", "s-1"}, c.args, {"--dry-run"}}),
                    e2e::UsageReport(c.message)});
  }
  expectUsageErrors(rows, -1);
  // everyRequest() is used rather than requests() because a token request would count here too.
  EXPECT_TRUE(everyRequest().empty());
}

// The dry run shows the first request and counts the rest; advice comes first.
TEST_F(LB, DryRunShowsTheFirstOfTheCalls) {
  // Exactly 32 members, the largest number accepted, so this list and the one of 33 above hold the
  // limit from both sides.
  std::vector<std::string> members32;
  for (int i = 1; i <= 32; ++i) members32.insert(members32.end(), {"--member", "10.0.1." + std::to_string(i)});
  // The closing line is put together from parts: the count and the ids part are in each row, sg
  // follows when a security group is managed, and pub when the load balancer is internet-facing.
  const std::string first = "vesk: dry run shows the first of ";
  const std::string ids = " calls; the listener, pool, health-monitor and member bodies carry ids Octavia has not "
                          "assigned yet";
  const std::string sg = ", and the security-group rule and the VIP-port attach carry the group and port ids";
  const std::string pub = ", and the floating-IP and edge-exposure bodies carry the VIP port and address";
  // The count is 3 for load balancer, listener and pool, plus 1 for a monitor, 1 per member, 3 for
  // group, rule and attach, and 2 for floating IP and exposure. Everything with two members gives
  // 3+1+2+3+2 = 11, and 32 members without publishing give 3+1+32+3 = 39.
  const struct {
    const char* name;
    std::vector<std::string> args;
    // These are the expected stderr lines in full and in order. The row without a probe gives
    // retries before delay, yet the advice on delay comes first, so the order does not follow the
    // command line.
    std::vector<std::string> err;
  } cases[] = {
      {"everything: 11 calls",
       {"--name", "web", "--member-port", "8080", "--member", "10.0.0.11", "--member", "10.0.0.12",
        "--internet-facing"},
       {first + "11" + ids + sg + pub}},
      {"the bare graph: 3 calls", {"--name", "web", "--health-check=false", "--manage-security-group=false"},
       {first + "3" + ids}},
      {"32 members pass; a dotted name passes",
       Args({{"--name", "web.v2_a-b", "--member-port", "8080"}, members32}), {first + "39" + ids + sg}},
      {"member port 0 without members passes, and is unused",
       {"--name", "web", "--member-port", "0"},
       {"vesk: --member-port is unused — no --member was given, so the pool starts empty", first + "7" + ids + sg}},
      {"probe flags without a probe pass, each unused",
       {"--name", "web", "--health-check=false", "--health-check-retries", "50", "--health-check-delay", "0"},
       {"vesk: --health-check-delay is unused — --health-check=false, so no monitor is created",
        "vesk: --health-check-retries is unused — --health-check=false, so no monitor is created",
        first + "6" + ids + sg}},
      {"publishing a VIP that refuses traffic is a warning",
       {"--name", "web", "--internet-facing", "--manage-security-group=false", "--protocol", "Tcp"},
       {"vesk: --internet-facing does nothing reachable with --manage-security-group=false — the hostname will "
        "resolve and answer nothing until a group allowing TCP/80 is attached to the VIP port",
        first + "6" + ids + pub}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vesk(Args({{"network", "lb", "create", "--subnet", "s-1", "--port", "80"}, c.args,
                        {"--dry-run", "-o", "json"}}),
                  -1);
    ASSERT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> want = c.err;
    // The whole list is compared, so an additional piece of advice fails the row just as a lost
    // one does.
    EXPECT_EQ(lines(r.err), want);
    const Value doc = Json(r.out);
    EXPECT_EQ(doc.getString("url"), sim().apiURL() + kLBs);
    EXPECT_EQ(doc.getString("method"), "POST");
    // args[1] is the name, so a new row has to start with --name and its value. The first body
    // holds nothing but name and subnet, which is why the other flags leave it unchanged.
    EXPECT_EQ(*doc.get("body"), Value(Object{{"loadbalancer", Object{{"name", c.args[1]}, {"vip_subnet_id", "s-1"}}}}));
  }
  EXPECT_TRUE(everyRequest().empty()) << "a dry run sends nothing, not even for a token";
}

// ---- the build ----

TEST_F(LB, BuildsTheWholeGraph) {
  // The protocol is given in lower case on purpose: the listener, pool and monitor bodies must
  // carry it as TCP, while the security group rule carries it as tcp.
  auto r = create({"--protocol", "tcp", "--member-port", "8080", "--member", "10.0.0.11", "--member", "10.0.0.12"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value out = Json(r.out);
  const Value lb = Member(out, "loadbalancer");
  const std::string id = lb.getString("id");
  // The command returns after its last wait, so the printed load balancer must already show the
  // settled state and not the one from the create reply.
  EXPECT_EQ(lb.getString("provisioning_status"), "ACTIVE");

  // Each write carries the ids of what came before it, after a wait for ACTIVE.
  const Value listener = sent("POST", kLBaaS + "listeners");
  // The names of the parts come from --name: web gives web-listener, web-pool and web-monitor, and
  // web-lb for the security group.
  EXPECT_EQ(listener, Value(Object{{"listener", Object{{"name", "web-listener"},
                                                       {"loadbalancer_id", id},
                                                       {"protocol", "TCP"},
                                                       {"protocol_port", 80}}}}));
  const std::string listenerID = Member(out, "listener").getString("id");
  // Member writes go to paths below pools/, so the pool body is fetched with sentTo and not with
  // sent as for the listener. SOURCE_IP_PORT is the algorithm the OVN provider supports.
  EXPECT_EQ(sentTo("POST", kLBaaS + "pools"),
            Value(Object{{"pool", Object{{"name", "web-pool"},
                                         {"listener_id", listenerID},
                                         {"protocol", "TCP"},
                                         {"lb_algorithm", "SOURCE_IP_PORT"}}}}));
  const std::string poolID = Member(out, "pool").getString("id");
  // No probe flag was given, so delay 5, timeout 3 and 3 retries are the command's defaults.
  EXPECT_EQ(sent("POST", kLBaaS + "healthmonitors"),
            Value(Object{{"healthmonitor", Object{{"name", "web-monitor"},
                                                  {"pool_id", poolID},
                                                  {"type", "TCP"},
                                                  {"delay", 5},
                                                  {"timeout", 3},
                                                  {"max_retries", 3}}}}));
  // Members are posted one at a time under the pool's id, and the log keeps the order of sending,
  // so index 1 is the second --member.
  const auto members = requests("POST", kLBaaS + "pools/" + poolID + "/members");
  ASSERT_EQ(members.size(), 2u);
  // The member carries its own port 8080, not the listener's port 80, and the subnet the load
  // balancer was created on.
  EXPECT_EQ(Member(members[1], "json"), Value(Object{{"member", Object{{"address", "10.0.0.12"},
                                                                      {"protocol_port", 8080},
                                                                      {"subnet_id", subnet_}}}}));
  // The size is asserted first because the next line indexes into the array. The replies are
  // collected in the order of the flags.
  ASSERT_EQ(Member(out, "members").asArray().size(), 2u);
  EXPECT_EQ(Member(out, "members").asArray()[0].getString("address"), "10.0.0.11");
  EXPECT_TRUE(Member(out, "healthmonitor").isObject());
  // Waits: after the create, the listener, the pool, before each member, and at the end.
  EXPECT_EQ(requests("GET", kLBs + "/" + id).size(), 6u);

  // The listener group: one rule for the listener, attached beside the default group.
  const Value group = Member(out, "security_group");
  EXPECT_EQ(group.getString("name"), "web-lb");
  EXPECT_EQ(sent("POST", kNeutron + "security-groups"),
            Value(Object{{"security_group",
                          Object{{"name", "web-lb"}, {"description", "listener ports for load balancer web (managed by VESK)"}}}}));
  // The rule opens the listener port, so both ends of the range are 80. The member port 8080 has
  // no place here, since the group guards the VIP port.
  EXPECT_EQ(sent("POST", kNeutron + "security-group-rules"),
            Value(Object{{"security_group_rule", Object{{"security_group_id", group.getString("id")},
                                                        {"direction", "ingress"},
                                                        {"ethertype", "IPv4"},
                                                        {"protocol", "tcp"},
                                                        {"remote_ip_prefix", "0.0.0.0/0"},
                                                        {"port_range_min", 80},
                                                        {"port_range_max", 80}}}}));
  // Neutron replaces a port's whole list of groups on update, so the attach has to send the old
  // group along with the new one. Without that, default would be gone here.
  EXPECT_EQ(groupNames(lb.getString("vip_port_id")), (std::vector<std::string>{"default", "web-lb"}));
  // The keys for publishing are absent, not null, when --internet-facing was not given.
  EXPECT_FALSE(out.get("floatingip"));
  EXPECT_FALSE(out.get("exposure"));

  const auto notes = lines(r.err);
  // Exactly two notes are expected: with members and a monitor in place, the warnings about an
  // empty pool and an absent probe must stay away.
  ASSERT_EQ(notes.size(), 2u) << r.err;
  // The notes go to stderr, which leaves stdout as one JSON document. The group's id appears
  // twice, once to name it and once inside the command to read its rules.
  EXPECT_EQ(notes[0], "vesk: security group web-lb (" + group.getString("id") +
                          ") now allows TCP/80 from 0.0.0.0/0 on the VIP port, beside the group(s) already there — "
                          "Octavia puts a new VIP on the project's default group, which allows no inbound, so without "
                          "this the listener would answer nothing. 0.0.0.0/0 is the reach the NETWORK already permits, "
                          "not a hole: east-west inside this project, and from outside only through a floating IP or "
                          "an edge exposure you asked for. The group is yours — read it with `vesk network sg rule "
                          "list " +
                          group.getString("id") + "` and narrow it there — and `vesk network lb delete` removes it "
                          "with the load balancer.");
  EXPECT_EQ(notes[1], "vesk: " + lb.getString("vip_address") +
                          " answers EAST-WEST only, on TCP from inside this project's networks — to publish it: "
                          "--internet-facing (a hostname on the platform edge, zero IPv4), or a floating IP from the "
                          "public-network pool for direct L4. Traffic is passed through at L4: TLS, if any, terminates "
                          "on the members.");
}

// Each optional part is left out at once, which gives the smallest graph: load balancer, listener
// and pool.
TEST_F(LB, BuildsWithoutMembersMonitorOrGroup) {
  auto r = create({"--protocol", "udp", "--health-check=false", "--manage-security-group=false"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value out = Json(r.out);
  // An empty pool is still reported as an empty array, while a monitor or group that was not asked
  // for has no key at all.
  EXPECT_EQ(Member(out, "members"), Value(Array{}));
  EXPECT_FALSE(out.get("healthmonitor"));
  EXPECT_FALSE(out.get("security_group"));
  EXPECT_TRUE(requests("POST", kLBaaS + "healthmonitors").empty());
  // The empty method matches whatever was sent, and the path without its final s covers both
  // security-groups and security-group-rules.
  EXPECT_TRUE(requests("", kNeutron + "security-group").empty());
  EXPECT_EQ(Member(sent("POST", kLBaaS + "listeners"), "listener").getString("protocol"), "UDP");
  // No wait between the pool and the final one when there is no monitor.
  EXPECT_EQ(requests("GET", kLBs + "/").size(), 3u);
  const std::string vipPort = Member(out, "loadbalancer").getString("vip_port_id");
  EXPECT_EQ(groupNames(vipPort), (std::vector<std::string>{"default"}));
  const auto notes = lines(r.err);
  // The four notes come in a fixed order: the group, the reach of the VIP, the empty pool, the
  // monitor. The size is asserted because they are read by index.
  ASSERT_EQ(notes.size(), 4u) << r.err;
  // The advice is filled in from this build: protocol udp, port 80 at both ends of the range, the
  // name web-lb, and the id of the VIP port in the sentence and again in the request path.
  EXPECT_EQ(notes[0], "vesk: no security group is managed for this load balancer, at your request — Octavia leaves the "
                      "VIP on the project's default group, which allows no inbound, so the VIP will REFUSE traffic on "
                      "UDP/80 until you attach a group that allows it: `vesk network sg create --name web-lb`, `vesk "
                      "network sg rule add <sg-id> --protocol udp --port-min 80 --port-max 80 --remote-cidr <your "
                      "range>`, then add that id to the security_groups of VIP port " +
                          vipPort + " (`PUT /v1/openstack/network/v2.0/ports/" + vipPort +
                          "` — no `vesk` verb attaches a group to a port yet).");
  EXPECT_TRUE(has(notes[1], " answers EAST-WEST only, on UDP "));
  EXPECT_EQ(notes[2], "vesk: the pool is empty, so the VIP will refuse traffic until a member is added");
  EXPECT_EQ(notes[3], "vesk: no health monitor, at your request — nothing measures these members, so a dead one keeps "
                      "receiving its share of traffic until someone notices");
}

// A step that fails before the graph has settled takes the load balancer down again.
TEST_F(LB, FailedStepRollsBackByCascade) {
  // This text separates the report of the failed step from that of the rollback. It is used both
  // to find the id in the message and to build the expected text.
  const std::string gone = " — rolled back: load balancer ";
  // Rows follow the order of the build, so the later the failing step, the more the cascade has to
  // take down. The mark {id} stands for the id, which is assigned at run time.
  const struct {
    const char* name;
    // The fault is kept as a function because it has to be set after SetUp() has run for the row.
    // Set while the table is built, the faults of the rows would all be in place together.
    std::function<void()> inject;
    std::string step;  // what the message starts with, up to the rollback report
    std::string code;
    // This is the HTTP status of the call that failed. It is 0 when the calls were answered with
    // success but the result was unusable, as with state ERROR or a reply without an id.
    int status;
  } cases[] = {
      {"the provider errs on the load balancer", [this] { armState("loadbalancer", "ERROR"); },
       "waiting for the load balancer to provision failed: load balancer {id} went to provisioning_status ERROR; "
       "Octavia will not accept further writes on it",
       "error", 0},
      {"the listener is refused",
       [this] {
         // The detail from the reply is passed on in the message, followed by the HTTP status. The
         // pool row sends no detail, and there the status text takes its place.
         fault(Object{{"method", "POST"}, {"path", kLBaaS + "listeners"}, {"status", 409},
                        {"json", Object{{"detail", "listener quota exceeded"}}}});
       },
       "creating the listener failed: listener quota exceeded (HTTP 409)", "conflict", 409},
      {"the listener comes back without an id",
       [this] {
         // The reply is a 201 and looks like success, but without the id the pool could not name
         // its listener, so the step counts as failed.
         fault(Object{{"method", "POST"}, {"path", kLBaaS + "listeners"}, {"status", 201},
                        {"json", Object{{"listener", Object{{"name", "web-listener"}}}}}});
       },
       "creating the listener failed: Octavia returned no listener id", "error", 0},
      {"the load balancer goes to ERROR after the listener", [this] { armState("listener", "ERROR"); },
       "waiting after the listener failed: load balancer {id} went to provisioning_status ERROR; Octavia will not "
       "accept further writes on it",
       "error", 0},
      {"the pool is refused",
       [this] { fault(Object{{"method", "POST"}, {"path", kLBaaS + "pools"}, {"status", 500}}); },
       "creating the pool failed: Internal Server Error (HTTP 500)", "server_error", 500},
      {"the settle read fails after the pool",
       [this] {
         // The answers are used in order. The reads after the create and after the listener pass
         // through, the one after the pool gets the 502, and the fourth answer lets the rollback
         // read the load balancer again.
         fault(Object{{"method", "GET"}, {"path", kLBs + "/*"},
                        {"answers", Array{Object{{"pass", true}}, Object{{"pass", true}},
                                          Object{{"status", 502}, {"json", Object{{"detail", "octavia down"}}}},
                                          Object{{"pass", true}}}}});
       },
       "waiting after the pool failed: octavia down (HTTP 502)", "upstream_error", 502},
      {"the monitor is refused",
       [this] { fault(Object{{"method", "POST"}, {"path", kLBaaS + "healthmonitors"}, {"status", 400},
                                  {"json", Object{{"detail", "bad delay"}}}}); },
       "creating the health monitor failed: bad delay (HTTP 400)", "bad_request", 400},
      {"the second member is refused",
       [this] {
         // The pool id is not known yet, so a star takes its place in the path. The first member
         // passes and the second gets the 503, which the message reports as member 2, counting
         // from 1.
         fault(Object{{"method", "POST"}, {"path", kLBaaS + "pools/*/members"},
                        {"answers", Array{Object{{"pass", true}}, Object{{"status", 503}}}}});
       },
       "adding member 2 (10.0.0.12) failed: Service Unavailable (HTTP 503)", "upstream_error", 503},
      {"the load balancer goes to ERROR after the first member", [this] { armState("member", "ERROR"); },
       "waiting before member 2 (10.0.0.12) failed: load balancer {id} went to provisioning_status ERROR; Octavia "
       "will not accept further writes on it",
       "error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework runs SetUp() once per test, not per row, so the loop calls it by hand to
    // start from a clean simulator. It has to come before inject(), or the fault would be reset
    // with the rest.
    SetUp();
    c.inject();
    // Both members are needed in each row: two of the rows fail at the second one, and the others
    // must fail before getting there.
    auto r = create({"--member-port", "8080", "--member", "10.0.0.11", "--member", "10.0.0.12"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    const Value err = errorOf(r);
    // Nothing was printed to stdout, so the message is where the id can be read.
    const std::string id = idAfter(err.getString("message"), gone);
    // A UUID in text form has 36 characters. Stopping here keeps a badly cut id from spreading
    // into the comparisons below.
    ASSERT_EQ(id.size(), 36u) << r.err;
    std::string step = c.step;
    // 4 is the length of the mark {id}. A step has it at most once, and rows without it keep their
    // text as it is.
    if (auto at = step.find("{id}"); at != std::string::npos) step.replace(at, 4, id);
    // The error is compared as written JSON, so the order of its fields and any additional field
    // count as well.
    EXPECT_EQ(veskjson::Write(err), errorText(c.code,
                                 step + gone + id + " deleted with everything under it (cascade)", c.status));
    // A single DELETE is expected: with cascade=true the service removes listener, pool, monitor
    // and members itself, and the command does not walk through them.
    const Value del = only("DELETE", kLBs + "/" + id);
    EXPECT_EQ(del.getString("query"), "cascade=true");
    EXPECT_FALSE(exists("loadbalancers", id)) << "the cascade delete settled";
    // The security group comes after the build has settled, so a rollback has no group to clean
    // up.
    EXPECT_TRUE(requests("", kNeutron + "security-groups").empty()) << "nothing after a rolled-back build";
  }
}

// Members are addressed on the subnet: an instance on it is accepted at the address the
// platform gave it, and an address the subnet cannot hold is refused, the build rolled back.
TEST_F(LB, MembersLieOnTheSubnet) {
  auto r = vesk({"network", "vpc", "create", "--name", "shop", "--cidr", "10.10.0.0/24", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // One create makes both the network and its subnet. The instance is started on the network,
  // while the load balancer takes the subnet.
  const std::string net = Member(Member(Json(r.out), "network"), "id").asString();
  const std::string sub = Member(Member(Json(r.out), "subnet"), "id").asString();
  // --wait matters because the address is read from this reply. The query takes the first address
  // on the first network and prints it as a bare JSON string.
  r = vesk({"compute", "instance", "create", "--name", "web-1", "--network", net, "--wait", "-o", "json", "--query",
            "values(addresses)[0][0].addr"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string addr = Json(r.out).asString();
  EXPECT_EQ(addr.rfind("10.10.0.", 0), 0u) << addr;

  // The command is spelled out because the member has to be judged against the subnet made here,
  // and create() works on the one from the fixture.
  auto build = [&](const std::string& name, const std::string& member) {
    return vesk({"network", "lb", "create", "--name", name, "--subnet", sub, "--port", "80", "--member-port", "8080",
                 "--member", member, "-o", "json"});
  };
  r = build("shop", addr);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Member(Json(r.out), "members").asArray().at(0).getString("address"), addr);

  r = build("stray", "10.0.0.11");
  EXPECT_EQ(r.exit, 1);
  const Value err = errorOf(r);
  EXPECT_EQ(err.getString("code"), "bad_request");
  const std::string message = err.getString("message");
  // Just the start is compared, since the rest is the rollback report with an id assigned at run
  // time.
  EXPECT_EQ(message.rfind("adding member 1 (10.0.0.11) failed: Provider 'ovn' does not support a requested option: "
                          "member address 10.0.0.11 is not in subnet " + sub + " (10.10.0.0/24)", 0),
            0u)
      << message;
  EXPECT_TRUE(has(message, " — rolled back: load balancer ")) << message;
}

TEST_F(LB, RollbackReportsWhatTheDeleteAchieved) {
  // Both rows fail at the same step, so the first half of the message is shared and the table
  // holds the rollback's half.
  const std::string refused = "creating the listener failed: Internal Server Error (HTTP 500) — ";
  const struct {
    const char* name;
    // A row gives the status and body of the answer to the DELETE; method and path are the same
    // for both and are added in the loop.
    Value deleteAnswer;
    std::string report;
  } cases[] = {
      {"already gone", Object{{"status", 404}, {"json", Object{{"detail", "Load Balancer not found."}}}},
       "rolled back: load balancer {id} was already gone"},
      {"the delete fails", Object{{"status", 500}, {"json", Object{{"detail", "octavia worker lost"}}}},
       "ROLLBACK INCOMPLETE — load balancer {id} is STILL THERE (billed, against quota); remove it by hand with "
       "`vesk network lb delete {id} --yes` (octavia worker lost (HTTP 500))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fault(Object{{"method", "POST"}, {"path", kLBaaS + "listeners"}, {"status", 500}});
    // The table is const, so the answer is copied before method and path are set on it.
    Object del = c.deleteAnswer.asObject();
    del.set("method", "DELETE");
    // The star stands for the load balancer's id, which does not exist until create() runs.
    del.set("path", kLBs + "/*");
    fault(del);
    auto r = create({});
    EXPECT_EQ(r.exit, 1);
    const Value err = errorOf(r);
    const std::string message = err.getString("message");
    const std::string id = idAfter(message, "load balancer ");
    std::string report = c.report;
    // The second report names the id twice, so the marks are replaced until none is left. The loop
    // ends because an id does not contain the mark itself.
    for (auto at = report.find("{id}"); at != std::string::npos; at = report.find("{id}")) report.replace(at, 4, id);
    // Code and status stay those of the refused listener, 500, even where the DELETE was answered
    // with 404. The outcome of the rollback shows in the message text alone.
    EXPECT_EQ(veskjson::Write(err), errorText("server_error", refused + report, 500));
  }
}

// The waits before a rollback and before each write give up after their limits.
TEST_F(LB, StuckLoadBalancer) {
  // The listener itself is accepted, but the load balancer then stays in PENDING_UPDATE, so both
  // the wait after the listener and the one before the rollback's delete run to their limits.
  armState("listener", "PENDING_UPDATE");
  // A wait reads once at its start and then every 3 seconds: 300/3 + 1 = 101 reads for the build
  // and 60/3 + 1 = 21 for the rollback. The wait after the create needs one, which makes 123.
  auto r = create({}, kFast);
  EXPECT_EQ(r.exit, 1);
  const std::string message = errorOf(r).getString("message");
  const std::string id = idAfter(message, "load balancer ");
  // The rollback waited its minute, then the delete was refused while the service was busy.
  EXPECT_EQ(message, "waiting after the listener failed: load balancer " + id +
                         " was still PENDING_UPDATE after 5m0s — ROLLBACK INCOMPLETE — load balancer " + id +
                         " is STILL THERE (billed, against quota); remove it by hand with `vesk network lb delete " + id +
                         " --yes` (Invalid state PENDING_UPDATE of loadbalancer resource " + id + " (HTTP 409))");
  // 5 minutes and then 1 minute of polls every 3 seconds, after the first wait's one read.
  EXPECT_EQ(requests("GET", kLBs + "/" + id).size(), 1u + 101u + 21u);
}

// Once every member is in, a failure keeps the graph and says where to look.
TEST_F(LB, NotSettledAfterTheLastMemberKeepsEverything) {
  // The last member is the turning point: up to there a failure takes everything down, after it
  // the graph is complete and deleting it would throw away a finished build.
  const struct {
    const char* name;
    std::function<void()> inject;
    std::string cause;
    std::string code;
    int status;
  } cases[] = {
      {"still pending", [this] { armState("member", "PENDING_UPDATE"); },
       "load balancer {id} was still PENDING_UPDATE after 5m0s", "error", 0},
      {"the read fails",
       [this] {
         // Reads: after the create, the listener, the pool, before the member, then the last one.
         fault(Object{{"method", "GET"}, {"path", kLBs + "/*"},
                        {"answers", Array{Object{{"pass", true}}, Object{{"pass", true}}, Object{{"pass", true}},
                                          Object{{"pass", true}},
                                          Object{{"status", 503}, {"json", Object{{"detail", "octavia down"}}}}}}});
       },
       "octavia down (HTTP 503)", "upstream_error", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.inject();
    // With a single member the read after it is already the last one, which the answers of the
    // second row count on: four passes, then the 503.
    auto r = create({"--member-port", "8080", "--member", "10.0.0.11"}, kFast);
    EXPECT_EQ(r.exit, 1);
    const Value err = errorOf(r);
    // The id is taken from the listener's request body, which carries it in both rows whatever the
    // message says.
    const std::string id = only("POST", kLBaaS + "listeners").get("json")->get("listener")->getString("loadbalancer_id");
    std::string cause = c.cause;
    // The second cause has no mark, because a failed read reports the service's answer and not the
    // load balancer's state.
    if (auto at = cause.find("{id}"); at != std::string::npos) cause.replace(at, 4, id);
    // The whole account is the message: it says that a live load balancer exists.
    EXPECT_EQ(veskjson::Write(err), errorText(c.code,
                                 "the load balancer and everything under it were created, but it did not settle: " +
                                     cause + " — nothing was removed; check `vesk network lb get " + id + "`",
                                 c.status));
    EXPECT_TRUE(requests("DELETE").empty());
    // The group step waits for a settled load balancer, so it is skipped here too, although
    // nothing is rolled back.
    EXPECT_TRUE(requests("", kNeutron + "security-groups").empty());
  }
}

// The three parts fail on the very first write but differ in what may exist afterwards: nothing,
// possibly a load balancer, or one whose id is unknown. None of them can be rolled back.
TEST_F(LB, FirstCreateFailures) {
  // Refused by the service: nothing exists, the refusal comes through unchanged.
  auto r = vesk({"network", "lb", "create", "--name", "web", "--subnet", "no-such-subnet", "--port", "80", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // The subnet id is not checked by the command, so the refusal is the service's 400 and its text
  // has no step or rollback report around it.
  EXPECT_EQ(veskjson::Write(errorOf(r)), errorText("bad_request", "Subnet no-such-subnet not found.", 400));

  // Lost in transport: it may exist, and the message says how to find it.
  fault(Object{{"method", "POST"}, {"path", kLBs}, {"reset", true}});
  r = create({});
  EXPECT_EQ(r.exit, 1);
  const Value err = errorOf(r);
  // The code sets a lost connection apart from a refusal, since repeating the command after it
  // could create a second load balancer.
  EXPECT_EQ(err.getString("code"), "connection_error");
  const std::string message = err.getString("message");
  // The text between the brackets is the transport's own wording, so the start and the end are
  // compared and the middle is left open.
  EXPECT_EQ(message.rfind("the create request for \"web\" failed in transport (", 0), 0u) << message;
  EXPECT_TRUE(EndsWith(message, " (HTTP 0)); whether Octavia accepted it before the connection died is not knowable "
                                "from here — run `vesk network lb list` and delete an orphan named \"web\" before "
                                "retrying, or the retry adds a second one"))
      << message;

  // Accepted without an id: nothing can address it, not even a rollback.
  control("DELETE", "/requests");
  // The fault is a 201 whose load balancer is an empty object, so the call succeeds and the id is
  // what the command finds lacking.
  fault(Object{{"method", "POST"}, {"path", kLBs}, {"status", 201}, {"json", Object{{"loadbalancer", Object{}}}}});
  r = create({});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(veskjson::Write(errorOf(r)), errorText("error",
                                      "the load balancer was accepted but Octavia returned no id, so nothing here can "
                                      "address it — not even a rollback; check `vesk network lb list` for an orphan "
                                      "named \"web\" before retrying",
                                      0));
  // The POST stands alone in the log: without an id there is no path to poll for ACTIVE and none
  // to send a DELETE to.
  EXPECT_EQ(requests().size(), 1u);
}
