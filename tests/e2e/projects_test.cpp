// Projects through the real binary: listing, creating, contents and deletes.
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

// Runs the project commands of the vesk binary against the simulator and checks three things: the
// exit code, the exact output, and the requests the simulator recorded. Tests build their state
// with add(), which goes through the binary and so leaves a POST in the request log, or with
// serverIn(), which uses the simulator's control interface. Counts over that log cover everything
// sent since it was last cleared, so a test that has set something up first may need to clear it.
// Delete gets the most cases, because it reads the project's name before it asks or sends
// anything.
const std::string kProjects = "/v1/projects";

}  // namespace

class Projects : public e2e::SimTest {
 protected:
  std::string project() const { return sim().seeded().projectID; }
  // Adds a project to the seeded account and returns its id.
  std::string add(const std::string& name) {
    // EXPECT is used because ASSERT needs a function returning void. A failed create therefore
    // yields an empty id and the test goes on, so callers that depend on the project should check
    // for "".
    auto r = vesk({"projects", "create", name, "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.exit == 0 ? Json(r.out).getString("id") : "";
  }
  // A server in the project (the seeded one when empty), for contents and deletes to find.
  std::string serverIn(const std::string& projectID) {
    // The project goes beside the body, not inside it. The returned id lets a test ask the control
    // interface later whether the server still exists.
    return control("POST", "/resources/servers", Object{{"project", projectID}, {"body", Object{{"name", "web"}}}})
        .getString("id");
  }
};

TEST_F(Projects, ListShowsTheAccountLineOnATableAndTheWholeAnswerAsJSON) {
  auto r = vesk({"projects", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string line = "account 100-200-300  ·  tier standard  ·  1 of 3 project(s)\n\n";
  ASSERT_EQ(r.out.substr(0, line.size()), line);
  // The ASSERT above also protects this line: substr throws when the output is shorter than the
  // summary it skips.
  EXPECT_EQ(e2e::Headers(r.out.substr(line.size())), (std::vector<std::string>{"CURRENT", "ID", "NAME", "TIER"}));
  EXPECT_NE(r.out.find(project() + "  sim-project"), std::string::npos) << r.out;

  r = vesk({"project", "ls", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value doc = Json(r.out);
  EXPECT_EQ(doc.getString("account_number_display"), "100-200-300");
  EXPECT_EQ(Member(doc, "held"), Value(1));
  EXPECT_EQ(Member(doc, "limit"), Value(3));
  EXPECT_TRUE(Member(doc, "projects").isArray());
  // One listing as a table and one as JSON, at one request each; the account summary costs no
  // extra call.
  EXPECT_EQ(requests("GET", kProjects).size(), 2u);
}

TEST_F(Projects, ListSummaryPrintsMissingMembersAsNil) {
  fault(Object{{"method", "GET"}, {"path", kProjects}, {"status", 200},
               {"json", Object{{"tier", "growth"}, {"held", 2}, {"limit", 10}, {"projects", Array{}}}}});
  auto r = vesk({"projects", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The faked answer has no account_number_display, hence <nil>. The first two newlines end the
  // summary as in a full listing; the third is all that an empty projects array adds, without a
  // header row.
  EXPECT_EQ(r.out, "account <nil>  ·  tier growth  ·  2 of 10 project(s)\n\n\n");
}

TEST_F(Projects, ListRefusesAnAnswerThatIsNoObject) {
  fault(Object{{"method", "GET"}, {"path", kProjects}, {"status", 200}, {"json", Array{}}});
  auto r = vesk({"projects", "list", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // The HTTP answer was a 200, so the refusal is vesk's own and its envelope carries status 0
  // instead of an HTTP code.
  EXPECT_EQ(r.err, e2e::Envelope("error", "unexpected response shape", 0));
  EXPECT_EQ(r.out, "");
}

TEST_F(Projects, CreateAddsAnAddressableProjectUpToTheTiersCeiling) {
  const std::string staging = add("staging");
  ASSERT_FALSE(staging.empty());
  // Checked while the log holds a single create; the calls below add two more.
  EXPECT_EQ(sent("POST", kProjects), Value(Object{{"name", "staging"}}));
  // The credential addresses the new project at once.
  auto r = vesk({"whoami", "--project", staging, "--query", "project_name"});
  EXPECT_EQ(r.out, "\"staging\"\n") << r.err;

  ASSERT_FALSE(add("research").empty());
  // The seeded project, staging and research make 3 of 3, so this fourth one meets the ceiling.
  r = vesk({"projects", "create", "one-too-many", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("conflict",
                                      "your account holds 3 of the 3 project(s) its tier (standard) grants; raising "
                                      "the ceiling is an operator action",
                                      409));
}

TEST_F(Projects, CreateIsRefusedToAnOperatorCredential) {
  // The account holds 1 of its 3 projects here, so the ceiling cannot be what refuses this create.
  auto r = vesk({"projects", "create", "staging", "-o", "json"}, 1);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("forbidden",
                                      "adding a project is reserved to the account's Propriétaire or Administrateur",
                                      403));
}

// Under --watch a create is sent again every interval until it fails: the second one
// meets the name the first one took.
TEST_F(Projects, CreateUnderWatchRepeatsUntilItFails) {
  auto r = vesk({"projects", "create", "staging", "--watch", "1", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("conflict", "your account already holds a project named staging", 409));
  // The first POST made the project and the second got the 409 that ended the loop. Only 2 of 3
  // projects were held by then, so the conflict comes from the name and not from the ceiling.
  EXPECT_EQ(requests("POST", kProjects).size(), 2u);
}

TEST_F(Projects, ContentsShowWhatAProjectHolds) {
  serverIn(project());
  auto r = vesk({"projects", "contents", project(), "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value doc = Json(r.out);
  EXPECT_EQ(doc.getString("name"), "sim-project");
  EXPECT_EQ(Member(doc, "empty"), Value(false));
  EXPECT_EQ(Member(Member(doc, "resources"), "servers"), Value(1));
  // The trailing slash keeps a plain listing from matching. This has to run before the next
  // command, whose path under /projects/ would match as well.
  EXPECT_EQ(only("GET", kProjects + "/").getString("path"), kProjects + "/" + project() + "/contents");

  r = vesk({"projects", "contents", "nope", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("not_found", "project nope not found", 404));
}

TEST_F(Projects, DeleteTypesTheNameBackAndDestroysWhatIsInside) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
  } cases[] = {
      {"--confirmed asks nothing", {"--confirmed"}},
      {"--yes passes the confirmation", {"--yes"}},
  };
  // Both rounds use the name staging, which works only because the first round's delete frees it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string staging = add("staging");
    const std::string server = serverIn(staging);
    // Drops the requests of the setup and of the previous round, so the checks below see this
    // delete alone.
    control("DELETE", "/requests");
    auto r = vesk(Args({{"projects", "delete", staging, "-o", "json"}, c.flags}));
    ASSERT_EQ(r.exit, 0) << r.err;
    // A plain line whatever the format: the delete's answer is not rendered.
    EXPECT_EQ(r.out, "project staging (" + staging + ") deleted\n");
    EXPECT_EQ(r.err, "");
    // The user typed only the id; the name in the body comes from the one read of the contents
    // checked next.
    EXPECT_EQ(sent("DELETE", kProjects), Value(Object{{"confirm", "staging"}}));
    EXPECT_EQ(requests("GET", kProjects + "/" + staging + "/contents").size(), 1u);
    r = vesk({"projects", "list", "-o", "json", "--query", "held"});
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(sim().control("GET", "/resources/servers/" + server).status, 404) << "the project's server went with it";
  }
}

TEST_F(Projects, DeleteWithoutApprovalSendsNoDelete) {
  const std::string staging = add("staging");
  // Not a row of an approval table: the subject names the project, read before asking.
  auto r = vesk({"projects", "delete", staging, "-o", "json"});
  // Exit 3 marks a missing approval, as opposed to 1 for a refused or failed command.
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, e2e::Envelope("approval_required",
                                 "Delete project staging (" + staging +
                                     ") and EVERY resource in it requires approval — re-run with --yes to confirm",
                                 0));
  EXPECT_TRUE(requests("DELETE").empty());

  e2e::Run yes;
  yes.args = {"projects", "delete", staging};
  // With a terminal on standard input the same command asks instead of failing, and "y" lets the
  // delete through. The DELETE count of 1 below also proves that the first attempt sent none.
  yes.stdinTerminal = true;
  yes.input = "y\n";
  r = vesk(yes);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "Delete project staging (" + staging + ") and EVERY resource in it — continue? [y/N] ");
  EXPECT_EQ(requests("DELETE").size(), 1u);
}

TEST_F(Projects, DeleteUnderDryRunReadsTheNameAndSendsNothing) {
  const std::string staging = add("staging");
  // Removes the create made by add(), so that the total of 1 below can only be the read of the
  // name. The clearing call itself is not counted.
  control("DELETE", "/requests");
  auto r = vesk({"projects", "delete", staging, "--dry-run", "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(Object{{"body", Object{{"confirm", "staging"}}},
                                      {"dry_run", true},
                                      {"method", "DELETE"},
                                      {"url", sim().apiURL() + kProjects + "/" + staging}}));
  EXPECT_EQ(requests().size(), 1u) << "only the read of the project's name";
  EXPECT_TRUE(requests("DELETE").empty());
}

TEST_F(Projects, DeleteWithoutANameToConfirmSendsNothing) {
  // The wildcard covers whichever project is addressed. The read succeeds but gives an empty name,
  // and --confirmed does not get past that: without a name there is nothing to put in the body's
  // confirm member.
  fault(Object{{"method", "GET"}, {"path", kProjects + "/*/contents"}, {"status", 200},
               {"json", Object{{"empty", true}, {"name", ""}}}});
  auto r = vesk({"projects", "delete", project(), "--confirmed", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("error",
                                 "could not read project " + project() + "'s name to confirm the deletion", 0));
  EXPECT_TRUE(requests("DELETE").empty());
}

TEST_F(Projects, DeleteRefusalsOfThePlatformPassThrough) {
  // --confirmed asks nothing, so the request goes out and the 409 is the simulator's answer, shown
  // word for word.
  auto r = vesk({"projects", "delete", project(), "--confirmed", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err,
            e2e::Envelope("conflict",
                          "project sim-project holds the credential making this call; delete it with a credential of "
                          "another project",
                          409));
}
