// VM autoscaling groups of the factory through the real binary.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::ErrorOf;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// The collection path; a single group is addressed by its name below it, as in kGroups + "/web".
const std::string kGroups = "/factory/v1/asgs";
// Leaves out --min and --max, so a test that means to get past the flag checks has to add them.
const std::vector<std::string> kCreate = {"asg", "create", "web", "--flavor", "m1.small", "--image", "Ubuntu-24.04"};

}  // namespace

class Asg : public e2e::SimTest {};

// The create body holds what was set, the defaults of --desired and --cooldown never on their own.
TEST_F(Asg, DryRunShowsEachRequest) {
  // The health check goes out even when no flag asks for it, unlike --desired and --cooldown,
  // whose defaults stay out of the body.
  const Value nova = Object{{"type", "nova"}};
  // Each row gives the command, the method, the path and the body, with a null Value where no body
  // is sent. Zeros that were set must survive: --min 0, --health-check-port 0 and --desired 0 all
  // reach the body, so whether a flag goes out depends on its being given and not on its value.
  expectDryRuns({
      {Args({kCreate, {"--min", "2", "--max", "5"}}),
       "POST",
       kGroups,
       Object{{"flavor", "m1.small"}, {"health_check", nova}, {"image", "Ubuntu-24.04"}, {"max", 5}, {"min", 2},
              {"name", "web"}}},
      {Args({kCreate, {"--min", "1", "--max", "5", "--desired", "2", "--network", "net-1", "--user-data", "#cloud-config",
                       "--health-check", "tcp", "--health-check-port", "80", "--lb-pool", "pool-1",
                       "--lb-pool-member-port", "8080", "--scale-out-alarm", "cpu-high", "--scale-in-alarm", "cpu-low",
                       "--cooldown", "300"}}),
       "POST",
       kGroups,
       Object{{"cooldown_seconds", 300},
              {"desired", 2},
              {"flavor", "m1.small"},
              {"health_check", Object{{"port", 80}, {"type", "tcp"}}},
              {"image", "Ubuntu-24.04"},
              {"lb_pool_id", "pool-1"},
              {"lb_pool_member_port", 8080},
              {"max", 5},
              {"min", 1},
              {"name", "web"},
              {"network", "net-1"},
              {"scale_in_alarm", "cpu-low"},
              {"scale_out_alarm", "cpu-high"},
              {"user_data", "#cloud-config"}}},
      {Args({kCreate, {"--min", "0", "--max", "1", "--health-check", "tcp", "--health-check-port", "0"}}),
       "POST",
       kGroups,
       Object{{"flavor", "m1.small"}, {"health_check", Object{{"port", 0}, {"type", "tcp"}}}, {"image", "Ubuntu-24.04"},
              {"max", 1}, {"min", 0}, {"name", "web"}}},
      {{"asg", "update", "web", "--desired", "0"}, "PATCH", kGroups + "/web", Object{{"desired", 0}}},
      {{"asg", "update", "web", "--min", "2", "--max", "4"}, "PATCH", kGroups + "/web", Object{{"max", 4}, {"min", 2}}},
      {{"asg", "delete", "web", "--yes"}, "DELETE", kGroups + "/web", Value()},
  });
}

TEST_F(Asg, DefinitionChecksSendNothing) {
  // Each row pairs a command with the whole error text. Without --desired the range check uses min
  // in its place, so --min 3 --max 2 is reported as desired=3. An explicit --desired 0 is not
  // taken as unset: it fails 1 <= 0, and does so under --dry-run too. A missing required flag is
  // reported as a plain error line, without the UsageReport form.
  expectUsageErrors({
      {Args({kCreate, {"--min", "1", "--max", "2", "--health-check", "http"}}),
       e2e::UsageReport("--health-check \"http\" is not a health check type: 'nova' trusts Nova's own instance status, 'tcp' "
       "additionally requires a TCP connect on --health-check-port")},
      {Args({kCreate, {"--min", "1", "--max", "2", "--health-check", "tcp"}}),
       e2e::UsageReport("--health-check tcp needs --health-check-port — without one there is nothing to probe; use --health-check nova "
       "to rely on Nova's own instance status instead")},
      {Args({kCreate, {"--min", "1", "--max", "2", "--lb-pool", "p"}}),
       e2e::UsageReport("--lb-pool and --lb-pool-member-port come together: the pool names where members register, the port names what "
       "they register as — one without the other configures nothing")},
      {Args({kCreate, {"--min", "1", "--max", "2", "--lb-pool-member-port", "8080"}}),
       e2e::UsageReport("--lb-pool and --lb-pool-member-port come together: the pool names where members register, the port names what "
       "they register as — one without the other configures nothing")},
      {Args({kCreate, {"--min", "3", "--max", "2"}}), e2e::UsageReport("min <= desired <= max must hold: min=3, desired=3, max=2")},
      {Args({kCreate, {"--min", "1", "--max", "5", "--desired", "0", "--dry-run"}}),
       e2e::UsageReport("min <= desired <= max must hold: min=1, desired=0, max=5")},
      {{"asg", "update", "web"}, e2e::UsageReport("nothing to update: set at least one of --min, --max, --desired")},
      {{"asg", "create", "web", "--image", "i", "--min", "1", "--max", "2"}, "error: required flag(s) \"flavor\" not set\n"},
  });
  // Without --yes the deletion has to be approved; the second string is the action the user is
  // asked about. The other deletions in these tests pass --yes.
  expectApprovals({{{"asg", "delete", "web"},
                         "Delete autoscaling group web (members drain from the LB pool first, instances are deleted "
                         "after the drain window)"}});
}

