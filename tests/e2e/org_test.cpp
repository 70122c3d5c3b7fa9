// The organisation through the real binary: users, OUs, deny-only policies and what
// they do to a credential.
#include <csignal>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// These paths have no trailing slash, since the collections themselves are requested too; tests
// add "/" and an id, or "/invite", as needed.
const std::string kUsers = "/v1/org/users";
const std::string kOUs = "/v1/org/ous";
const std::string kPolicies = "/v1/org/policies";

}  // namespace

// Tests use ok() for steps that have to work and call vesk() directly where they examine an exit
// code, an error or table output. Some run the same command again through asPlatformAdmin to show
// that the credential, not the command line, decides the outcome.
class Org : public e2e::SimTest {
 protected:
  // Runs a command that must succeed and returns its JSON output.
  Value ok(std::vector<std::string> args) {
    // Appends the output format itself, so callers pass only the command and its own flags.
    auto r = vesk(Args({args, {"-o", "json"}}));
    EXPECT_EQ(r.exit, 0) << r.err;
    // After a failed run the output is not parsed and a null Value comes back. The failure is
    // recorded without ending the test, so a caller that cannot go on must check the result, as
    // the OU test does with isNull().
    return r.exit == 0 ? Json(r.out) : Value();
  }
};

TEST_F(Org, DryRunsShowEachWrite) {
  // Optional members differ in how they are left out. An invite without --name or --project has no
  // such member, yet always carries a role, customer by default; a policy sends name and target as
  // empty strings. max_tier appears only when given, as 0 is a real cap, and "+1" is sent as the
  // number 1. Repeated and comma-separated --deny-method values join into one list: "POST,PUT" and
  // "DELETE" give three methods. A single deny flag still produces a rule with both lists, one of
  // them empty.
  expectDryRuns({
      {{"org", "user", "invite", "--email", "jane@example.com"}, "POST", kUsers + "/invite",
       Object{{"email", "jane@example.com"}, {"role", "customer"}}},
      {{"org", "user", "invite", "--email", "jane@example.com", "--name", "Jane", "--role", "customer-admin",
        "--project", "p1"},
       "POST", kUsers + "/invite",
       Object{{"display_name", "Jane"}, {"email", "jane@example.com"}, {"project_id", "p1"}, {"role", "customer-admin"}}},
      {{"org", "user", "invite", "--email", "ops@vesk.cloud", "--role", "admin"}, "POST", kUsers + "/invite",
       Object{{"email", "ops@vesk.cloud"}, {"role", "admin"}}},
      {{"org", "user", "remove", "u-1", "--yes"}, "DELETE", kUsers + "/u-1", Value()},
      {{"org", "user", "billing", "u-1", "--enable"}, "PUT", kUsers + "/u-1/billing", Object{{"enabled", true}}},
      {{"org", "user", "billing", "u-1", "--disable"}, "PUT", kUsers + "/u-1/billing", Object{{"enabled", false}}},
      {{"org", "ou", "create", "prod.eu-west", "--name", "EU West"}, "POST", kOUs,
       Object{{"name", "EU West"}, {"path", "prod.eu-west"}}},
      {{"org", "ous", "create", "prod"}, "POST", kOUs, Object{{"name", ""}, {"path", "prod"}}},
      {{"org", "ou", "delete", "prod.eu-west"}, "DELETE", kOUs + "/prod.eu-west", Value()},
      {{"org", "policy", "create", "--max-tier", "0"}, "POST", kPolicies,
       Object{{"max_tier", 0}, {"name", ""}, {"target", ""}}},
      {{"org", "policy", "create", "--deny-path", "/v1/buckets"}, "POST", kPolicies,
       Object{{"deny", Array{Object{{"methods", Array{}}, {"paths", Array{"/v1/buckets"}}, {"reason", ""}}}},
              {"name", ""},
              {"target", ""}}},
      {{"org", "policies", "create", "--target", "staging", "--name", "no-writes", "--deny-method", "POST,PUT",
        "--deny-method", "DELETE", "--deny-path", "/v1/buckets", "--max-tier", "+1", "--reason", "frozen"},
       "POST", kPolicies,
       Object{{"deny", Array{Object{{"methods", Array{"POST", "PUT", "DELETE"}},
                                    {"paths", Array{"/v1/buckets"}},
                                    {"reason", "frozen"}}}},
              {"max_tier", 1},
              {"name", "no-writes"},
              {"target", "staging"}}},
      {{"org", "policy", "delete", "pol-1"}, "DELETE", kPolicies + "/pol-1", Value()},
  });
}

