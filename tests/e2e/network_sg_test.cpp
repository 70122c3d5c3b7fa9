// Security groups and their rules through the real binary: the named remote, the
// question before SSH is opened to the whole internet, and the annotated rule list.
#include <string>
#include <vector>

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

// Ends in a slash because the tests append collection names straight to it, as in kNet +
// "security-groups/sg-1".
const std::string kNet = e2e::kOpenStack + "network/v2.0/";
const std::string kSSHSubject = "Opening TCP/22 (SSH) to 0.0.0.0/0 exposes SSH to the WHOLE internet — prefer a real "
                                "CIDR (your office/VPN range)";

// Builds the error expected when a command needs a yes and has nobody to ask. Status is 0 because
// no HTTP answer lies behind it, unlike the 409 refusals further down.
Value approval(const std::string& subject) {
  return Object{{"code", "approval_required"},
                {"message", subject + " requires approval — re-run with --yes to confirm"},
                {"status", 0}};
}

}  // namespace

// Tests that need a real group create one through the binary with group() and carry its id into
// later commands. Those that stop at a dry run, a usage error or the unanswered SSH question use
// made-up ids such as sg-1, since nothing gets as far as looking them up.
class NetworkSg : public e2e::SimTest {
 protected:
  // Uses EXPECT because googletest's ASSERT macros cannot be used in a function that returns a
  // value, so after a failed create the test carries on with whatever was printed. The completion
  // and get tests rely on the default name "web".
  std::string group(const std::string& name = "web") {
    auto r = vesk({"network", "sg", "create", "--name", name, "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Json(r.out).getString("id");
  }
};

TEST_F(NetworkSg, DryRunShowsEachRequest) {
  // Rules are a collection of their own: the group's id travels in the body as security_group_id
  // when a rule is added, and is not part of the path.
  const std::string rules = kNet + "security-group-rules";
  expectDryRuns({
      {{"network", "sg", "create", "--name", "web"},
       "POST",
       kNet + "security-groups",
       Object{{"security_group", Object{{"description", ""}, {"name", "web"}}}}},
      {{"network", "sg", "create", "--name", "web", "--description", "front end"},
       "POST",
       kNet + "security-groups",
       Object{{"security_group", Object{{"description", "front end"}, {"name", "web"}}}}},
      {{"network", "sg", "delete", "sg-1", "--yes"}, "DELETE", kNet + "security-groups/sg-1", Value()},
      {{"network", "sg", "rule", "remove", "rule-1", "--yes"}, "DELETE", rules + "/rule-1", Value()},
      {{"network", "sg", "rule", "add", "sg-1", "--protocol", "tcp", "--port-min", "443", "--port-max", "443",
        "--remote-cidr", "0.0.0.0/0"},
       "POST",
       rules,
       Object{{"security_group_rule", Object{{"direction", "ingress"},
                                             {"ethertype", "IPv4"},
                                             {"port_range_max", 443},
                                             {"port_range_min", 443},
                                             {"protocol", "tcp"},
                                             {"remote_ip_prefix", "0.0.0.0/0"},
                                             {"security_group_id", "sg-1"}}}}},
      // No bound given: no port member at all; the protocol goes as typed.
      {{"network", "sg", "rule", "add", "sg-1", "--protocol", "UDP", "--direction", "egress", "--ethertype", "IPv6",
        "--remote-group", "sg-2"},
       "POST",
       rules,
       Object{{"security_group_rule", Object{{"direction", "egress"},
                                             {"ethertype", "IPv6"},
                                             {"protocol", "UDP"},
                                             {"remote_group_id", "sg-2"},
                                             {"security_group_id", "sg-1"}}}}},
      {{"network", "sg", "rule", "add", "sg-1", "--protocol", "TCP", "--remote-cidr", "0.0.0.0/0", "--yes"},
       "POST",
       rules,
       Object{{"security_group_rule", Object{{"direction", "ingress"},
                                             {"ethertype", "IPv4"},
                                             {"protocol", "TCP"},
                                             {"remote_ip_prefix", "0.0.0.0/0"},
                                             {"security_group_id", "sg-1"}}}}},
  });
}

// The guard asks (exit 3 without a terminal, before the dry run) exactly when an
// ingress tcp rule from an open CIDR reaches port 22.
TEST_F(NetworkSg, SSHGuardAsksOnlyForTCP22FromEverywhere) {
  const struct {
    const char* name;
    // Keep --protocol and its value first and the remote flag and its value next, because the loop
    // reads the CIDR by position.
    std::vector<std::string> flags;
    bool asks;
  } cases[] = {
      {"tcp with no range", {"--protocol", "tcp", "--remote-cidr", "0.0.0.0/0"}, true},
      {"port 443 only", {"--protocol", "tcp", "--remote-cidr", "0.0.0.0/0", "--port-min", "443", "--port-max", "443"}, false},
      {"20 to 25", {"--protocol", "tcp", "--remote-cidr", "0.0.0.0/0", "--port-min", "20", "--port-max", "25"}, true},
      {"22 exactly", {"--protocol", "tcp", "--remote-cidr", "0.0.0.0/0", "--port-min", "22", "--port-max", "22"}, true},
      {"from 23 up", {"--protocol", "tcp", "--remote-cidr", "0.0.0.0/0", "--port-min", "23"}, false},
      {"up to 22", {"--protocol", "tcp", "--remote-cidr", "0.0.0.0/0", "--port-max", "22"}, true},
      {"upper-case protocol", {"--protocol", "TCP", "--remote-cidr", "0.0.0.0/0"}, true},
      {"egress", {"--protocol", "tcp", "--remote-cidr", "0.0.0.0/0", "--direction", "egress"}, false},
      {"udp", {"--protocol", "udp", "--remote-cidr", "0.0.0.0/0"}, false},
      {"half the internet is not the set", {"--protocol", "tcp", "--remote-cidr", "0.0.0.0/1"}, false},
      {"an office range", {"--protocol", "tcp", "--remote-cidr", "198.51.100.0/24"}, false},
      {"IPv6 everywhere", {"--protocol", "tcp", "--remote-cidr", "::/0", "--ethertype", "IPv6"}, true},
      {"a remote group", {"--protocol", "tcp", "--remote-group", "sg-2"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // --yes is left out on purpose, as it would answer the question under test. --dry-run keeps
    // the rows that pass the guard from sending anything.
    auto r = vesk(Args({{"network", "sg", "rule", "add", "sg-1"}, c.flags, {"--dry-run", "-o", "json"}}), -1);
    if (!c.asks) {
      EXPECT_EQ(r.exit, 0) << r.err;
      // Reaching the dry run is proof enough that the guard stayed silent; the request bodies are
      // compared in DryRunShowsEachRequest.
      EXPECT_EQ(Member(Json(r.out), "dry_run"), Value(true));
      continue;
    }
    EXPECT_EQ(r.exit, 3);
    // Empty stdout shows that the guard stopped the command before the dry-run document was
    // printed.
    EXPECT_EQ(r.out, "");
    // Index 3 is the value after --remote-cidr: in {"--protocol", "tcp", "--remote-cidr", "::/0",
    // ...} it gives "::/0", which the message must then name.
    const std::string cidr = c.flags[3];
    EXPECT_EQ(ErrorOf(r), approval("Opening TCP/22 (SSH) to " + cidr +
                                   " exposes SSH to the WHOLE internet — prefer a real CIDR (your office/VPN range)"));
  }
  // One check after the loop covers all rows, since the request record is not cleared between
  // them.
  EXPECT_TRUE(requests().empty());
}

TEST_F(NetworkSg, SSHGuardAnsweredAtTheTerminal) {
  // The group has to exist here, because the second run really adds the rule.
  const std::string sg = group();
  e2e::Run no;
  no.args = {"network", "sg", "rule", "add", sg, "--protocol", "tcp", "--port-min", "22", "--port-max", "22",
             "--remote-cidr", "0.0.0.0/0", "-o", "json"};
  // With a terminal on stdin the command asks its question; without one it would end with exit 3,
  // as in the test above.
  no.stdinTerminal = true;
  no.input = "n\n";
  auto r = vesk(no);
  // A refusal by the user is exit 1, distinct from the exit 3 given when nobody could be asked.
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find(kSSHSubject + " — continue? [y/N]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("aborted by user"), std::string::npos) << r.err;
  // Filtered by path because group() has already sent a POST of its own, to security-groups.
  EXPECT_TRUE(requests("POST", kNet + "security-group-rules").empty());

  // Copies the declined run so that the typed answer is the one difference between the two.
  e2e::Run yes = no;
  yes.input = "yes\n";
  r = vesk(yes);
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value rule = Json(r.out);
  EXPECT_EQ(rule.getString("remote_ip_prefix"), "0.0.0.0/0");
  // Compared with the number 22, so a port sent back as the string "22" would fail.
  EXPECT_EQ(Member(rule, "port_range_min"), Value(22));
}

// Refusals of the command itself, in the order it checks them: exit 2, nothing sent.
TEST_F(NetworkSg, RuleAddRefusals) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {"direction case", {"--protocol", "tcp", "--remote-cidr", "10.0.0.0/8", "--direction", "Ingress"},
       e2e::UsageReport("--direction must be ingress or egress")},
      {"ethertype case", {"--protocol", "tcp", "--remote-cidr", "10.0.0.0/8", "--ethertype", "ipv4"},
       e2e::UsageReport("--ethertype must be IPv4 or IPv6")},
      {"no remote", {"--protocol", "tcp"}, e2e::UsageReport("give exactly one of --remote-cidr or --remote-group")},
      {"an empty remote", {"--protocol", "tcp", "--remote-cidr", ""},
       e2e::UsageReport("give exactly one of --remote-cidr or --remote-group")},
      {"port 0 given", {"--protocol", "tcp", "--remote-cidr", "10.0.0.0/8", "--port-min", "0"},
       e2e::UsageReport("ports must be within 1-65535")},
      {"port above the range", {"--protocol", "tcp", "--remote-cidr", "10.0.0.0/8", "--port-max", "65536"},
       e2e::UsageReport("ports must be within 1-65535")},
      {"ports checked before the guard", {"--protocol", "tcp", "--remote-cidr", "0.0.0.0/0", "--port-min", "-1"},
       e2e::UsageReport("ports must be within 1-65535")},
      {"both remotes", {"--protocol", "tcp", "--remote-cidr", "10.0.0.0/8", "--remote-group", "sg-2"},
       "error: if any flags in the group [remote-cidr remote-group] are set none of the others can be; [remote-cidr "
       "remote-group] were all set\n"},
      {"no protocol", {"--remote-cidr", "10.0.0.0/8"}, "error: required flag(s) \"protocol\" not set\n"},
  };
  std::vector<e2e::UsageError> rows;
  for (const auto& c : cases) {
    rows.push_back({Args({{"network", "sg", "rule", "add", "sg-1"}, c.flags}), c.err});
  }
  expectUsageErrors(rows);
}

// The list reads the group and annotates each rule with a port range and a remote,
// in JSON as in the table.
TEST_F(NetworkSg, RuleListAnnotatesPortsAndRemote) {
  const std::string sg = group();
  // Serves as the remote of one rule, so its id must show up behind "group:" in that rule's
  // annotation.
  const std::string other = group("db");
  struct Row {
    const char* name;
    // Leaves out the group and the direction, which are the same for all rows and are added when
    // seeding.
    Object body;
    const char* ports;
    std::string remote;
  };
  // Equal bounds collapse to one number, a missing bound becomes "*", and no usable bound gives
  // "all". So 8000 and 8080 give "8000-8080", a lone 5000 gives "5000-*", and 99.7 is cut to 99.
  // The string "80" is not a number and counts as missing; an empty prefix counts as no remote.
  const std::vector<Row> rows = {
      {"no bounds, no remote", Object{{"protocol", "tcp"}}, "all", "any"},
      {"one port", Object{{"protocol", "tcp"}, {"port_range_min", 443}, {"port_range_max", 443}, {"remote_ip_prefix", "0.0.0.0/0"}},
       "443", "0.0.0.0/0"},
      {"a range from a group", Object{{"protocol", "tcp"}, {"port_range_min", 8000}, {"port_range_max", 8080}, {"remote_group_id", other}},
       "8000-8080", "group:" + other},
      {"only a lower bound", Object{{"protocol", "udp"}, {"port_range_min", 5000}}, "5000-*", "any"},
      {"only an upper bound, fraction dropped", Object{{"protocol", "udp"}, {"port_range_max", 99.7}}, "*-99", "any"},
      {"a bound that is no number", Object{{"protocol", "udp"}, {"port_range_min", "80"}, {"remote_ip_prefix", ""}}, "all",
       "any"},
  };
  // Runs parallel to rows: ids[i] is the rule seeded from rows[i], which both the lookup and the
  // table check depend on.
  std::vector<std::string> ids;
  for (const Row& row : rows) {
    Object body = row.body;
    body.set("security_group_id", sg);
    body.set("direction", "ingress");
    // Seeding instead of running rule add lets in values such as 99.7 and the string "80".
    ids.push_back(seed("security_group_rules", body));
  }
  auto r = vesk({"network", "sg", "rule", "list", sg, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The rules are taken from the group's own document, so the request to look for is the read of
  // the group and not one of the rules collection.
  EXPECT_EQ(only("GET", kNet + "security-groups/" + sg).getString("method"), "GET");
  const Value listed = Json(r.out);
  ASSERT_TRUE(listed.isArray());
  EXPECT_EQ(listed.asArray().size(), rows.size() + 2);  // and the two egress rules every group starts with
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Looked up by id, so the test does not depend on list order and passes over the egress rules.
    // The pointer stays valid because listed outlives the loop.
    const Value* rule = nullptr;
    for (const Value& v : listed.asArray()) {
      if (v.getString("id") == ids[i]) rule = &v;
    }
    // Must be fatal, since the next lines dereference the pointer.
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->getString("ports"), rows[i].ports);
    EXPECT_EQ(rule->getString("remote"), rows[i].remote);
  }

  r = vesk({"network", "sg", "rule", "list", sg, "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Headers(r.out), (std::vector<std::string>{"ID", "DIRECTION", "PROTOCOL", "PORTS", "REMOTE"}));
  // ids[2] is the range from a group. The spacing follows the column widths plus two blanks:
  // "ingress" (7) is padded to DIRECTION (9), hence four spaces, and "tcp" (3) to PROTOCOL (8),
  // hence seven.
  EXPECT_NE(r.out.find(ids[2] + "  ingress    tcp       8000-8080  group:" + other), std::string::npos) << r.out;
}

TEST_F(NetworkSg, RuleAddAndRemoveAgainstThePlatform) {
  const std::string sg = group();
  // Kept in a variable so that the second run is an exact duplicate of the first. Port 443 keeps
  // the SSH guard quiet, so no --yes is needed.
  const std::vector<std::string> add = {"network", "sg", "rule", "add", sg, "--protocol", "tcp", "--port-min", "443",
                                        "--port-max", "443", "--remote-cidr", "0.0.0.0/0", "-o", "json"};
  auto r = vesk(add);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string rule = Json(r.out).getString("id");
  EXPECT_EQ(Json(r.out).getString("security_group_id"), sg);

  // The platform's refusal of a duplicate reaches the user verbatim.
  r = vesk(add);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r), Value(Object{{"code", "conflict"},
                                     {"message", "Security group rule already exists. Rule id is " + rule + "."},
                                     {"status", 409}}));

  // Without --yes the rule must stay in place, because the next command is the one that removes
  // it.
  expectApprovals({{{"network", "sg", "rule", "remove", rule}, "Remove security group rule " + rule}});
  r = vesk({"network", "sg", "rule", "remove", rule, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  only("DELETE", kNet + "security-group-rules/" + rule);
  // What remains are the two egress rules a new group starts with, which have no port bounds and
  // so read "all". A surviving rule would add "443" to the list.
  const Value left = Json(vesk({"network", "sg", "rule", "list", sg, "-o", "json", "--query", "[].ports"}).out);
  EXPECT_EQ(left, Value(Array{"all", "all"}));
}

TEST_F(NetworkSg, GroupLifeCycle) {
  const std::string sg = group();
  auto r = vesk({"network", "sg", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Headers(r.out), (std::vector<std::string>{"ID", "NAME", "DESCRIPTION"}));
  // The test never made this group, so the row shows that the list includes the project's default
  // one.
  EXPECT_NE(r.out.find("Default security group"), std::string::npos) << r.out;

  expectApprovals({{{"network", "sg", "delete", sg}, "Delete security group " + sg}});

  // The filter yields a list of ids; the pipe ends that projection so that [0] picks the first id
  // of the whole list, printed as a JSON string.
  const std::string defaultGroup =
      Json(vesk({"network", "sg", "list", "-o", "json", "--query", "[?name=='default'].id | [0]"}).out).asString();
  // --yes settles the command's own question, so the refusal that follows can only be the
  // platform's.
  r = vesk({"network", "sg", "delete", defaultGroup, "--yes"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r), Value(Object{{"code", "conflict"},
                                     {"message", "Insufficient rights for removing default security group."},
                                     {"status", 409}}));

  r = vesk({"network", "sg", "delete", sg, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Asks the simulator's store directly, so the proof does not rest on what the command reported.
  EXPECT_EQ(sim().control("GET", "/resources/security_groups/" + sg).status, 404);
}

TEST_F(NetworkSg, GetShowsTheGroupWithItsRules) {
  const std::string sg = group();
  // Needs no --yes, because the SSH guard concerns tcp only.
  auto r = vesk({"network", "sg", "rule", "add", sg, "--protocol", "udp", "--remote-cidr", "10.0.0.0/8", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string rule = Json(r.out).getString("id");
  r = vesk({"network", "sg", "get", sg, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("id"), sg);
  EXPECT_EQ(Json(r.out).getString("name"), "web");
  const Value rules = Member(Json(r.out), "security_group_rules");
  ASSERT_TRUE(rules.isArray()) << r.out;
  bool found = false;
  // Searches the rules instead of comparing the whole list, which also holds the egress rules a
  // new group starts with.
  for (const Value& v : rules.asArray()) found = found || v.getString("id") == rule;
  EXPECT_TRUE(found) << r.out;
  expectRefusals({{{"network", "sg", "get", "no-such"}, "not_found", "Security group no-such does not exist"}});
}

TEST_F(NetworkSg, CompletesIDs) {
  const std::string sg = group();
  // The last word is the one being completed; empty means that nothing has been typed yet. The
  // third row completes the value of a flag, not an argument.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"delete", ""}, {"get", ""}, {"rule", "add", sg, "--remote-group", ""}}) {
    SCOPED_TRACE(words.back());
    auto r = vesk(Args({{"__complete", "network", "sg"}, words}));
    // A candidate line is the id, a tab and the group's name as its description.
    EXPECT_NE(r.out.find(sg + "\tweb\n"), std::string::npos) << r.out;
  }
  auto r = vesk({"network", "sg", "rule", "add", sg, "--protocol", "udp", "--remote-cidr", "10.0.0.0/8", "-o", "json"});
  const std::string rule = Json(r.out).getString("id");
  r = vesk({"__complete", "network", "sg", "rule", "remove", ""});
  // A rule has no name to show, so its id is followed directly by the line end, without a tab.
  EXPECT_NE(r.out.find(rule + "\n"), std::string::npos) << r.out;
}
