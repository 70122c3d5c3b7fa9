// Load balancers through the real binary: the build and every way it ends, the listener
// security group, internet-facing publishing, and list, get and delete with their facets.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::EndsWith;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

const std::string kLBaaS = e2e::kOpenStack + "load-balancer/v2/lbaas/";
const std::string kLBs = kLBaaS + "loadbalancers";
const std::string kNeutron = e2e::kOpenStack + "network/v2.0/";

// Waits run this much faster than real time where a case waits out a whole limit: the
// five minutes of a settle wait pass in 30 ms of polls.
const std::map<std::string, std::string> kFast{{"VESK_TEST_TIME_SCALE", "10000"}};

// The lines of standard error.
std::vector<std::string> lines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t eol = err.find('\n', start);
    out.push_back(err.substr(start, eol == std::string::npos ? std::string::npos : eol - start));
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  return out;
}

// The error report: the last line of standard error, after any notes.
Value errorOf(const e2e::Result& r) {
  const auto all = lines(r.err);
  return all.empty() ? Value() : Member(Json(all.back()), "error");
}

// The report a run must end with, compared as text so that a failure shows it.
std::string errorText(const std::string& code, const std::string& message, int status) {
  return veskjson::Write(Member(e2e::ErrorDoc(code, message, status), "error"));
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first uuid after marker in text (empty when none).
std::string idAfter(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? "" : text.substr(at + marker.size(), 36);
}

}  // namespace

class LB : public e2e::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    network_ = seed("networks", Object{{"name", "app"}});
    subnet_ = seed("subnets", Object{{"name", "app-subnet"}, {"network_id", network_}, {"cidr", "10.0.0.0/24"}});
  }

  // `network lb create --name web --subnet <the subnet> --port 80` with more flags, -o json.
  e2e::Result create(const std::vector<std::string>& flags, std::map<std::string, std::string> env = {},
                     const std::string& name = "web") {
    return vesk(Args({{"network", "lb", "create", "--name", name, "--subnet", subnet_, "--port", "80"}, flags,
                      {"-o", "json"}}),
                2, std::move(env));
  }
  // A complete build with two members; returns the created load balancer's id.
  std::string build(const std::vector<std::string>& flags = {}, const std::string& name = "web") {
    auto r = create(Args({{"--member-port", "8080", "--member", "10.0.0.11", "--member", "10.0.0.12"}, flags}), {},
                    name);
    EXPECT_EQ(r.exit, 0) << r.err;
    return Json(r.out).get("loadbalancer") ? Json(r.out).get("loadbalancer")->getString("id") : "";
  }
  // The next write of that kind leaves its load balancer in state instead of ACTIVE.
  void armState(const std::string& after, const std::string& state) {
    control("POST", "/lbaas/next-state", Object{{"after", after}, {"state", state}});
  }
  Value lbStored(const std::string& id) { return stored("loadbalancers", id); }
  bool exists(const std::string& collection, const std::string& id) {
    return sim().control("GET", "/resources/" + collection + "/" + id).status == 200;
  }
  // The body of the only request of method to exactly that path.
  Value sentTo(const std::string& method, const std::string& path) {
    Array calls;
    for (const Value& q : requests(method, path)) {
      if (q.getString("path") == path) calls.push_back(q);
    }
    EXPECT_EQ(calls.size(), 1u) << method << " " << path;
    return calls.empty() ? Value() : Member(calls[0], "json");
  }
  // The port's security group names, in order.
  std::vector<std::string> groupNames(const std::string& portID) {
    std::vector<std::string> names;
    const Value port = stored("ports", portID);
    const Value* groups = port.get("security_groups");
    for (const Value& g : groups && groups->isArray() ? groups->asArray() : Array{}) {
      names.push_back(stored("security_groups", g.asString()).getString("name"));
    }
    return names;
  }

  std::string network_, subnet_;
};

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vesk(Args({{"network", "lb", "create", "--subnet", "s-1"}, c.args, {"--dry-run", "-o", "json"}}), -1);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, e2e::Envelope("usage", c.message, 0));
  }
  EXPECT_TRUE(everyRequest().empty());
}