TEST_F(Org, LocalRefusalsSendNothing) {
  // Too many flags fail just as too few do: billing refuses both none and two of its switches.
  // Tiers 3, -1 and x share one message, so a number out of range and a word that is no number
  // read the same to the user. A --reason or --name alone does not make a policy, because neither
  // takes any right away.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"org", "user", "list", "--project", "p1", "--all-tenants"},
       "--project names one account and --all-tenants spans every account; pass one or the other"},
      {{"org", "user", "invite"}, "--email is required"},
      {{"org", "user", "invite", "--email", "a@b.c", "--role", "viewer"},
       "--role must be customer, customer-admin, or admin (an VESK colleague)"},
      {{"org", "user", "invite", "--email", "a@b.c", "--role", "customer-viewer"},
       "--role must be customer, customer-admin, or admin (an VESK colleague)"},
      {{"org", "user", "invite", "--email", "a@b.c", "--role", "admin", "--project", "p1"},
       "--role admin adds a colleague to VESK, which is scoped to no account; drop --project, or pick a customer role "
       "to seat this person in that account"},
      {{"org", "user", "billing", "u-1"}, "pass exactly one of --enable / --disable"},
      {{"org", "user", "billing", "u-1", "--enable", "--disable"}, "pass exactly one of --enable / --disable"},
      {{"org", "policy", "create", "--max-tier", "3"}, "--max-tier must be 0, 1 or 2"},
      {{"org", "policy", "create", "--max-tier", "-1"}, "--max-tier must be 0, 1 or 2"},
      {{"org", "policy", "create", "--max-tier", "x"}, "--max-tier must be 0, 1 or 2"},
      {{"org", "policy", "create", "--name", "nothing"},
       "a policy must express something: pass --max-tier, or at least one of --deny-method / --deny-path"},
      {{"org", "policy", "create", "--target", "prod", "--reason", "because"},
       "a policy must express something: pass --max-tier, or at least one of --deny-method / --deny-path"},
  };
  std::vector<e2e::UsageError> rows;
  // The table holds the bare message, and UsageReport builds the full expected text around it.
  for (const auto& c : cases) rows.push_back({c.args, e2e::UsageReport(c.message)});
  expectUsageErrors(rows);
}

