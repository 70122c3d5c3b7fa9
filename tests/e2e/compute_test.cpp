// Compute instances through the real binary against the simulator: request shapes,
// renderings, refusals and the waits after create and delete.
#include <signal.h>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Parse;
using veskjson::Value;

namespace {

const std::string kServers = e2e::kOpenStack + "compute/v2.1/servers";

}  // namespace

class Compute : public e2e::SimTest {
 protected:
  // A settled server of the seeded project; returns its id.
  std::string server(const std::string& status = "ACTIVE", Object body = {}) {
    body.set("status", status);
    return seed("servers", std::move(body));
  }
  Value stored(const std::string& id) { return SimTest::stored("servers", id); }
  // A network of the project with a subnet on that range; returns the network's id.
  std::string network(const std::string& name, const std::string& cidr) {
    auto r = vesk({"network", "vpc", "create", "--name", name, "--cidr", cidr, "-o", "json", "--query", "network.id"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Json(r.out).asString();
  }
};

// ---- create ----

TEST_F(Compute, CreateBodiesFollowTheFlags) {
  auto create = [](std::vector<std::string> flags, const char* server) {
    return e2e::DryRun{Args({{"compute", "instance", "create"}, flags}), "POST", kServers,
                       Object{{"server", Parse(server)}}};
  };
  expectDryRuns({
      create({"--name", "a"}, R"({"name":"a"})"),
      create({"--name", "a", "--count", "1"}, R"({"name":"a"})"),
      create({"--name", "a", "--count", "3"}, R"({"name":"a","min_count":3})"),
      create({"--name", "a", "--network", "n1", "--network", "n2"},
             R"({"name":"a","networks":[{"uuid":"n1"},{"uuid":"n2"}]})"),
      create({"--name", "a", "--network", "n1,n2"}, R"({"name":"a","networks":[{"uuid":"n1,n2"}]})"),
      create({"--name", "web-1", "--image", "Ubuntu-24.04", "--flavor", "m1.small", "--key-name", "ops", "--user-data",
              "not base64 at all"},
             R"({"name":"web-1","imageRef":"Ubuntu-24.04","flavorRef":"m1.small","key_name":"ops","user_data":"not base64 at all"})"),
      create({"--name", "a", "--image", "", "--flavor", "", "--count", "0"}, R"({"name":"a"})"),
      create({"--name", "a", "--wait"}, R"({"name":"a"})"),
  });
}

TEST_F(Compute, CreateWaitsForActiveAndRendersTheCreateAnswer) {
  const std::string n1 = network("app", "10.10.0.0/24");
  control("DELETE", "/requests");
  auto r = vesk({"compute", "instance", "create", "--name", "web", "--flavor", "m1.small", "--image", "img",
                 "--network", n1, "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value created = Json(r.out);
  // What the compute API answered at creation, not the server as the wait last read it.
  EXPECT_EQ(created.getString("status"), "BUILD");
  EXPECT_EQ(created.getString("name"), "web");
  const std::string id = created.getString("id");
  ASSERT_FALSE(id.empty());

  auto posts = requests("POST", kServers);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Member(posts[0], "json"),
            Parse(R"({"server":{"name":"web","flavorRef":"m1.small","imageRef":"img","networks":[{"uuid":")" + n1 +
                  R"("}]}})"));
  auto reads = requests("GET", kServers + "/" + id);
  ASSERT_EQ(reads.size(), 1u);  // the settle time is 0: ACTIVE at the first read
  EXPECT_EQ(stored(id).getString("status"), "ACTIVE");
}