// The dry run shows the first request and counts the rest; advice comes first.
TEST_F(LB, DryRunShowsTheFirstOfTheCalls) {
  std::vector<std::string> members32;
  for (int i = 1; i <= 32; ++i) members32.insert(members32.end(), {"--member", "10.0.1." + std::to_string(i)});
  const std::string first = "vesk: dry run shows the first of ";
  const std::string ids = " calls; the listener, pool, health-monitor and member bodies carry ids Octavia has not "
                          "assigned yet";
  const std::string sg = ", and the security-group rule and the VIP-port attach carry the group and port ids";
  const std::string pub = ", and the floating-IP and edge-exposure bodies carry the VIP port and address";
  const struct {
    const char* name;
    std::vector<std::string> args;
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
    EXPECT_EQ(lines(r.err), want);
    const Value doc = Json(r.out);
    EXPECT_EQ(doc.getString("url"), sim().apiURL() + kLBs);
    EXPECT_EQ(doc.getString("method"), "POST");
    EXPECT_EQ(*doc.get("body"), Value(Object{{"loadbalancer", Object{{"name", c.args[1]}, {"vip_subnet_id", "s-1"}}}}));
  }
  EXPECT_TRUE(everyRequest().empty()) << "a dry run sends nothing, not even for a token";
}

// ---- the build ----

