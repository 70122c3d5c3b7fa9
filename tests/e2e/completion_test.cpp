// Shell completion of the values flags and arguments take, through the callback the
// completion scripts run: from the platform, the configuration or fixed tables, with
// every page of a long list read within a time budget, and never a login.
#include <algorithm>

#include "sim_fixture.hpp"

using veskjson::Object;
using veskjson::Value;

class Completion : public e2e::SimTest {
 protected:
  // The candidate lines the callback printed, the directive line left out.
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> got;
    std::size_t start = 0;
    for (std::size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
      std::string line = out.substr(start, nl - start);
      if (!line.starts_with(":")) got.push_back(std::move(line));
      start = nl + 1;
    }
    return got;
  }
};

TEST_F(Completion, ValuesFromThePlatformAndFromTables) {
  const std::string flavor = seed("flavors", Object{{"name", "m1.tiny-test"}});
  const std::string image = seed("images", Object{{"name", "debian-test"}});
  const std::string network = seed("networks", Object{{"name", "net-test"}});
  const std::string subnet = seed("subnets", Object{{"name", "subnet-test"}, {"network_id", network}});
  const std::string zone = seed("zones", Object{{"name", "shop.example."}});
  const std::string volume = seed("volumes", Object{{"name", "data-test"}});
  const struct {
    const char* name;
    std::vector<std::string> line;
    std::vector<std::string> offered;  // lines that must be among the candidates
    std::string directive;
  } cases[] = {
      {"flavor", {"compute", "instance", "create", "--flavor", ""}, {flavor + "\tm1.tiny-test"}, ":4"},
      {"flavor of a resize", {"compute", "instance", "resize", "i-1", "--flavor", ""}, {flavor + "\tm1.tiny-test"}, ":4"},
      {"image", {"compute", "instance", "create", "--image", ""}, {image + "\tdebian-test"}, ":4"},
      {"image of a volume", {"volume", "create", "--image", ""}, {image + "\tdebian-test"}, ":4"},
      {"network", {"compute", "instance", "create", "--network", ""}, {network + "\tnet-test"}, ":4"},
      {"subnet", {"network", "lb", "create", "--subnet", ""}, {subnet + "\tsubnet-test"}, ":4"},
      {"project", {"usage", "--project", ""}, {"9b2e4f6a8c0d4e1f9a3b5c7d9e1f2a4b\tsim-project"}, ":4"},
      {"quota tier", {"tenant", "create", "t", "--tier", "disc"}, {"discovery\tDiscovery"}, ":4"},
      {"topic", {"webhook", "create", "--topic", "cluster."}, {"cluster.failed\ta cluster build failed", "cluster.ready\ta cluster is ready"}, ":4"},
      {"zone names where a domain is taken", {"edge", "expose", "shop", "--domain", ""}, {"shop.example\tDNS zone " + zone}, ":4"},
      {"wait kinds", {"wait", ""}, {"vm\tinstance", "volume\tvolume", "lb\tload balancer", "cluster\tcluster"}, ":4"},
      {"ids of the kind a wait names", {"wait", "volume", ""}, {volume + "\tdata-test"}, ":4"},
      {"states of that kind", {"wait", "volume", volume, "--for", ""}, {"available", "deleted"}, ":4"},
      {"output formats", {"compute", "instance", "list", "-o", "y"}, {"yaml\tYAML"}, ":4"},
      {"fixed choices", {"network", "sg", "rule", "add", "sg-1", "--direction", ""}, {"ingress", "egress"}, ":4"},
      {"free text offers nothing, not file names", {"compute", "instance", "create", "--user-data", ""}, {}, ":4"},
      {"a new name offers nothing, not file names", {"bucket", "create", ""}, {}, ":4"},
      {"a path offers file names", {"secret", "create", "--payload-file", ""}, {}, ":0"},
      {"a path after = offers file names", {"--cacert=/etc/ssl/"}, {}, ":0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.line.begin(), c.line.end());
    const auto r = vesk(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<std::string> got = lines(r.out);
    for (const std::string& want : c.offered) {
      EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << " not in\n" << r.out;
    }
    if (c.offered.empty()) EXPECT_TRUE(got.empty()) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.directive + "\n")) << r.out;
  }
}

TEST_F(Completion, StatesFollowTheKindTyped) {
  EXPECT_EQ(vesk({"__complete", "wait", "vm", "i-1", "--for", ""}).out, "active\ndeleted\n:4\n");
  EXPECT_EQ(vesk({"__complete", "wait", "cluster", "c", "--for", ""}).out, "ready\n:4\n");
}

TEST_F(Completion, ContextNamesFromTheConfiguration) {
  for (const char* name : {"prod", "staging"}) {
    ASSERT_EQ(vesk({"config", "set-context", name, "--api", "https://api.example"}).exit, 0);
  }
  ASSERT_EQ(vesk({"config", "use-context", "staging"}).exit, 0);
  EXPECT_EQ(vesk({"__complete", "config", "use-context", ""}).out, "prod\nsim\nstaging\tcurrent context\n:4\n");
  EXPECT_EQ(vesk({"__complete", "--context", "p"}).out, "prod\n:4\n");
}

// A project of 502 instances: the two past the first page are offered too.
TEST_F(Completion, IdsFromEveryPage) {
  control("POST", "/seed", Object{{"collection", "servers"}, {"count", 502}});
  const auto r = vesk({"__complete", "compute", "instance", "get", ""});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), 502u);
  EXPECT_EQ(requests("GET", e2e::kOpenStack + "compute/v2.1/servers/detail").size(), 2u);
}

// Once the budget is spent no further page is asked for: a slow first page ends the walk.
TEST_F(Completion, IdWalkStopsWhenTheBudgetIsSpent) {
  control("POST", "/seed", Object{{"collection", "servers"}, {"count", 1234}});
  fault(Object{{"method", "GET"}, {"path", e2e::kOpenStack + "compute/v2.1/servers/detail"}, {"delay_ms", 50}});
  const auto r = vesk({"__complete", "compute", "instance", "get", ""}, 2, {{"VESK_TEST_COMPLETION_BUDGET_MS", "20"}});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), 500u);
  EXPECT_EQ(requests("GET", e2e::kOpenStack + "compute/v2.1/servers/detail").size(), 1u);
}

// Without a credential completion offers nothing and asks nobody, the issuer included.
TEST_F(Completion, NeverLogsIn) {
  const auto r = vesk({"__complete", "compute", "instance", "create", "--flavor", ""}, -1);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, ":4\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(everyRequest().empty());
}
