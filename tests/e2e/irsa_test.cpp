// Workload identity configurations per cluster through the real binary.
#include <algorithm>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::ErrorOf;
using e2e::Json;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// The collection's path; a single configuration is addressed by appending "/" and its id.
const std::string kPath = "/v1/workload-identity";

}  // namespace

class Irsa : public e2e::SimTest {};

TEST_F(Irsa, DryRunShowsEachWrite) {
  expectDryRuns({
      {{"irsa", "create", "demo"}, "POST", kPath, Object{{"cluster_id", "demo"}}},
      {{"irsa", "delete", "wi-1"}, "DELETE", kPath + "/wi-1", Value()},
  });
}

// Create renders a one-row table (a one-element array under json); show lists; delete prints its line.
TEST_F(Irsa, CreateShowDelete) {
  auto r = vesk({"irsa", "show", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // With nothing configured, the output must still be an empty JSON array, which a script can
  // iterate over.
  EXPECT_EQ(Json(r.out), Value(Array{}));

  // The cluster has to exist first, as creation for an unknown one is refused (see
  // PlatformRefusals).
  seed("clusters", Object{{"name", "demo"}});
  r = vesk({"irsa", "create", "demo", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value made = Json(r.out);
  ASSERT_TRUE(made.isArray());
  ASSERT_EQ(made.asArray().size(), 1u);
  const std::string id = made.asArray()[0].getString("id");
  EXPECT_EQ(made.asArray()[0].getString("cluster_id"), "demo");
  EXPECT_EQ(sent("POST", kPath), Value(Object{{"cluster_id", "demo"}}));

  // The same cluster a second time: the configuration made above is still there, so this create
  // must fail.
  r = vesk({"irsa", "create", "demo", "-o", "table"});
  EXPECT_EQ(r.exit, 1);
  r = vesk({"irsa", "show", "-o", "table"});
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"ID", "CLUSTER", "ISSUER", "STATUS", "CREATED"}));
  // The CLUSTER column is 7 + 2 = 9 characters wide, hence "demo" and five spaces. Only the start
  // of the issuer is compared.
  EXPECT_NE(r.out.find(id + "  demo     https://oidc.vesk-sim.test/"), std::string::npos) << r.out;

  r = vesk({"irsa", "delete", id, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The confirmation stays a plain line even under -o json, so it is compared as text and not
  // parsed.
  EXPECT_EQ(r.out, "Workload identity " + id + " deleted\n");
  r = vesk({"irsa", "show", "-o", "json"});
  EXPECT_EQ(Json(r.out), Value(Array{}));
}

TEST_F(Irsa, TableOfACreate) {
  seed("clusters", Object{{"name", "demo"}});
  auto r = vesk({"irsa", "create", "demo", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Unlike the table of show, this one has no CREATED column.
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"ID", "CLUSTER", "ISSUER", "STATUS"}));
  // Two line ends: the header and the single row.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
}

TEST_F(Irsa, PlatformRefusals) {
  // The phase is set explicitly so that the cluster exists but is not ready, which separates the
  // conflict from the not_found of an unknown cluster.
  seed("clusters", Object{{"name", "young"}, {"phase", "provisioning"}});
  expectRefusals({
      {{"irsa", "create", "nope"}, "not_found", "cluster nope not found"},
      {{"irsa", "create", "young"}, "conflict", "cluster young is provisioning; enable workload identity once it is ready"},
      {{"irsa", "delete", "wi-0"}, "not_found", "workload identity config wi-0 not found"},
  });
}

// Under --watch every command repeats, a delete too: its second round finds nothing and ends the watch.
TEST_F(Irsa, DeleteUnderWatchEndsOnTheSecondRound) {
  seed("clusters", Object{{"name", "demo"}});
  // The query picks the id out of the one-element array; the output is a JSON string, so it is
  // parsed to drop the quotes.
  auto r = vesk({"irsa", "create", "demo", "-o", "json", "--query", "[0].id"});
  const std::string id = Json(r.out).asString();
  r = vesk({"irsa", "delete", id, "--watch", "1", "-o", "json"});
  // The exit code and the error come from the second round, while standard output keeps the line
  // of the first.
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "Workload identity " + id + " deleted\n");
  EXPECT_EQ(ErrorOf(r).getString("code"), "not_found");
  // One DELETE that succeeded and one answered with not_found; a third would mean that the watch
  // went on after the error.
  EXPECT_EQ(requests("DELETE", kPath).size(), 2u);
}