TEST_F(LB, BuildsTheWholeGraph) {
  auto r = create({"--protocol", "tcp", "--member-port", "8080", "--member", "10.0.0.11", "--member", "10.0.0.12"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value out = Json(r.out);
  const Value lb = Member(out, "loadbalancer");
  const std::string id = lb.getString("id");
  EXPECT_EQ(lb.getString("provisioning_status"), "ACTIVE");

  // Each write carries the ids of what came before it, after a wait for ACTIVE.
  const Value listener = sent("POST", kLBaaS + "listeners");
  EXPECT_EQ(listener, Value(Object{{"listener", Object{{"name", "web-listener"},
                                                       {"loadbalancer_id", id},
                                                       {"protocol", "TCP"},
                                                       {"protocol_port", 80}}}}));
  const std::string listenerID = Member(out, "listener").getString("id");
  EXPECT_EQ(sentTo("POST", kLBaaS + "pools"),
            Value(Object{{"pool", Object{{"name", "web-pool"},
                                         {"listener_id", listenerID},
                                         {"protocol", "TCP"},
                                         {"lb_algorithm", "SOURCE_IP_PORT"}}}}));
  const std::string poolID = Member(out, "pool").getString("id");
  EXPECT_EQ(sent("POST", kLBaaS + "healthmonitors"),
            Value(Object{{"healthmonitor", Object{{"name", "web-monitor"},
                                                  {"pool_id", poolID},
                                                  {"type", "TCP"},
                                                  {"delay", 5},
                                                  {"timeout", 3},
                                                  {"max_retries", 3}}}}));
  const auto members = requests("POST", kLBaaS + "pools/" + poolID + "/members");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(Member(members[1], "json"), Value(Object{{"member", Object{{"address", "10.0.0.12"},
                                                                      {"protocol_port", 8080},
                                                                      {"subnet_id", subnet_}}}}));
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
  EXPECT_EQ(sent("POST", kNeutron + "security-group-rules"),
            Value(Object{{"security_group_rule", Object{{"security_group_id", group.getString("id")},
                                                        {"direction", "ingress"},
                                                        {"ethertype", "IPv4"},
                                                        {"protocol", "tcp"},
                                                        {"remote_ip_prefix", "0.0.0.0/0"},
                                                        {"port_range_min", 80},
                                                        {"port_range_max", 80}}}}));
  EXPECT_EQ(groupNames(lb.getString("vip_port_id")), (std::vector<std::string>{"default", "web-lb"}));
  EXPECT_FALSE(out.get("floatingip"));
  EXPECT_FALSE(out.get("exposure"));

  const auto notes = lines(r.err);
  ASSERT_EQ(notes.size(), 2u) << r.err;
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

TEST_F(LB, BuildsWithoutMembersMonitorOrGroup) {
  auto r = create({"--protocol", "udp", "--health-check=false", "--manage-security-group=false"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value out = Json(r.out);
  EXPECT_EQ(Member(out, "members"), Value(Array{}));
  EXPECT_FALSE(out.get("healthmonitor"));
  EXPECT_FALSE(out.get("security_group"));
  EXPECT_TRUE(requests("POST", kLBaaS + "healthmonitors").empty());
  EXPECT_TRUE(requests("", kNeutron + "security-group").empty());
  EXPECT_EQ(Member(sent("POST", kLBaaS + "listeners"), "listener").getString("protocol"), "UDP");
  // No wait between the pool and the final one when there is no monitor.
  EXPECT_EQ(requests("GET", kLBs + "/").size(), 3u);
  const std::string vipPort = Member(out, "loadbalancer").getString("vip_port_id");
  EXPECT_EQ(groupNames(vipPort), (std::vector<std::string>{"default"}));
  const auto notes = lines(r.err);
  ASSERT_EQ(notes.size(), 4u) << r.err;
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
  const std::string gone = " — rolled back: load balancer ";
  const struct {
    const char* name;
    std::function<void()> inject;
    std::string step;  // what the message starts with, up to the rollback report
    std::string code;
    int status;
  } cases[] = {
      {"the provider errs on the load balancer", [this] { armState("loadbalancer", "ERROR"); },
       "waiting for the load balancer to provision failed: load balancer {id} went to provisioning_status ERROR; "
       "Octavia will not accept further writes on it",
       "error", 0},
      {"the listener is refused",
       [this] {
         fault(Object{{"method", "POST"}, {"path", kLBaaS + "listeners"}, {"status", 409},
                        {"json", Object{{"detail", "listener quota exceeded"}}}});
       },
       "creating the listener failed: listener quota exceeded (HTTP 409)", "conflict", 409},
      {"the listener comes back without an id",
       [this] {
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
    SetUp();
    c.inject();
    auto r = create({"--member-port", "8080", "--member", "10.0.0.11", "--member", "10.0.0.12"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    const Value err = errorOf(r);
    const std::string id = idAfter(err.getString("message"), gone);
    ASSERT_EQ(id.size(), 36u) << r.err;
    std::string step = c.step;
    if (auto at = step.find("{id}"); at != std::string::npos) step.replace(at, 4, id);
    EXPECT_EQ(veskjson::Write(err), errorText(c.code,
                                 step + gone + id + " deleted with everything under it (cascade)", c.status));
    const Value del = only("DELETE", kLBs + "/" + id);
    EXPECT_EQ(del.getString("query"), "cascade=true");
    EXPECT_FALSE(exists("loadbalancers", id)) << "the cascade delete settled";
    EXPECT_TRUE(requests("", kNeutron + "security-groups").empty()) << "nothing after a rolled-back build";
  }
}

// Members are addressed on the subnet: an instance on it is accepted at the address the
// platform gave it, and an address the subnet cannot hold is refused, the build rolled back.
TEST_F(LB, MembersLieOnTheSubnet) {
  auto r = vesk({"network", "vpc", "create", "--name", "shop", "--cidr", "10.10.0.0/24", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string net = Member(Member(Json(r.out), "network"), "id").asString();
  const std::string sub = Member(Member(Json(r.out), "subnet"), "id").asString();
  r = vesk({"compute", "instance", "create", "--name", "web-1", "--network", net, "--wait", "-o", "json", "--query",
            "values(addresses)[0][0].addr"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string addr = Json(r.out).asString();
  EXPECT_EQ(addr.rfind("10.10.0.", 0), 0u) << addr;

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
  EXPECT_EQ(message.rfind("adding member 1 (10.0.0.11) failed: Provider 'ovn' does not support a requested option: "
                          "member address 10.0.0.11 is not in subnet " + sub + " (10.10.0.0/24)", 0),
            0u)
      << message;
  EXPECT_TRUE(has(message, " — rolled back: load balancer ")) << message;
}

TEST_F(LB, RollbackReportsWhatTheDeleteAchieved) {
  const std::string refused = "creating the listener failed: Internal Server Error (HTTP 500) — ";
  const struct {
    const char* name;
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
    Object del = c.deleteAnswer.asObject();
    del.set("method", "DELETE");
    del.set("path", kLBs + "/*");
    fault(del);
    auto r = create({});
    EXPECT_EQ(r.exit, 1);
    const Value err = errorOf(r);
    const std::string message = err.getString("message");
    const std::string id = idAfter(message, "load balancer ");
    std::string report = c.report;
    for (auto at = report.find("{id}"); at != std::string::npos; at = report.find("{id}")) report.replace(at, 4, id);
    EXPECT_EQ(veskjson::Write(err), errorText("server_error", refused + report, 500));
  }
}

// The waits before a rollback and before each write give up after their limits.
TEST_F(LB, StuckLoadBalancer) {
  armState("listener", "PENDING_UPDATE");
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
    auto r = create({"--member-port", "8080", "--member", "10.0.0.11"}, kFast);
    EXPECT_EQ(r.exit, 1);
    const Value err = errorOf(r);
    const std::string id = only("POST", kLBaaS + "listeners").get("json")->get("listener")->getString("loadbalancer_id");
    std::string cause = c.cause;
    if (auto at = cause.find("{id}"); at != std::string::npos) cause.replace(at, 4, id);
    // The whole account is the message: it says that a live load balancer exists.
    EXPECT_EQ(veskjson::Write(err), errorText(c.code,
                                 "the load balancer and everything under it were created, but it did not settle: " +
                                     cause + " — nothing was removed; check `vesk network lb get " + id + "`",
                                 c.status));
    EXPECT_TRUE(requests("DELETE").empty());
    EXPECT_TRUE(requests("", kNeutron + "security-groups").empty());
  }
}

TEST_F(LB, FirstCreateFailures) {
  // Refused by the service: nothing exists, the refusal comes through unchanged.
  auto r = vesk({"network", "lb", "create", "--name", "web", "--subnet", "no-such-subnet", "--port", "80", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(veskjson::Write(errorOf(r)), errorText("bad_request", "Subnet no-such-subnet not found.", 400));

  // Lost in transport: it may exist, and the message says how to find it.
  fault(Object{{"method", "POST"}, {"path", kLBs}, {"reset", true}});
  r = create({});
  EXPECT_EQ(r.exit, 1);
  const Value err = errorOf(r);
  EXPECT_EQ(err.getString("code"), "connection_error");
  const std::string message = err.getString("message");
  EXPECT_EQ(message.rfind("the create request for \"web\" failed in transport (", 0), 0u) << message;
  EXPECT_TRUE(EndsWith(message, " (HTTP 0)); whether Octavia accepted it before the connection died is not knowable "
                                "from here — run `vesk network lb list` and delete an orphan named \"web\" before "
                                "retrying, or the retry adds a second one"))
      << message;

  // Accepted without an id: nothing can address it, not even a rollback.
  control("DELETE", "/requests");
  fault(Object{{"method", "POST"}, {"path", kLBs}, {"status", 201}, {"json", Object{{"loadbalancer", Object{}}}}});
  r = create({});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(veskjson::Write(errorOf(r)), errorText("error",
                                      "the load balancer was accepted but Octavia returned no id, so nothing here can "
                                      "address it — not even a rollback; check `vesk network lb list` for an orphan "
                                      "named \"web\" before retrying",
                                      0));
  EXPECT_EQ(requests().size(), 1u);
}

// ---- the listener security group ----

TEST_F(LB, ListenerGroupFailuresKeepTheLoadBalancer) {
  const struct {
    const char* name;
    Value fault;
    std::string step;
    bool internetFacing;
    bool groupMade, ruleMade;
  } cases[] = {
      {"the group is refused",
       Object{{"method", "POST"}, {"path", kNeutron + "security-groups"}, {"status", 403},
              {"json", Object{{"detail", "security group quota reached"}}}},
       "creating the listener security group failed: security group quota reached (HTTP 403) — ", false, false, false},
      {"the rule is refused",
       Object{{"method", "POST"}, {"path", kNeutron + "security-group-rules"}, {"status", 409}},
       "opening the listener port on the security group failed: Conflict (HTTP 409) — ", false, true, false},
      {"the port cannot be read",
       Object{{"method", "GET"}, {"path", kNeutron + "ports/*"}, {"status", 500}},
       "reading the VIP port before attaching the security group failed: Internal Server Error (HTTP 500) — ", false,
       true, true},
      {"the port answer shows no groups",
       Object{{"method", "GET"}, {"path", kNeutron + "ports/*"}, {"status", 200},
              {"json", Object{{"port", Object{{"id", "p"}}}}}},
       "reading the VIP port before attaching the security group failed: Neutron returned no security_groups list "
       "for the port — ",
       false, true, true},
      {"the attach is refused, internet-facing",
       Object{{"method", "PUT"}, {"path", kNeutron + "ports/*"}, {"status", 409}},
       "attaching the security group to the VIP port failed: Conflict (HTTP 409) — ", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fault(c.fault);
    auto r = create(c.internetFacing ? std::vector<std::string>{"--internet-facing"} : std::vector<std::string>{});
    EXPECT_EQ(r.exit, 1);
    const std::string message = errorOf(r).getString("message");
    EXPECT_EQ(message.rfind(c.step, 0), 0u) << message;
    const std::string id = idAfter(message, "load balancer ");
    EXPECT_TRUE(has(message, "load balancer " + id + " (VIP 10.0.0.")) << message;
    EXPECT_EQ(requests("POST", kNeutron + "security-groups").size(), 1u);
    EXPECT_EQ(requests("POST", kNeutron + "security-group-rules").size(), c.groupMade ? 1u : 0u);
    EXPECT_EQ(requests("PUT", kNeutron + "ports/").size(), c.ruleMade && !has(c.step, "reading") ? 1u : 0u)
        << "never a blind write of the port";
    EXPECT_TRUE(requests("DELETE").empty()) << "nothing is removed";
    EXPECT_EQ(lbStored(id).getString("provisioning_status"), "ACTIVE");
    EXPECT_EQ(EndsWith(message,
                       " --internet-facing was NOT attempted: no floating IP and no hostname exist, because publishing "
                       "a VIP that refuses traffic would only hide this behind a name that answers nothing."),
              c.internetFacing)
        << message;
    EXPECT_TRUE(requests("POST", kNeutron + "floatingips").empty());
  }
}

// ---- publishing ----

TEST_F(LB, InternetFacingPublishesThroughTheEdge) {
  auto r = create({"--member-port", "8443", "--member", "10.0.0.21", "--port", "443", "--internet-facing"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value out = Json(r.out);
  const Value lb = Member(out, "loadbalancer");
  const Value fip = Member(out, "floatingip");
  const Value exposure = Member(out, "exposure");
  EXPECT_EQ(only("GET", kNeutron + "networks").getString("query"), "router:external=true");
  const Value fipBody = sent("POST", kNeutron + "floatingips");
  EXPECT_EQ(Member(Member(fipBody, "floatingip"), "port_id").asString(), lb.getString("vip_port_id"));
  EXPECT_EQ(Member(Member(fipBody, "floatingip"), "floating_network_id").asString(),
            stored("floatingips", fip.getString("id")).getString("floating_network_id"));
  EXPECT_EQ(sent("POST", "/v1/edge/exposures"),
            Value(Object{{"name", "web"}, {"target_ip", fip.getString("floating_ip_address")}, {"target_port", 443}}));
  const auto notes = lines(r.err);
  ASSERT_EQ(notes.size(), 2u) << r.err;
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
    SetUp();
    fault(c.fault);
    auto r = create({"--internet-facing"});
    EXPECT_EQ(r.exit, 1);
    const std::string message = errorOf(r).getString("message");
    EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
    EXPECT_EQ(requests("POST", kLBs).size(), c.loadBalancers);
    EXPECT_EQ(requests("POST", kNeutron + "floatingips").size(), c.floatingIPs);
    EXPECT_TRUE(requests("DELETE").empty()) << "nothing is removed";
  }
}

// ---- list, get, delete ----

// On a terminal the build and the teardown show their current step on one line of
// standard error, rewritten in place and cleared before the notes and the result; on a
// pipe not a byte of it appears.
TEST_F(LB, StepsShowOnATerminalOnly) {
  settle(60);
  e2e::Run run;
  run.args = {"network", "lb", "create", "--name", "web", "--subnet", subnet_, "--port", "80",
              "--member-port", "8080", "--member", "10.0.0.11", "-o", "json"};
  run.stdinDevNull = true;
  run.stderrTerminal = true;
  run.terminalColumns = 200;
  auto tty = vesk(run);
  ASSERT_EQ(tty.exit, 0) << tty.err;
  const Value lb = Member(Json(tty.out), "loadbalancer");
  EXPECT_EQ(lb.getString("provisioning_status"), "ACTIVE");
  for (const std::string step : {"creating the load balancer",
                                 "waiting for the load balancer to provision — PENDING_CREATE (0s)",
                                 "creating the listener", "waiting after the listener — PENDING_UPDATE",
                                 "creating the pool", "creating the health monitor",
                                 "waiting before member 1 (10.0.0.11) — ", "adding member 1 (10.0.0.11)",
                                 "waiting for the load balancer to settle — ",
                                 "opening TCP/80 in the listener security group"}) {
    EXPECT_TRUE(has(tty.err, "\r\033[Kvesk: " + step)) << step << "\n" << tty.err;
  }
  // What stays on the screen is the notes alone, and the last line is clean.
  const auto shown = e2e::Screen(tty.err);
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
  ASSERT_EQ(after.size(), 2u) << del.err;
  EXPECT_TRUE(after[0].rfind("vesk: deleted security group web-lb (", 0) == 0) << after[0];
  EXPECT_EQ(after[1], "");

  run.stderrTerminal = false;
  run.args = {"network", "lb", "create", "--name", "web", "--subnet", subnet_, "--port", "80", "-o", "json"};
  auto piped = vesk(run);
  ASSERT_EQ(piped.exit, 0) << piped.err;
  EXPECT_EQ(piped.err.find_first_of("\r\033"), std::string::npos) << piped.err;
  EXPECT_EQ(lines(piped.err).size(), 3u) << piped.err;
}

TEST_F(LB, ListShowsBothFacets) {
  const std::string published = build({"--internet-facing"}, "shop");
  const std::string plain = build({"--manage-security-group=false"}, "api");
  auto r = vesk({"network", "lb", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::map<std::string, Value> byID;
  const Value listed1 = Json(r.out);
  for (const Value& lb : listed1.asArray()) byID[lb.getString("id")] = lb;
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
  EXPECT_FALSE(api.get("security_group_id"));

  auto table = vesk({"network", "lb", "list", "-o", "table"});
  EXPECT_EQ(e2e::Headers(table.out), (std::vector<std::string>{"ID", "NAME", "VIP", "PROVISIONING", "OPERATING",
                                                               "PROVIDER", "SECURITY", "GROUP", "PUBLIC"}));
}

TEST_F(LB, ListFacetsDegradeToUnknown) {
  build({"--internet-facing"}, "shop");
  build({}, "api");
  control("DELETE", "/requests");
  fault(Object{{"method", "GET"}, {"path", kNeutron + "floatingips"}, {"status", 503}});
  auto r = vesk({"network", "lb", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(lines(r.err), (std::vector<std::string>{"vesk: the PUBLIC facet could not be resolved (listing floating IPs: "
                                                    "Service Unavailable (HTTP 503)) — the load balancers are listed anyway"}));
  const Value listed2 = Json(r.out);
  for (const Value& lb : listed2.asArray()) {
    EXPECT_EQ(lb.getString("public"), "unknown");
    EXPECT_EQ(lb.getString("security_group"), lb.getString("name") + "-lb");
  }
  EXPECT_TRUE(requests("GET", "/v1/edge/").empty());

  // Group names unread: every row counts the groups on its own VIP port.
  fault(Object{{"method", "GET"}, {"path", kNeutron + "security-groups"}, {"status", 500}});
  r = vesk({"network", "lb", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.err, "vesk: the SECURITY GROUP facet could not be resolved (listing security groups: Internal "
                         "Server Error (HTTP 500)) — the load balancers are listed anyway"));
  const Value listed3 = Json(r.out);
  for (const Value& lb : listed3.asArray()) {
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
    if (lb.getString("name") == "api") {
      EXPECT_EQ(lb.getString("public"), "internal only");
    } else {
      EXPECT_EQ(lb.getString("public"), "unknown (floating IP " + lb.getString("floating_ip_address") +
                                            " on the VIP; the edge exposure list could not be read)");
    }
  }
}

TEST_F(LB, ListWithoutFloatingIPsReadsNoExposures) {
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
  EXPECT_EQ(requests("GET", kNeutron + "floatingips").back().getString("query"), "port_id=" + port);

  const std::string bare = seed("loadbalancers", Object{{"name", "legacy"}, {"vip_port_id", ""}});
  r = vesk({"network", "lb", "get", bare, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("security_group"), "unknown (the VIP port was not among the ports read)");

  r = vesk({"network", "lb", "get", "no-such-lb", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(errorOf(r).getString("code"), "not_found");
}

TEST_F(LB, DeleteUnwindsAnInternetFacingLoadBalancer) {
  const std::string id = build({"--internet-facing"});
  const Value lb = lbStored(id);
  const std::string port = lb.getString("vip_port_id");
  auto got = Json(vesk({"network", "lb", "get", id, "-o", "json"}).out);
  const std::string groupID = got.getString("security_group_id");
  const std::string address = got.getString("floating_ip_address");
  control("DELETE", "/requests");

  auto r = vesk({"network", "lb", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto notes = lines(r.err);
  ASSERT_EQ(notes.size(), 3u) << r.err;
  EXPECT_TRUE(notes[0].rfind("vesk: deleted edge exposure ", 0) == 0) << notes[0];
  EXPECT_TRUE(EndsWith(notes[0], " stops being served at the edge's next sync"));
  EXPECT_TRUE(notes[1].rfind("vesk: released floating IP " + address + " (", 0) == 0) << notes[1];
  EXPECT_EQ(notes[2], "vesk: deleted security group web-lb (" + groupID +
                          "), which this platform created for the listener port");
  // Exposure, floating IP, load balancer, group: in that order.
  const auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 4u);
  EXPECT_TRUE(has(deletes[0].getString("path"), "/v1/edge/exposures/exp-"));
  EXPECT_TRUE(has(deletes[1].getString("path"), kNeutron + "floatingips/"));
  EXPECT_EQ(deletes[2].getString("path"), kLBs + "/" + id);
  EXPECT_EQ(deletes[3].getString("path"), kNeutron + "security-groups/" + groupID);
  EXPECT_EQ(requests("DELETE", kLBs).at(0).getString("query"), "cascade=true");
  EXPECT_FALSE(exists("ports", port));
}

TEST_F(LB, DeleteReportsWhatRemains) {
  const std::string id = build();
  // An exposure that cannot be deleted keeps the floating IP.
  const std::string shop = build({"--internet-facing"}, "shop");
  control("DELETE", "/requests");
  fault(Object{{"method", "DELETE"}, {"path", "/v1/edge/exposures/*"}, {"status", 500},
               {"json", Object{{"detail", "edge api down"}}}});
  auto r = vesk({"network", "lb", "delete", shop, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto notes = lines(r.err);
  ASSERT_EQ(notes.size(), 3u) << r.err;
  EXPECT_TRUE(EndsWith(notes[0], ") could not be deleted (edge api down (HTTP 500))")) << notes[0];
  const std::string exposure = idAfter(notes[0], "vesk: edge exposure ").substr(0, 16);
  EXPECT_TRUE(has(notes[1], " on the VIP port is KEPT rather than released under a live hostname: 1 of 1 "
                            "exposure(s) targeting it remain — delete them with `vesk edge delete " +
                                exposure + " --yes`, then release the floating IP with `vesk network fip release "))
      << notes[1];
  EXPECT_TRUE(requests("DELETE", kNeutron + "floatingips").empty());

  // A group the networking service still counts as in use stays, reported.
  fault(Object{{"method", "DELETE"}, {"path", kNeutron + "security-groups/*"}, {"status", 409},
               {"json", Object{{"detail", "Security Group in use."}}}});
  r = vesk({"network", "lb", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(has(r.err, "vesk: security group web-lb (")) << r.err;
  EXPECT_TRUE(has(r.err, ") could not be deleted (")) << r.err;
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
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;

  // No terminal and no --yes: approval required before the dry run.
  control("DELETE", "/requests");
  r = vesk({"network", "lb", "delete", "lb-1", "--dry-run", "-o", "json"}, -1);
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(errorOf(r).getString("code"), "approval_required");
  r = vesk({"network", "lb", "delete", "lb-1", "--dry-run", "--yes", "-o", "json"}, -1);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(Object{{"body", Value()},
                                      {"dry_run", true},
                                      {"method", "DELETE"},
                                      {"url", sim().apiURL() + kLBs + "/lb-1?cascade=true"}}));
  EXPECT_EQ(r.err, "vesk: dry run shows the load-balancer delete only; an edge exposure and a floating IP on its VIP "
                   "port are discovered live and removed FIRST, in that order, and a security group named {load "
                   "balancer name}-lb on that same port is removed AFTER the cascade (Neutron refuses to delete a "
                   "group still in use)\n");
  EXPECT_TRUE(everyRequest().empty());
}