// A port with the nova check is named as unused and left out of the body.
TEST_F(Asg, NovaCheckIgnoresThePort) {
  auto r = vesk(Args({kCreate, {"--min", "1", "--max", "2", "--health-check-port", "80", "-o", "json"}}));
  ASSERT_EQ(r.exit, 0) << r.err;
  // A warning and not a refusal: the exit code is 0 and the group is still created.
  EXPECT_EQ(r.err, "vesk: --health-check-port is unused — --health-check is 'nova', so nothing probes a port\n");
  // Checks the body the service received. Comparing the whole member shows that no port was sent
  // along with the type.
  EXPECT_EQ(Member(sent("POST", kGroups), "health_check"), Value(Object{{"type", "nova"}}));
}

// Create, reconcile, move by hand, delete drain-first.
TEST_F(Asg, Lifecycle) {
  auto r = vesk(Args({kCreate, {"--min", "1", "--max", "5", "--desired", "2", "-o", "json"}}));
  ASSERT_EQ(r.exit, 0) << r.err;
  // The create answer shows the group before its instances are up; the get that follows finds it
  // stable, with current equal to the desired 2.
  EXPECT_EQ(Member(Json(r.out), "status"), Value("reconciling"));

  r = vesk({"asg", "get", "web", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value group = Json(r.out);
  EXPECT_EQ(Member(group, "status"), Value("stable"));
  EXPECT_EQ(Member(group, "current"), Value(2));
  EXPECT_EQ(Member(group, "degraded"), Value(Array{}));
  // Has to be an ASSERT, since the next line indexes the first member.
  ASSERT_EQ(Member(group, "members").asArray().size(), 2u);
  // rfind from position 0 tests the prefix: members are named after their group, with a dash.
  EXPECT_EQ(Member(group, "members").asArray()[0].getString("name").rfind("web-", 0), 0u);

  r = vesk({"asg", "list", "-o", "table"});
  EXPECT_EQ(e2e::Headers(r.out),
            (std::vector<std::string>{"NAME", "MIN", "MAX", "DESIRED", "CURRENT", "STATUS", "COOLDOWN-UNTIL"}));
  r = vesk({"asg", "list", "-o", "json", "--query", "[].name"});
  EXPECT_EQ(Json(r.out), Value(Array{"web"}));

  r = vesk({"asg", "update", "web", "--desired", "3", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Moving desired by hand starts a cooldown, so the answer carries a time where there would
  // otherwise be null.
  EXPECT_FALSE(Member(Json(r.out), "cooldown_until").isNull());
  EXPECT_EQ(vesk({"asg", "get", "web", "-o", "json", "--query", "current"}).out, "3\n");

  // Comes before the delete so that it applies to that operation: the checks below need the group
  // still in its deleting state, with a member draining.
  settle(60000);
  r = vesk({"asg", "delete", "web", "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value deleting = Json(r.out);
  EXPECT_EQ(Member(deleting, "status"), Value("deleting"));
  EXPECT_EQ(Member(deleting, "members").asArray()[0].getString("drain"), "draining");
}

TEST_F(Asg, FactoryRefusals) {
  // The state the rows below are judged against: web holds 2 instances, with min 1 and max 5.
  ASSERT_EQ(vesk(Args({kCreate, {"--min", "1", "--max", "5", "--desired", "2"}})).exit, 0);
  // A std::string, so that the literals in the rows can be joined to it with +.
  const std::string tail = " of the tier's grant; lower desired or max, or move the project to a larger tier";
  // An update is checked after merging it with the stored group: --min 3 alone fails against the
  // stored desired 2. Admission adds the wanted desired to what the project's other groups hold
  // and compares the sum with 20. For web itself that is 0 + 25 > 20, its own 2 not counted; for
  // the new group it is 2 + 19 = 21 > 20. The max of 60 plays no part in that sum. The second row
  // raises max to 30 as well, since otherwise desired=25 would fail the range check before
  // admission.
  expectRefusals({
      {{"asg", "update", "web", "--min", "3"}, "validation_error",
       "min <= desired <= max must hold after the update: min=3, desired=2, max=5 — send --desired in the same call "
       "to move it"},
      {{"asg", "update", "web", "--max", "30", "--desired", "25"}, "conflict",
       "tenant-quota admission refused desired=25 (0 instance(s) held by the project's other groups): instances 25 > "
       "20" + tail},
      {{"asg", "create", "big", "--flavor", "m1.small", "--image", "Ubuntu-24.04", "--min", "1", "--max", "60",
        "--desired", "19"},
       "conflict",
       "tenant-quota admission refused desired=19 (2 instance(s) held by the project's other groups): instances 21 > "
       "20" + tail},
      {{"asg", "create", "odd", "--flavor", "m9.huge", "--image", "Ubuntu-24.04", "--min", "0", "--max", "1"}, "validation_error",
       "flavor m9.huge does not exist"},
      {Args({kCreate, {"--min", "0", "--max", "1"}}), "conflict", "group web already exists"},
      {{"asg", "get", "nope"}, "not_found", "group nope not found"},
  });
}

// Admission fails closed when the quota cannot be read; shrinking needs no admission.
TEST_F(Asg, GrowthFailsClosed) {
  ASSERT_EQ(vesk(Args({kCreate, {"--min", "1", "--max", "5", "--desired", "2"}})).exit, 0);
  // Set after the create, because creating a group goes through quota admission as well.
  control("PUT", "/asg", Object{{"quota_unreadable", true}});
  auto r = vesk({"asg", "update", "web", "--desired", "3", "-o", "json"});
  EXPECT_EQ(Json(r.err), e2e::ErrorDoc("upstream_error",
                                       "the tenant quota could not be read; growth fails closed — retry shortly", 503));
  // Going from 2 to 1 succeeds while the quota is still unreadable.
  r = vesk({"asg", "update", "web", "--desired", "1", "-o", "json"});
  EXPECT_EQ(r.exit, 0) << r.err;
}

// Alarms name the user's own; one that does not resolve is reported, and resolves once it exists.
TEST_F(Asg, UnresolvedAlarmsAreDegraded) {
  // Seeded before the create, whose own answer is checked for degraded entries. Of the two alarms
  // named below just cpu-low exists, so cpu-high is the one reported.
  seed("alarms", Object{{"name", "cpu-low"}});
  auto r = vesk(Args({kCreate, {"--min", "1", "--max", "3", "--scale-out-alarm", "cpu-high", "--scale-in-alarm",
                                "cpu-low", "-o", "json", "--query", "degraded"}}));
  ASSERT_EQ(r.exit, 0) << r.err;
  // An unresolved alarm does not fail the create; the group exists and can still be scaled by
  // hand.
  EXPECT_EQ(Json(r.out), Value(Array{"scale_out_alarm cpu-high does not resolve to an alarm of this project; the "
                                     "group scales manually only until it does"}));
}

TEST_F(Asg, PlatformAdminNeedsAProject) {
  auto r = vesk(Args({kCreate, {"--min", "1", "--max", "2", "-o", "json"}}), -1,
                {{"VESK_API_KEY", sim().seeded().platformKey.apiKey()}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r).getString("code"), "forbidden");
  EXPECT_EQ(ErrorOf(r).getString("message"),
            "a platform-admin token without project scope cannot own a group: its instances boot under the "
            "project's application credential — address a project with X-VESK-Project");
  // With a project addressed, the same key may.
  r = vesk(Args({kCreate, {"--min", "1", "--max", "2", "--project", sim().seeded().projectID}}), -1,
           {{"VESK_API_KEY", sim().seeded().platformKey.apiKey()}});
  // The name web is still free here because the refused create above made no group.
  EXPECT_EQ(r.exit, 0) << r.err;
}

TEST_F(Asg, CompletesGroupNames) {
  // With min 0 and no --desired the group asks for no instances; its name must be offered all the
  // same.
  ASSERT_EQ(vesk(Args({kCreate, {"--min", "0", "--max", "1"}})).exit, 0);
  for (std::string cmd : {"get", "update", "delete"}) {
    // The empty last argument is the word being completed, so no prefix narrows the candidates.
    auto r = vesk({"__complete", "asg", cmd, ""});
    // A candidate line holds the value, a tab and a description, here the name twice. Output after
    // the first candidate is left unchecked.
    EXPECT_EQ(r.out.rfind("web\tweb\n", 0), 0u) << cmd << ": " << r.out;
  }
}
