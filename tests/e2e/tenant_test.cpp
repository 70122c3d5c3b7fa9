// Tenant administration through the real binary, as a platform administrator.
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

// Drives the tenant commands as a platform administrator against a simulated platform and checks
// the request body, the printed result and the error envelope. Most tests act on one seeded
// tenant, found through foreignProject. Where a command depends on a tier, a status or an open
// window, tenantState first writes that state into the simulator, so the order of state change and
// command is part of each test. Faults stand in for listing answers of an unusual shape, and the
// request log is cleared where an earlier call would be mistaken for the one under test.
const std::string kTenants = "/v1/tenants";

}  // namespace

// Commands run through admin or adminOK carry the administrator's credential. A direct call to
// vesk uses the fixture's ordinary one, which is how the refusal in ListIsForPlatformAdmins comes
// about.
class Tenant : public e2e::SimTest {
 protected:
  e2e::Result admin(std::vector<std::string> args) { return asPlatformAdmin(std::move(args)); }
  // Runs a command as the platform's administrator that must succeed; its JSON output.
  Value adminOK(std::vector<std::string> args) {
    auto r = admin(Args({args, {"-o", "json"}}));
    // EXPECT, not ASSERT: gtest's fatal form returns void and cannot be used in a function that
    // returns a Value. After a failure the caller gets a null Value, so its own checks fail too
    // instead of parsing output that is not there.
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.exit == 0 ? Json(r.out) : Value();
  }
  std::string foreignProject() const { return sim().seeded().foreignProjectID; }
  // Changes the simulator's record directly, without a vesk command. In window_s, 3600 leaves the
  // grace window open for an hour and -1 puts its end in the past.
  void tenantState(Object state) { control("PATCH", "/tenants/" + foreignProject(), std::move(state)); }
};

TEST_F(Tenant, DryRunsShowEachWrite) {
  const std::string p = "6e32b9eb";
  // The last column is the expected body. A null Value and an empty Object differ:
  // finalize-account without --reason must show {}, while cancel-deletion and the like must show
  // null.
  expectDryRuns({
      {{"tenant", "create", "acme"}, "POST", kTenants, Object{{"name", "acme"}}},
      {{"tenant", "create", "acme", "--tier", "standard"}, "POST", kTenants,
       Object{{"name", "acme"}, {"tier", "standard"}}},
      {{"tenant", "set-tier", p, "--tier", "growth"}, "POST", kTenants + "/" + p + "/tier", Object{{"tier", "growth"}}},
      {{"tenant", "cancel-deletion", p}, "POST", kTenants + "/" + p + "/deletion/cancel", Value()},
      {{"tenant", "network", p}, "POST", kTenants + "/" + p + "/network", Value()},
      {{"tenant", "backfill-tiers", "--yes"}, "POST", kTenants + "/backfill-tiers", Value()},
      {{"tenant", "finalize-account", "900-800-700", "--yes"}, "POST", kTenants + "/accounts/900-800-700/finalize",
       Object{}},
      {{"tenant", "finalize-account", "900-800-700", "--yes", "--reason", "erasure request"}, "POST",
       kTenants + "/accounts/900-800-700/finalize", Object{{"reason", "erasure request"}}},
      {{"tenant", "reopen-account", "900-800-700"}, "POST", kTenants + "/accounts/900-800-700/reopen", Value()},
  });
}