TEST_F(Org, UserListAsksForOneAccountOrEvery) {
  auto r = vesk({"org", "user", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"USER", "ID", "EMAIL", "NAME", "ACCOUNT", "STATE", "ROLES"}));
  EXPECT_NE(r.out.find("ada@sim.example"), std::string::npos) << r.out;
  // Without flags the list stops at the caller's own account, so a member of another one must be
  // missing here and appear in the admin's listing below.
  EXPECT_EQ(r.out.find("taken@other.example"), std::string::npos) << "another account's member";
  // The account is implied by the credential: no query is sent unless a flag asks for a different
  // scope.
  EXPECT_EQ(only("GET", kUsers).getString("query"), "");

  r = vesk({"org", "user", "list", "--all-tenants", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // Status 403 shows that the request went out and the platform refused it; the command itself
  // does not judge who may use --all-tenants.
  EXPECT_EQ(r.err, e2e::Envelope("forbidden", "scope=all is reserved to platform admins", 403));
  r = asPlatformAdmin({"org", "user", "list", "--all-tenants", "-o", "json", "--query", "[].email"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("taken@other.example"), std::string::npos) << r.out;
  // Takes the last request, because earlier listings in this test are on record too.
  EXPECT_EQ(requests("GET", kUsers).back().getString("query"), "scope=all");
}

TEST_F(Org, InviteRemoveAndBilling) {
  Value u = ok({"org", "user", "invite", "--email", "jane@example.com", "--name", "Jane Doe"});
  const std::string id = u.getString("user_id");
  // Fatal, because the id becomes part of the paths and commands below.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(sent("POST", kUsers + "/invite"),
            Value(Object{{"display_name", "Jane Doe"}, {"email", "jane@example.com"}, {"role", "customer"}}));

  // A platform admin adds a colleague without a project; anyone else is refused.
  auto r = vesk({"org", "user", "invite", "--email", "ops@vesk.cloud", "--role", "admin", "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("forbidden", "only a platform admin may add an admin", 403));
  // The same command line as the refused one, run with the other credential.
  r = asPlatformAdmin({"org", "user", "invite", "--email", "ops@vesk.cloud", "--role", "admin", "-o", "json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  r = vesk({"org", "user", "invite", "--email", "taken@other.example", "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("conflict", "this address already belongs to another account", 409));

  // Billing is set once, even under --watch: the state is absolute.
  control("DELETE", "/requests");
  // For a command that repeats under --watch this run would go on until interrupted, as policy
  // create does at the end of the file. Here it has to end by itself.
  r = vesk({"org", "user", "billing", id, "--enable", "--watch", "1", "-o", "json", "--query", "billing_access"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Comparing the whole output also proves that one document was printed and not a series.
  EXPECT_EQ(r.out, "true\n");
  EXPECT_EQ(sent("PUT", kUsers + "/" + id + "/billing"), Value(Object{{"enabled", true}}));

  expectApprovals({{{"org", "user", "remove", id}, "Remove org user " + id}});
  // The answer names the removed user, so a script can tell from the output alone what went.
  EXPECT_EQ(ok({"org", "user", "remove", id, "--yes"}), Value(Object{{"removed", true}, {"user_id", id}}));
}

TEST_F(Org, OUsFormATreeAndGoOnlyWhenEmpty) {
  // Tried before prod exists, to show that a missing parent is refused and not created along the
  // way.
  auto r = vesk({"org", "ou", "create", "prod.eu-west", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("not_found", "parent OU prod does not exist; create it first", 404));

  ASSERT_FALSE(ok({"org", "ou", "create", "prod"}).isNull());
  const Value child = ok({"org", "ou", "create", "prod.eu-west", "--name", "EU West"});
  // The parent comes from the path: "prod.eu-west" without its last part is "prod".
  EXPECT_EQ(child.getString("parent"), "prod");
  // Places the project in the OU through the simulator's control interface, which is setup and not
  // a command under test.
  control("PUT", "/projects/" + sim().seeded().projectID, Object{{"ou", "prod.eu-west"}});
  // The filter picks one OU and projects[] flattens its projects, so the result is a plain list of
  // names.
  r = vesk({"org", "ous", "ls", "-o", "json", "--query", "[?path=='prod.eu-west'].projects[].name"});
  EXPECT_EQ(Json(r.out), Value(Array{"sim-project"})) << r.err;

  r = vesk({"org", "ou", "delete", "prod", "-o", "json"});
  // Names the child OU as what stands in the way, so the user knows what to delete first.
  EXPECT_EQ(r.err, e2e::Envelope("conflict", "OU prod is not empty: child OU prod.eu-west hangs off it", 409));
  // Takes the project out again, since prod.eu-west has to be empty before it can be deleted
  // below.
  control("PUT", "/projects/" + sim().seeded().projectID, Object{{"ou", ""}});
  // The platform's answer is dropped for a plain record of what went.
  EXPECT_EQ(ok({"org", "ou", "get", "prod.eu-west"}).getString("name"), "EU West");
  // These carry the plain code "error", in contrast to the not_found that came with status 404 for
  // the missing parent above.
  expectRefusals({{{"org", "ou", "get", "staging"}, "error", "OU staging not found"},
                  {{"org", "policy", "get", "no-such"}, "error", "policy no-such not found"}});
  // The child goes first; in the other order prod would be refused again, as it was a few lines
  // up.
  EXPECT_EQ(ok({"org", "ou", "delete", "prod.eu-west"}), Value(Object{{"deleted", "prod.eu-west"}}));
  EXPECT_EQ(ok({"org", "ou", "delete", "prod"}), Value(Object{{"deleted", "prod"}}));
}

// A policy takes rights away below where it is attached; the organisation's own
// endpoints stay open, so the policy can always be removed again.
TEST_F(Org, PoliciesCapTheTierAndDenyButNeverTheOrganisation) {
  auto r = vesk({"org", "effective", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The starting point: with no policy attached, the table gives way to one sentence.
  EXPECT_EQ(r.out, "project sim-project sits at the account root, and no policy is attached to it\n");

  // Given no target, the policy still covers sim-project, which sits at the account root.
  const Value freeze = ok({"org", "policy", "create", "--name", "freeze", "--max-tier", "0"});
  const std::string freezeID = freeze.getString("id");
  // Reading the policy back must give exactly the object that creating it returned.
  EXPECT_EQ(ok({"org", "policy", "get", freezeID}), freeze);
  // Already a test of the open endpoints: the freeze is in force at this point, yet a further
  // policy can be created. It denies DELETE on /v1/budgets and nothing else.
  const Value noBuckets = ok({"org", "policy", "create", "--deny-method", "DELETE", "--deny-path", "/v1/budgets",
                              "--reason", "budgets stay", "--name", "keep-budgets"});
  r = vesk({"budget", "create", "--amount-cents", "100", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // The refusal names the freeze and not the other policy, because creating a budget is no DELETE.
  // It fails on the tier: the cap is 0 and the action needs 1.
  EXPECT_EQ(r.err, e2e::Envelope("forbidden",
                                 "denied by organization policy freeze (" + freezeID +
                                     "): it caps this project at tier 0 (read-only); this action needs tier 1 "
                                     "(operate)",
                                 403));

  r = vesk({"org", "effective", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The whole table is compared, so spacing counts. <nil> and the empty chain mean that the
  // project is in no OU. Tier 0 is what remains of 2 under the freeze, and the policies appear in
  // the order they were created.
  EXPECT_EQ(r.out, "OU        <nil>  (chain: [])\n"
                   "Tier      0  (without org policy: 2)\n"
                   "Policies  [" + freezeID + " " + noBuckets.getString("id") + "]\n"
                   "Deny      [\n"
                   "  {\n"
                   "    \"methods\": [\n"
                   "      \"DELETE\"\n"
                   "    ],\n"
                   "    \"paths\": [\n"
                   "      \"/v1/budgets\"\n"
                   "    ],\n"
                   "    \"policy_id\": \"" + noBuckets.getString("id") + "\",\n"
                   "    \"policy_name\": \"keep-budgets\",\n"
                   "    \"reason\": \"budgets stay\"\n"
                   "  }\n"
                   "]\n"
                   "Never denied: [/v1/org]\n");
  // Still 2 with both policies attached, as this member gives the tier the credential would have
  // without them.
  r = vesk({"org", "effective", "-o", "json", "--query", "tier_without_org"});
  EXPECT_EQ(r.out, "2\n");

  // The freeze goes through the organisation's endpoints; the deny rule then holds alone.
  EXPECT_EQ(ok({"org", "policy", "delete", freezeID}), Value(Object{{"deleted", freezeID}}));
  // The same kind of request that was refused before: the cap is gone, and the remaining rule does
  // not cover creation.
  ASSERT_EQ(vesk({"budget", "create", "--amount-cents", "100"}).exit, 0);
  // No budget with this id was created. The refusal is 403 and not a missing budget, so the policy
  // is applied before the budget is looked up.
  r = vesk({"budget", "delete", "bud-any", "--yes", "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("forbidden",
                                 "denied by organization policy keep-budgets (" + noBuckets.getString("id") +
                                     "): budgets stay",
                                 403));
}

TEST_F(Org, EffectiveTableFallsBackToTheFixedLine) {
  // Replaces the platform's answer with one that has no project or policy details, leaving the
  // table nothing to show but its fixed sentence.
  fault(Object{{"method", "GET"}, {"path", "/v1/org/effective"}, {"status", 200}, {"json", Object{{"applies", false}}}});
  auto r = vesk({"org", "effective", "-o", "table"});
  EXPECT_EQ(r.out, "No organization policy applies to this credential.\n") << r.err;

  // Valid JSON with status 200, but a string where an object is expected. The command must fail
  // instead of printing it.
  fault(Object{{"method", "GET"}, {"path", "/v1/org/effective"}, {"status", 200}, {"json", "yes"}});
  r = vesk({"org", "effective", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // Status 0 marks an error raised by the command itself, since the HTTP answer was a success.
  EXPECT_EQ(r.err, e2e::Envelope("error", "unexpected response shape", 0));
}

TEST_F(Org, PolicyCreateUnderWatchPostsAgainUntilInterrupted) {
  e2e::Run run;
  run.args = {"org", "policy", "create", "--max-tier", "1", "--watch", "1", "-o", "json"};
  run.stdinDevNull = true;
  // Looks at the output so far and sends the signal once two documents are complete. That proves
  // one repetition without a fixed waiting time, which could be too short on a slow machine.
  run.signalWhen = [](const std::string& out) { return e2e::DocumentsEnded(out) >= 2; };
  run.signal = SIGINT;
  auto r = vesk(run);
  // Interrupting a watch is the normal way to end it, so it counts as success.
  EXPECT_EQ(r.exit, 0) << r.err;
  // At least two, not exactly two, because another round may finish before the signal takes
  // effect.
  EXPECT_GE(e2e::Documents(r.out).size(), 2u);
  // Ties the output to the traffic: each round posts anew and prints its own result, so the two
  // counts must agree.
  EXPECT_EQ(requests("POST", kPolicies).size(), e2e::Documents(r.out).size());
}
