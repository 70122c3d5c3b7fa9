// The load balancer pieces that need no simulator: the exposure name, the two facets,
// and the listener group's attach over a scripted transport.
#include <gtest/gtest.h>

#include <deque>

#include "cmd/network_lb.hpp"
#include "veskapi/http.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {
namespace {

// Answers requests from a script, in order; records what was sent.
struct Scripted : veskapi::HttpClient {
  std::vector<veskapi::HTTPRequest> sent;
  std::deque<std::pair<int, std::string>> answers;
  veskapi::HTTPResponse Do(const veskapi::HTTPRequest& r) override {
    sent.push_back(r);
    veskapi::HTTPResponse a;
    // The default once the script has run out: an extra request gets a 500 and is still recorded
    // in sent, so it shows up in the counts.
    a.statusCode = 500;
    a.body = R"({"detail":"unscripted"})";
    if (!answers.empty()) {
      // Copies the front entry out before the pop destroys it.
      std::tie(a.statusCode, a.body) = answers.front();
      answers.pop_front();
    }
    a.status = std::to_string(a.statusCode);
    a.headers.emplace_back("Content-Type", "application/json");
    return a;
  }
};

// The caller keeps its own pointer to the same transport, which is how a test reads sent after the
// call. The first URL is the base that the expected request URLs start with.
veskclient::Client over(const std::shared_ptr<Scripted>& http) {
  return veskclient::Client::WithHTTP(http, "https://api.test", "https://factory.test", "https://billing.test", "t", "");
}

Value parse(const std::string& text) { return veskjson::Parse(text); }

// The cases pin lower-casing, '_' and '.' turning into '-', dashes trimmed from both ends, and a
// cut at 30 characters. In the last one the first 30 characters end in a dash, and trimming it
// leaves 29. A name made only of dots gives an empty result.
TEST(LBExposureName, DerivedFromTheName) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"Web_Shop.v2", "web-shop-v2"},
      {"--A--", "a"},
      {"...", ""},
      {"a.-b", "a--b"},  // runs are kept
      {"abcdefghij_abcdefghij.abcdefghij", "abcdefghij-abcdefghij-abcdefgh"},
      {"abcdefghijklmnopqrstuvwxyz012-.abcdefghij", "abcdefghijklmnopqrstuvwxyz012"},  // the dash at the cut goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lbExposureName(c.name), c.want);
  }
}