// Each server's address comes from its network's subnet, one free address each, and a
// network named by anything but an existing id is refused as the compute API refuses it.
TEST_F(Compute, CreateTakesAddressesFromTheNetworksSubnet) {
  const std::string app = network("app", "10.10.0.0/24");
  const std::string db = network("db", "192.168.7.0/28");
  auto r = vesk({"compute", "instance", "create", "--name", "web", "--network", app, "--network", db, "--count", "2",
                 "-o", "json", "--query", "addresses"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = vesk({"compute", "instance", "list", "-o", "json", "--query", "[].addresses"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::vector<std::string> seen;
  const Value servers = Json(r.out);
  for (const Value& addresses : servers.asArray()) {
    ASSERT_EQ(addresses.asObject().size(), 2u) << veskjson::Write(addresses);
    const std::string a = Member(addresses, app).asArray().at(0).getString("addr");
    const std::string d = Member(addresses, db).asArray().at(0).getString("addr");
    EXPECT_EQ(a.rfind("10.10.0.", 0), 0u) << a;
    EXPECT_EQ(d.rfind("192.168.7.", 0), 0u) << d;
    EXPECT_NE(a, "10.10.0.1") << "the subnet's gateway";
    seen.push_back(a);
    seen.push_back(d);
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_NE(seen[1], seen[3]);

  const std::string bare = Json(vesk({"network", "vpc", "create", "--name", "bare", "-o", "json", "--query",
                                      "network.id"}).out).asString();
  const std::string ghost = "0b7a5c3e-1d2f-4a6b-8c9d-0e1f2a3b4c5d";
  expectRefusals({
      {{"compute", "instance", "create", "--name", "a", "--network", "app"}, "bad_request",
       "Bad networks format: network uuid is not in proper format (app)"},
      {{"compute", "instance", "create", "--name", "a", "--network", ghost}, "bad_request",
       "Network " + ghost + " could not be found."},
      {{"compute", "instance", "create", "--name", "a", "--network", bare}, "bad_request",
       "Network " + bare + " requires a subnet in order to boot instances on."},
  });
}

// A full subnet fails the build, as the compute service finds out only while building.
TEST_F(Compute, CreateOnAFullSubnetEndsInError) {
  const std::string tiny = network("tiny", "10.9.0.0/30");
  auto r = vesk({"compute", "instance", "create", "--name", "a", "--network", tiny, "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = vesk({"compute", "instance", "create", "--name", "b", "--network", tiny, "--wait", "-o", "json"});
  EXPECT_EQ(r.exit, 5) << r.err;
}

TEST_F(Compute, CreateWaitEndingInErrorExitsFive) {
  fault(Object{{"method", "GET"},
               {"path", kServers + "/*"},
               {"times", 0},
               {"status", 200},
               {"json", Parse(R"({"server":{"status":"ERROR","fault":{"code":500,"message":"No valid host was found."}}})")}});
  auto r = vesk({"compute", "instance", "create", "--name", "web", "--flavor", "m1.huge", "--wait"});
  EXPECT_EQ(r.exit, 5);
  auto reads = requests("GET", kServers + "/");
  ASSERT_EQ(reads.size(), 1u);
  const std::string id = reads[0].getString("path").substr(kServers.size() + 1);
  EXPECT_EQ(r.err, "{\"error\":{\"code\":\"error_state\",\"message\":\"instance " + id +
                       " went to ERROR; no amount of waiting will change that\",\"status\":0}}\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Compute, CreateWaitWithoutAServerIDIsAnError) {
  fault(Object{{"method", "POST"}, {"path", kServers}, {"status", 202}, {"json", Object{{"reservation_id", "r-1"}}}});
  auto r = vesk({"compute", "instance", "create", "--name", "web", "--wait"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err,
            "{\"error\":{\"code\":\"error\",\"message\":\"create answered without a server id; cannot --wait\","
            "\"status\":0}}\n");
  EXPECT_TRUE(requests("GET").empty());
}

// ---- list and get ----

TEST_F(Compute, ListWalksTheDetailedCollectionAndGetUnwrapsTheServer) {
  const std::string a = server("ACTIVE", Object{{"name", "web"}, {"key_name", "ops"}});
  server("SHUTOFF", Object{{"name", "db"}});

  auto r = vesk({"compute", "instance", "list", "-o", "json", "--query", "[?name=='web'].id"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(Array{a}));
  auto lists = requests("GET", kServers + "/detail");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].getString("query"), "limit=500");

  r = vesk({"compute", "instance", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string header = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(header.substr(header.find("NAME")), "NAME  STATUS   KEY NAME");
  EXPECT_NE(r.out.find(a + "  web   ACTIVE   ops\n"), std::string::npos) << r.out;

  r = vesk({"compute", "instance", "get", a, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value got = Json(r.out);
  EXPECT_EQ(got.getString("id"), a);
  EXPECT_EQ(got.get("server"), nullptr);

  r = vesk({"compute", "instance", "get", "no-such-server"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "{\"error\":{\"code\":\"not_found\",\"message\":\"server no-such-server not found\",\"status\":404}}\n");
}

TEST_F(Compute, GetWatchRereadsUntilInterrupted) {
  const std::string id = server();
  e2e::Run run;
  run.args = {"compute", "instance", "get", id, "--watch", "1", "-o", "json"};
  run.stdinDevNull = true;
  run.signalWhen = [](const std::string& out) { return e2e::DocumentsEnded(out) >= 3; };
  run.signal = SIGINT;
  auto r = vesk(run);
  EXPECT_EQ(r.exit, 0) << r.err;
  // Every run writes one whole document; nothing is cut off by the interrupt.
  const auto docs = e2e::Documents(r.out);
  for (const Value& d : docs) EXPECT_EQ(d.getString("id"), id);
  EXPECT_GE(docs.size(), 3u);
  EXPECT_EQ(requests("GET", kServers + "/" + id).size(), docs.size());
}

// ---- actions ----

TEST_F(Compute, StateActionsPostTheirBodyAndMoveTheServer) {
  const struct {
    std::vector<std::string> command;
    const char* from;
    const char* body;
    const char* to;
  } cases[] = {
      {{"start"}, "SHUTOFF", R"({"os-start":null})", "ACTIVE"},
      {{"stop"}, "ACTIVE", R"({"os-stop":null})", "SHUTOFF"},
      {{"reboot"}, "ACTIVE", R"({"reboot":{"type":"SOFT"}})", "ACTIVE"},
      {{"reboot", "--hard"}, "SHUTOFF", R"({"reboot":{"type":"HARD"}})", "ACTIVE"},
      {{"resize", "--flavor", "m1.large"}, "ACTIVE", R"({"resize":{"flavorRef":"m1.large"}})", "VERIFY_RESIZE"},
      {{"resize-confirm"}, "VERIFY_RESIZE", R"({"confirmResize":null})", "ACTIVE"},
      {{"resize-revert"}, "VERIFY_RESIZE", R"({"revertResize":null})", "ACTIVE"},
      {{"shelve"}, "ACTIVE", R"({"shelve":null})", "SHELVED_OFFLOADED"},
      {{"unshelve"}, "SHELVED_OFFLOADED", R"({"unshelve":null})", "ACTIVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    control("DELETE", "/requests");
    const std::string id = server(c.from);
    std::vector<std::string> flags(c.command.begin() + 1, c.command.end());
    auto r = vesk(Args({{"compute", "instance", c.command[0], id, "-o", "json"}, flags}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "{}\n");  // the action's empty answer
    auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].getString("path"), kServers + "/" + id + "/action");
    EXPECT_EQ(Member(posts[0], "json"), Parse(c.body));
    EXPECT_EQ(stored(id).getString("status"), c.to);
  }
}

TEST_F(Compute, RefusedActionsKeepTheComputeServiceAnswer) {
  const std::string id = server("ACTIVE");
  auto r = vesk({"compute", "instance", "start", id});
  EXPECT_EQ(r.exit, 1);
  const Value err = *Json(r.err).get("error");
  EXPECT_EQ(err.getString("code"), "conflict");
  EXPECT_EQ(Member(err, "status"), Value(409));
  EXPECT_NE(err.getString("message").find("Cannot 'os-start' instance " + id + " while it is in vm_state active"),
            std::string::npos)
      << r.err;

  r = vesk({"compute", "instance", "stop", "no-such-server", "-o", "table"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "error: not_found: server no-such-server not found\n");
}

TEST_F(Compute, DryRunsShowEachRequestWithoutACredential) {
  auto instance = [](std::vector<std::string> args, const char* method, const std::string& path, const char* body) {
    return e2e::DryRun{Args({{"compute", "instance"}, args}), method, path, Parse(body)};
  };
  expectDryRuns({
      instance({"start", "x"}, "POST", kServers + "/x/action", R"({"os-start":null})"),
      instance({"stop", "x"}, "POST", kServers + "/x/action", R"({"os-stop":null})"),
      instance({"reboot", "x"}, "POST", kServers + "/x/action", R"({"reboot":{"type":"SOFT"}})"),
      instance({"reboot", "x", "--hard"}, "POST", kServers + "/x/action", R"({"reboot":{"type":"HARD"}})"),
      instance({"resize", "x", "--flavor", "m1.large"}, "POST", kServers + "/x/action",
               R"({"resize":{"flavorRef":"m1.large"}})"),
      instance({"resize-confirm", "x"}, "POST", kServers + "/x/action", R"({"confirmResize":null})"),
      instance({"resize-revert", "x"}, "POST", kServers + "/x/action", R"({"revertResize":null})"),
      instance({"shelve", "x"}, "POST", kServers + "/x/action", R"({"shelve":null})"),
      instance({"unshelve", "x"}, "POST", kServers + "/x/action", R"({"unshelve":null})"),
      instance({"console-log", "x"}, "POST", kServers + "/x/action", R"({"os-getConsoleOutput":{"length":200}})"),
      instance({"console-log", "x", "--lines", "7"}, "POST", kServers + "/x/action",
               R"({"os-getConsoleOutput":{"length":7}})"),
      instance({"snapshot", "x", "--name", "web-golden"}, "POST", kServers + "/x/action",
               R"({"createImage":{"name":"web-golden"}})"),
      instance({"rename", "x", "--name", "db"}, "PUT", kServers + "/x", R"({"server":{"name":"db"}})"),
      instance({"delete", "x", "--yes"}, "DELETE", kServers + "/x", "null"),
      instance({"delete", "x", "--yes", "--wait"}, "DELETE", kServers + "/x", "null"),
  });
}

TEST_F(Compute, MissingFlagsAndArgumentsAreRefusedByTheFramework) {
  expectUsageErrors({
      {{"compute", "instance", "create"}, "error: required flag(s) \"name\" not set\n"},
      {{"compute", "instance", "snapshot", "x"}, "error: required flag(s) \"name\" not set\n"},
      {{"compute", "instance", "rename", "x"}, "error: required flag(s) \"name\" not set\n"},
      {{"compute", "instance", "resize", "x"}, "error: required flag(s) \"flavor\" not set\n"},
      {{"compute", "instance", "get"}, "error: accepts 1 arg(s), received 0\n"},
      {{"compute", "instance", "delete", "a", "b", "--yes"}, "error: accepts 1 arg(s), received 2\n"},
  });
}

// ---- console log ----

TEST_F(Compute, ConsoleLogPrintsTheTailVerbatim) {
  const std::string id = server("ACTIVE", Object{{"name", "web"}});
  auto r = vesk({"compute", "instance", "console-log", id, "--lines", "3", "-o", "yaml"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The log ends at the login prompt, without a newline: one is added.
  EXPECT_EQ(r.out, "Ubuntu 24.04.1 LTS web ttyS0\n\nweb login: \n");

  r = vesk({"compute", "instance", "console-log", id});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("Hostname set to <web>"), std::string::npos);
  auto posts = requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Member(posts[0], "json"), Parse(R"({"os-getConsoleOutput":{"length":3}})"));
  EXPECT_EQ(Member(posts[1], "json"), Parse(R"({"os-getConsoleOutput":{"length":200}})"));
}

TEST_F(Compute, ConsoleLogNewlineRules) {
  const struct {
    const char* answer;
    std::vector<std::string> flags;
    const char* out;
  } cases[] = {
      {R"({"output":"boot failed"})", {}, "boot failed\n"},
      {R"({"output":"boot ok\n"})", {}, "boot ok\n"},
      {R"({"output":"a\n\n"})", {}, "a\n\n"},
      {R"({"output":""})", {"-o", "json"}, ""},
      {R"({"output":"raw"})", {"-o", "json", "--query", "length(output)"}, "raw\n"},
      // Anything but a text output is rendered like any answer.
      {R"({"output":null})", {"-o", "json"}, "{\n  \"output\": null\n}\n"},
  };
  const std::string id = server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    control("DELETE", "/faults");
    fault(Object{{"method", "POST"}, {"path", kServers + "/" + id + "/action"}, {"status", 200}, {"json", Parse(c.answer)}});
    auto r = vesk(Args({{"compute", "instance", "console-log", id}, c.flags}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// ---- snapshot, rename, delete ----

TEST_F(Compute, SnapshotAnswersWithTheNewImage) {
  const std::string id = server();
  auto r = vesk({"compute", "instance", "snapshot", id, "--name", "web-golden", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string image = Json(r.out).getString("image_id");
  ASSERT_FALSE(image.empty()) << r.out;
  const Value made = control("GET", "/resources/images/" + image);
  EXPECT_EQ(made.get("body")->getString("name"), "web-golden");
  EXPECT_EQ(made.get("body")->getString("instance_uuid"), id);
}

TEST_F(Compute, RenamePutsTheNameAndShowsTheServer) {
  const std::string id = server("ACTIVE", Object{{"name", "web"}});
  auto r = vesk({"compute", "instance", "rename", id, "--name", "db", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("name"), "db");
  EXPECT_EQ(Json(r.out).getString("id"), id);
  auto puts = requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].getString("path"), kServers + "/" + id);
  EXPECT_EQ(Member(puts[0], "json"), Parse(R"({"server":{"name":"db"}})"));
  EXPECT_EQ(stored(id).getString("name"), "db");
}

TEST_F(Compute, DeleteNeedsApprovalOnAPipe) {
  const std::string id = server();
  expectApprovals({{{"compute", "instance", "delete", id}, "Delete instance " + id}});
  EXPECT_EQ(stored(id).getString("status"), "ACTIVE");
}

TEST_F(Compute, DeleteOnATerminalAsks) {
  const std::string id = server();
  e2e::Run no;
  no.args = {"compute", "instance", "delete", id};
  no.stdinTerminal = true;
  no.input = "n\n";
  auto r = vesk(no);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "Delete instance " + id +
                       " — continue? [y/N] {\"error\":{\"code\":\"aborted\",\"message\":\"aborted by user\",\"status\":0}}\n");
  EXPECT_TRUE(requests().empty());

  e2e::Run yes = no;
  yes.input = "y\n";
  r = vesk(yes);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].getString("path"), kServers + "/" + id);
}

TEST_F(Compute, DeleteWaitReturnsOnceTheServerIsGone) {
  const std::string id = server();
  auto r = vesk({"compute", "instance", "delete", id, "--yes", "--wait"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  auto log = requests("", kServers + "/" + id);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].getString("method"), "DELETE");
  EXPECT_EQ(log[1].getString("method"), "GET");
  EXPECT_EQ(Member(log[1], "status"), Value(404));
}

TEST_F(Compute, InstanceIDsComplete) {
  const std::string id = server("ACTIVE", Object{{"name", "web"}});
  auto r = vesk({"__complete", "compute", "instance", "console-log", ""});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find(id + "\tweb\n"), std::string::npos) << r.out;
}