TEST_F(Tenant, ListIsForPlatformAdmins) {
  auto r = vesk({"tenant", "list", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // The refusal is the platform's, so it ends with exit 1 and carries the HTTP status, unlike a
  // usage error.
  EXPECT_EQ(r.err, e2e::Envelope("forbidden", "tenant administration is reserved to platform admins", 403));

  r = admin({"tenant", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"PROJECT", "ID", "NAME", "TIER", "ACCOUNT", "STATUS"}));
  // The gaps of exactly two spaces hold only while this row has the widest cell of each column. A
  // longer tenant name or tier in the seed data would add padding and break the match.
  EXPECT_NE(r.out.find(foreignProject() + "  other-tenant  standard  900-800-700  active"), std::string::npos) << r.out;

  // The listing prints the value of "tenants" without its wrapper. A null there stays null in the
  // JSON output and is not turned into an empty list.
  fault(Object{{"method", "GET"}, {"path", kTenants}, {"status", 200}, {"json", Object{{"tenants", Value()}}}});
  r = admin({"tenant", "list", "-o", "json"});
  EXPECT_EQ(r.out, "null\n");
  // An answer that is already an array has no wrapper to take off and must come through unchanged,
  // even with rows that lack most members.
  fault(Object{{"method", "GET"}, {"path", kTenants}, {"status", 200}, {"json", Array{Object{{"name", "bare"}}}}});
  r = admin({"tenant", "list", "-o", "json"});
  EXPECT_EQ(Json(r.out), Value(Array{Object{{"name", "bare"}}}));
}

// One call makes the whole tenant; its credential is a working API key at once.
TEST_F(Tenant, CreateProvisionsAUsableTenantWithinTheSellableBudget) {
  const Value made = adminOK({"tenant", "create", "acme"});
  EXPECT_EQ(sent("POST", kTenants), Value(Object{{"name", "acme"}}));
  // The request above carried no tier, so this value is the platform's default and not something
  // vesk filled in.
  EXPECT_EQ(made.getString("tier"), "discovery");
  const std::string key = Member(made, "credential").getString("api_key");
  // Fatal, because whoami with an empty key would say nothing about the new credential.
  ASSERT_FALSE(key.empty());
  e2e::Run who;
  who.args = {"whoami", "--query", "tenant_name"};
  // The new key is handed over in the environment, so the tenant name printed below shows which
  // tenant the key belongs to. The quotes in the expected output are there because the queried
  // string is printed as JSON.
  who.env = {{"VESK_API_KEY", key}};
  EXPECT_EQ(vesk(who).out, "\"acme\"\n");

  // Takes 512 vCPU of the budget, so the second enterprise tenant no longer fits. Without this
  // create the next one would succeed.
  ASSERT_FALSE(adminOK({"tenant", "create", "big-1", "--tier", "enterprise"}).isNull());
  auto r = admin({"tenant", "create", "big-2", "--tier", "enterprise", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // Of the 584 committed vCPU, 512 belong to big-1 and the other 72 to the tenants that existed
  // before it. 1024 - 584 leaves 440, less than the 512 needed. Changing the seeded tiers, or the
  // tier acme gets above, changes these numbers.
  EXPECT_EQ(r.err, e2e::Envelope("conflict",
                                 "moving big-2 from no tier to enterprise needs 512 more vCPU: 584 of the 1024 "
                                 "sellable vCPU are committed, leaving 440",
                                 409));
}

TEST_F(Tenant, SetTierNeedsItsFlagAndChangesNothingTwice) {
  expectUsageErrors({{{"tenant", "set-tier", foreignProject()}, "error: required flag(s) \"tier\" not set\n"}});

  // One object: its members as rows, whatever the command's columns.
  auto r = admin({"tenant", "set-tier", foreignProject(), "--tier", "growth", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Rows come in key order. The key column is as wide as previous_tier, 13 characters, plus the
  // gap of two, so every value starts at the sixteenth character.
  EXPECT_EQ(r.out, "KEY            VALUE\nchanged        true\nprevious_tier  standard\nproject_id     " +
                       foreignProject() + "\ntier           growth\n");
  // The table call above already moved the tenant to growth, so the same command now succeeds and
  // reports no change. Swapping the two calls would make this one report true.
  EXPECT_EQ(Member(adminOK({"tenant", "set-tier", foreignProject(), "--tier", "growth"}), "changed"), Value(false));
  r = admin({"tenant", "set-tier", foreignProject(), "--tier", "platinum", "-o", "json"});
  // An unknown tier name is not a usage error of the command line: the code is validation_error.
  EXPECT_EQ(e2e::ErrorOf(r).getString("code"), "validation_error");
}

TEST_F(Tenant, ScheduledDeletionCanBeStoppedInsideItsWindowOnly) {
  tenantState(Object{{"status", "deletion_scheduled"}, {"window_s", 3600}});
  EXPECT_EQ(adminOK({"tenant", "cancel-deletion", foreignProject()}),
            Value(Object{{"deletion_cancelled", true}, {"project_id", foreignProject()}, {"status", "active"}}));
  // The cancel above has made the tenant active again, so a second one finds nothing to stop.
  auto r = admin({"tenant", "cancel-deletion", foreignProject(), "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("conflict", "no deletion is scheduled for tenant other-tenant", 409));
  // Still scheduled, but with the window's end in the past. The refusal must name the closed
  // window and not claim that no deletion was scheduled.
  tenantState(Object{{"status", "deletion_scheduled"}, {"window_s", -1}});
  r = admin({"tenant", "cancel-deletion", foreignProject(), "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("conflict", "the grace window of tenant other-tenant has closed", 409));
}

TEST_F(Tenant, NetworkIsMadeOnce) {
  const Value first = adminOK({"tenant", "network", foreignProject()});
  EXPECT_EQ(Member(first, "created"), Value(true));
  const Value again = adminOK({"tenant", "network", foreignProject()});
  EXPECT_EQ(Member(again, "created"), Value(false));
  // The flag alone would not show that the second call found the same network, so the ids are
  // compared as well.
  EXPECT_EQ(again.getString("network_id"), first.getString("network_id"));
}

TEST_F(Tenant, BackfillAsksFirstAndStampsOnlyTenantsWithoutATier) {
  // Takes the tier away from the seeded tenant, which otherwise has standard. The backfill then
  // has exactly one tenant to stamp and one that it must leave alone, as the two counts below
  // expect.
  tenantState(Object{{"tier", Value()}});
  expectApprovals({{{"tenant", "backfill-tiers"}, "Backfill tier records across EVERY tenant on the platform"}});
  const Value done = adminOK({"tenant", "backfill-tiers", "--yes"});
  EXPECT_EQ(Member(done, "stamped"), Value(Array{"other-tenant"}));
  EXPECT_EQ(Member(done, "already_tiered"), Value(1));
}

TEST_F(Tenant, ClosedAccountsAreReopenedOrFinalised) {
  // The account starts out active, so reopening it is a conflict until tenantState closes it.
  auto r = admin({"tenant", "reopen-account", "900-800-700", "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("conflict", "account 900-800-700 is not closed", 409));

  tenantState(Object{{"status", "closed"}, {"window_s", 3600}});
  EXPECT_EQ(adminOK({"tenant", "reopen-account", "900-800-700"}),
            Value(Object{{"account_number", "900-800-700"}, {"status", "active"}}));

  // Inside the window a reason is the platform's condition; without one the body is {}.
  tenantState(Object{{"status", "closed"}, {"window_s", 3600}});
  // The check below looks up a POST by the path prefix /accounts/, which the two reopen calls
  // above match as well. Clearing the log leaves the finalize call as the only candidate.
  control("DELETE", "/requests");
  r = admin({"tenant", "finalize-account", "900-800-700", "--yes", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(sent("POST", kTenants + "/accounts/"), Value(Object{}));
  // The refusal leaves the account closed, so the next call can finalise it by adding nothing but
  // the reason.
  EXPECT_EQ(e2e::ErrorOf(r).getString("code"), "validation_error");
  const Value gone = adminOK({"tenant", "finalize-account", "900-800-700", "--yes", "--reason", "erasure request"});
  EXPECT_EQ(gone.getString("status"), "finalized");
  EXPECT_EQ(Member(gone, "projects_destroyed"), Value(1));

  r = admin({"tenant", "finalize-account", "900-800-700", "-o", "json"});
  // Exit 3 is the missing confirmation: no --yes and no terminal to ask at. It comes first,
  // although this account has already been finalised.
  EXPECT_EQ(r.exit, 3);
}