// In the shared index p1 has a floating IP with two exposures, p2 a floating IP with none, and p9
// is absent. An exposure without a status is shown as pending.
TEST(LBAnnotatePublic, FirstApplicableRow) {
  LBPublicIndex both;
  both.fipByPort["p1"] = parse(R"({"id":"f1","floating_ip_address":"198.18.0.5","port_id":"p1"})");
  both.fipByPort["p2"] = parse(R"({"id":"f2","floating_ip_address":"198.18.0.6","port_id":"p2"})");
  both.exposuresByIP["198.18.0.5"] = {parse(R"({"hostname":"a.edge","status":"active"})"),
                                      parse(R"({"hostname":"b.edge"})")};
  // Keeps the exposures filled in, so the case proves that the unread mark wins over data that is
  // present.
  LBPublicIndex unread = both;
  unread.exposuresUnread = "listing edge exposures: down";
  // Compared as exact JSON text, so key order counts; the expected strings list their keys
  // alphabetically. The longer ones use the R"j( delimiter because they contain )" themselves,
  // which would end a plain raw string early.
  const struct {
    const char* name;
    std::optional<LBPublicIndex> index;
    const char* port;
    const char* want;
  } cases[] = {
      {"no index", std::nullopt, "p1", R"({"public":"unknown","vip_port_id":"p1"})"},
      {"no floating IP", both, "p9", R"({"public":"internal only","vip_port_id":"p9"})"},
      {"exposures unread", unread, "p1",
       R"j({"floating_ip_address":"198.18.0.5","public":"unknown (floating IP 198.18.0.5 on the VIP; the edge exposure list could not be read)","vip_port_id":"p1"})j"},
      {"two exposures, the second pending", both, "p1",
       R"j({"floating_ip_address":"198.18.0.5","public":"a.edge (active), b.edge (pending)","public_hostname":"a.edge","public_status":"active","vip_port_id":"p1"})j"},
      {"a floating IP, no exposure", both, "p2",
       R"j({"floating_ip_address":"198.18.0.6","public":"internal only (floating IP 198.18.0.6 on the VIP, no edge exposure)","vip_port_id":"p2"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value lb = Object{{"vip_port_id", c.port}};
    lbAnnotatePublic(lb, c.index);
    EXPECT_EQ(veskjson::Write(lb), c.want);
  }
}

// Each port sets up one branch: p1 carries the managed group, p2 a group with an empty name, p3 no
// groups, p4 only "web-lb" for the nameless load balancer. The unread case uses p3 on purpose: "0
// group(s)" shows that unread names are reported ahead of the no-group text.
TEST(LBAnnotateSecurity, FirstApplicableRow) {
  LBSecurityIndex index;
  index.groupsByPort = {{"p1", {"g-default", "g-web"}}, {"p2", {"g-default", "g-other"}}, {"p3", {}},
                        {"p4", {"g-web"}}};
  index.nameByID = {{"g-default", "default"}, {"g-web", "web-lb"}, {"g-other", ""}};
  LBSecurityIndex unread = index;
  unread.groupsUnread = "listing security groups: down";
  const struct {
    const char* name;
    std::optional<LBSecurityIndex> index;
    Value lb;
    const char* want;
  } cases[] = {
      {"no index", std::nullopt, Object{{"name", "web"}, {"vip_port_id", "p1"}}, "unknown"},
      {"port not read", index, Object{{"name", "web"}, {"vip_port_id", "p9"}},
       "unknown (the VIP port was not among the ports read)"},
      {"names unread", unread, Object{{"name", "web"}, {"vip_port_id", "p3"}},
       "unknown (0 group(s) on the VIP port; the security-group list could not be read)"},
      {"managed", index, Object{{"name", "web"}, {"vip_port_id", "p1"}}, "web-lb"},
      {"the name on another load balancer's port is not managed", index,
       Object{{"name", "api"}, {"vip_port_id", "p1"}},
       "— not managed by VESK: default, web-lb (the VIP refuses traffic unless one of them allows the listener port)"},
      {"a group without a name shows its id", index, Object{{"name", "web"}, {"vip_port_id", "p2"}},
       "— not managed by VESK: default, g-other (the VIP refuses traffic unless one of them allows the listener "
       "port)"},
      {"no name: never managed", index, Object{{"vip_port_id", "p4"}},
       "— not managed by VESK: web-lb (the VIP refuses traffic unless one of them allows the listener port)"},
      {"no group", index, Object{{"name", "web"}, {"vip_port_id", "p3"}},
       "— no group on the VIP port, so it refuses traffic until one allowing the listener port is attached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and the function writes into the value it is given.
    Value lb = c.lb;
    lbAnnotateSecurity(lb, c.index);
    EXPECT_EQ(lb.getString("security_group"), c.want);
    // The id is set only in the managed case; elsewhere the field is absent and getString gives
    // "". The std::string wrapper makes == compare text and not pointers.
    EXPECT_EQ(lb.getString("security_group_id"), std::string(c.name) == "managed" ? "g-web" : "");
  }
}

// The new group goes last, beside every group already on the port, in their order.
TEST(LBSecureListener, AttachesBesideTheGroupsThere) {
  auto http = std::make_shared<Scripted>();
  // One answer for each request, in order: create the group, add the rule, read the port, write
  // the port.
  http->answers = {{201, R"({"security_group":{"id":"g-new","name":"web-lb"}})"},
                   {201, R"({"security_group_rule":{"id":"r-1"}})"},
                   {200, R"({"port":{"id":"p1","security_groups":["g-default","g-user"]}})"},
                   {200, R"({"port":{"id":"p1"}})"}};
  const Value lb = Object{{"vip_address", "10.0.0.2"}, {"vip_port_id", "p1"}};
  const Value group = lbSecureListener(over(http), "lb-1", lb, "web", "TCP", 443);
  EXPECT_EQ(group.getString("id"), "g-new");
  // An ASSERT, so the test stops here instead of indexing past the end of sent when a request is
  // missing.
  ASSERT_EQ(http->sent.size(), 4u);
  EXPECT_EQ(http->sent[3].method, "PUT");
  EXPECT_EQ(http->sent[3].url, "https://api.test/v1/openstack/network/v2.0/ports/p1");
  EXPECT_EQ(*http->sent[3].body, R"({"port":{"security_groups":["g-default","g-user","g-new"]}})");
}

// Without the port's groups in hand the port is never written.
TEST(LBSecureListener, NeverWritesThePortBlind) {
  const struct {
    const char* name;
    std::pair<int, std::string> portAnswer;
    const char* cause;
  } cases[] = {
      {"read fails", {503, R"({"detail":"neutron down"})"}, "neutron down (HTTP 503)"},
      {"no port object", {200, R"({"ports":[]})"}, "Neutron returned no security_groups list for the port"},
      {"groups not a list", {200, R"({"port":{"security_groups":"g-default"}})"},
       "Neutron returned no security_groups list for the port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<Scripted>();
    // The script stops after the port read. The rule's answer can be "{}" because lbSecureListener
    // does not look at it, and the group's answer needs only an id.
    http->answers = {{201, R"({"security_group":{"id":"g-new"}})"}, {201, "{}"}, c.portAnswer};
    const Value lb = Object{{"vip_address", "10.0.0.2"}, {"vip_port_id", "p1"}};
    try {
      lbSecureListener(over(http), "lb-1", lb, "web", "TCP", 443);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const CliError& e) {
      EXPECT_EQ(e.exit(), 1);
      // rfind with position 0 returns 0 only when the message starts with this text, so step,
      // cause and the opening of the account are pinned while the advice after them may change.
      EXPECT_EQ(std::string(e.what()).rfind(std::string("reading the VIP port before attaching the security group "
                                                        "failed: ") +
                                                c.cause + " — load balancer lb-1 (VIP 10.0.0.2) was created",
                                            0),
                0u)
          << e.what();
    }
    // Group, rule and port read make three; a fourth request would be the write this test rules
    // out.
    EXPECT_EQ(http->sent.size(), 3u);
  }
}

}  // namespace
}  // namespace veskcmd
