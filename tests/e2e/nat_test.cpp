// This project's NAT gateway through the real binary.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::ErrorOf;
using e2e::Headers;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

const std::string kGateways = "/v1/nat-gateways";

}  // namespace

class Nat : public e2e::SimTest {};

// Neither command shows a request of its own under --dry-run; both show the write
// they would send and send nothing.
TEST_F(Nat, DryRunShowsTheWrite) {
  expectDryRuns({
      {{"nat", "create"}, "POST", kGateways, Object{}},
      {{"nat", "delete", "nat-1"}, "DELETE", kGateways + "/nat-1", Value()},
  });
}

TEST_F(Nat, CreateShowDelete) {
  auto r = vesk({"nat", "create", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The created gateway as a list of one; the body sent is {}, never an empty body.
  const Value out = Json(r.out);
  ASSERT_TRUE(out.isArray());
  ASSERT_EQ(out.asArray().size(), 1u);
  const std::string id = out.asArray()[0].getString("id");
  EXPECT_FALSE(out.asArray()[0].getString("router_id").empty());
  EXPECT_EQ(only("POST", kGateways).getString("body"), "{}");

  r = vesk({"nat", "create", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r), Value(Object{{"code", "conflict"},
                                     {"message", "project sim-project already has a NAT gateway (" + id + "); one per project"},
                                     {"status", 409}}));

  r = vesk({"nat", "show", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Headers(r.out), (std::vector<std::string>{"ID", "ROUTER", "STATUS", "CREATED"}));
  EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
  r = vesk({"nat", "show", "-o", "json", "--query", "[].id"});
  EXPECT_EQ(Json(r.out), Value(Array{id}));

  // The deletion line is plain text whatever the format asked for.
  r = vesk({"nat", "delete", id, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "NAT gateway " + id + " deleted\n");
  only("DELETE", kGateways + "/" + id);

  r = vesk({"nat", "delete", "nat-unknown", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r), Value(Object{{"code", "not_found"}, {"message", "NAT gateway nat-unknown not found"}, {"status", 404}}));
  EXPECT_EQ(r.out, "");
}

TEST_F(Nat, CreateTableShowsTheOneGateway) {
  auto r = vesk({"nat", "create", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Headers(r.out), (std::vector<std::string>{"ID", "ROUTER", "STATUS"}));
  EXPECT_NE(r.out.find("PENDING_CREATE"), std::string::npos) << r.out;
}

// Under --watch even the create repeats, until a repetition fails: the second one
// meets the gateway the first one made.
TEST_F(Nat, WatchRepeatsTheCreateUntilItFails) {
  auto r = vesk({"nat", "create", "--watch", "1", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(e2e::Documents(r.out).size(), 1u) << r.out;
  EXPECT_EQ(Member(ErrorOf(r), "code"), Value("conflict"));
  EXPECT_EQ(requests("POST", kGateways).size(), 2u);
}

TEST_F(Nat, CompletesTheGatewayID) {
  auto r = vesk({"nat", "create", "-o", "json", "--query", "[0].id"});
  const std::string id = Json(r.out).asString();
  r = vesk({"__complete", "nat", "delete", ""});
  EXPECT_EQ(r.out.rfind(id + "\t", 0), 0u) << r.out;
}
