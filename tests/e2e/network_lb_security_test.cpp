// The listener security group a load balancer build manages, and its failures.
#include <string>
#include <vector>

#include "network_lb_fixture.hpp"

using e2e::EndsWith;
using veskjson::Object;
using veskjson::Value;
using namespace lbtest;

// ---- the listener security group ----

TEST_F(LB, ListenerGroupFailuresKeepTheLoadBalancer) {
  // The steps run in order: create the group, open the port with a rule, read the VIP port, attach
  // the group. groupMade and ruleMade say which of the first two succeeded, and so whether the
  // next request is sent.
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
    // Both branches spell out the vector type because a conditional expression cannot take bare
    // braced lists.
    auto r = create(c.internetFacing ? std::vector<std::string>{"--internet-facing"} : std::vector<std::string>{});
    EXPECT_EQ(r.exit, 1);
    const std::string message = errorOf(r).getString("message");
    EXPECT_EQ(message.rfind(c.step, 0), 0u) << message;
    // The id is the 36 characters after the first "load balancer ". None of the step texts
    // contains those words, so the first match is the one before the id.
    const std::string id = idAfter(message, "load balancer ");
    EXPECT_TRUE(has(message, "load balancer " + id + " (VIP 10.0.0.")) << message;
    EXPECT_EQ(requests("POST", kNeutron + "security-groups").size(), 1u);
    // A refused rule still counts as one request; only a refused group stops the rule from being
    // sent.
    EXPECT_EQ(requests("POST", kNeutron + "security-group-rules").size(), c.groupMade ? 1u : 0u);
    // Only the last case expects a PUT. Both "reading" cases have their rule made but no known
    // group list, and writing security_groups replaces the whole list, so a write then would drop
    // the groups already on the port.
    EXPECT_EQ(requests("PUT", kNeutron + "ports/").size(), c.ruleMade && !has(c.step, "reading") ? 1u : 0u)
        << "never a blind write of the port";
    EXPECT_TRUE(requests("DELETE").empty()) << "nothing is removed";
    EXPECT_EQ(lbStored(id).getString("provisioning_status"), "ACTIVE");
    // Comparing with the flag checks both directions: the sentence must end the message when
    // publishing was asked for, and must be absent when it was not.
    EXPECT_EQ(EndsWith(message,
                       " --internet-facing was NOT attempted: no floating IP and no hostname exist, because publishing "
                       "a VIP that refuses traffic would only hide this behind a name that answers nothing."),
              c.internetFacing)
        << message;
    // This holds for the internet-facing case too, since publishing starts only after the group is
    // attached.
    EXPECT_TRUE(requests("POST", kNeutron + "floatingips").empty());
  }
}
