// Every command family under the platform's failures: each gateway status the
// program maps, a request that never ends, a connection cut, a truncated, unreadable
// or oversized answer. Each case must end as the contract says (exit 1, one JSON
// error document on standard error, nothing on standard output) and leave the
// configuration directory exactly as it was. One table per family.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "sim_fixture.hpp"

using e2e::Args;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

const std::string kOS = "/v1/openstack/";

// One command of a family and the request the fault answers (method, path glob).
struct Target {
  std::vector<std::string> args;
  std::string method;
  std::string path;
  // The issuer's failures are worded by the login, not mapped like the gateway's:
  // only the shape of the report is fixed.
  bool issuer = false;
  bool sdk = false;  // sent through the generated platform client
  // The answer is text, not JSON: a whole 200 of any text is what was asked for.
  bool text = false;
};

struct Case {
  const char* name;
  Object fault;
  std::string code;
  std::string message;  // exact; empty: any message that names the request
  int status;
  // Where the generated platform client reports otherwise: what the transport leaves
  // unread comes under the answer's status.
  std::string sdkCode = "";
  int sdkStatus = 0;
  bool notJSON = false;  // a whole answer that is no JSON
};

Object withBody(int status, const char* detail) {
  return Object{{"status", status}, {"json", Object{{"detail", detail}}}};
}

Object withoutBody(int status) { return Object{{"status", status}, {"body", ""}}; }

// What every run here gets: a cap on answers small enough that the oversized answer
// costs kilobytes (the 32 MiB cap itself is the client's own unit test's), and, for
// the request that never ends, a limit short on the test time scale (a 4-second limit).
constexpr int kBodyCap = 64 * 1024;
constexpr int kHungLimitMs = 4000 / e2e::kTimeScale;

// The platform's failures, each with the error report it must end in.
std::vector<Case> cases() {
  const double over = kBodyCap + 1;
  return {
      {"500 with a JSON body", withBody(500, "compute exploded"), "server_error", "compute exploded", 500},
      {"500 without a body", withoutBody(500), "server_error", "Internal Server Error", 500},
      {"502 with a JSON body", withBody(502, "upstream closed"), "upstream_error", "upstream closed", 502},
      {"502 without a body", withoutBody(502), "upstream_error", "Bad Gateway", 502},
      {"503 with a JSON body", withBody(503, "maintenance"), "upstream_error", "maintenance", 503},
      {"503 without a body", withoutBody(503), "upstream_error", "Service Unavailable", 503},
      {"429 with a JSON body", withBody(429, "slow down"), "rate_limited", "slow down", 429},
      {"429 without a body", withoutBody(429), "rate_limited", "Too Many Requests", 429},
      {"401", withBody(401, "Not authenticated"), "unauthorized", "Not authenticated", 401},
      {"403 by tier", withBody(403, "tier 2 required, credential holds tier 1"), "forbidden",
       "tier 2 required, credential holds tier 1", 403},
      {"404", withBody(404, "no such resource"), "not_found", "no such resource", 404},
      {"409", withBody(409, "resource is busy"), "conflict", "resource is busy", 409},
      {"422 with a detail list",
       Object{{"status", 422},
              {"json", Object{{"detail", Array{Object{{"loc", Array{"body", "name"}}, {"msg", "field required"}},
                                               Object{{"loc", Array{"body", "size"}}, {"msg", "must be positive"}}}}}}},
       "validation_error", "field required; must be positive", 422},
      // Dropped after a while only so that no case could wait for ever.
      {"a request that never ends", Object{{"hang", true}, {"hang_ms", 3000}}, "timeout", "", 0},
      {"a connection reset halfway through the body",
       Object{{"status", 200}, {"body", R"({"items": [1, 2, 3, 4, 5, 6, 7, 8]})"}, {"truncate_at", 12}}, "error", "", 0, "api_error", 200},
      {"a reset before any answer", Object{{"reset", true}}, "connection_error", "", 0},
      {"a 200 that is not JSON", Object{{"status", 200}, {"body", "<html>ok</html>"}, {"content_type", "text/html"}},
       "error", "", 0, "api_error", 200, true},
      {"a 200 cut short", Object{{"status", 200}, {"body", R"({"a": )"}}, "error", "", 0, "api_error", 200, true},
      {"a body over the cap", Object{{"status", 200}, {"pad_to", over}}, "error", "", 0},
  };
}

// Every file below dir with its mode and content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& f : e2e::FilesUnder(dir)) {
    out[f] = std::to_string(e2e::FileMode(f)) + "\n" + e2e::ReadFile(f);
  }
  return out;
}

}  // namespace

class Faults : public e2e::SimTest {
 protected:
  // Runs every case against every target of one family.
  void expectFaults(const std::vector<Target>& targets) {
    // One run that succeeds first, so that the token it mints is cached and the
    // directory is in its steady state.
    ASSERT_EQ(vesk({"image", "list", "-o", "json"}).exit, 0);
    const auto before = snapshot(home() + "/.vesk");
    for (const Target& t : targets) {
      for (const Case& c : cases()) {
        if (t.text && c.notJSON) continue;
        std::string line;
        for (const auto& a : t.args) line += a + " ";
        SCOPED_TRACE(line + "— " + c.name);
        control("DELETE", "/faults");
        Object f = c.fault;
        f.set("method", t.method);
        f.set("path", t.path);
        f.set("times", 0);
        fault(f);
        // Only the request that never ends waits for a shortened time limit: the
        // others must have the time they take.
        std::map<std::string, std::string> env{{"VESK_TEST_MAX_BODY_BYTES", std::to_string(kBodyCap)}};
        if (c.code == "timeout") env["VESK_TEST_REQUEST_TIMEOUT_MS"] = std::to_string(kHungLimitMs);
        const e2e::Result r = vesk(Args({t.args, {"-o", "json", "--yes"}}), t.issuer ? -1 : 2, env);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one document on one line: " << r.err;
        EXPECT_EQ(snapshot(home() + "/.vesk"), before) << "the configuration directory changed";
        const Value e = e2e::ErrorOf(r);
        if (t.issuer) {
          EXPECT_FALSE(e.getString("code").empty()) << r.err;
          EXPECT_FALSE(e.getString("message").empty()) << r.err;
          continue;
        }
        const std::string code = t.sdk && !c.sdkCode.empty() ? c.sdkCode : c.code;
        const int expected = t.sdk && !c.sdkCode.empty() ? c.sdkStatus : c.status;
        EXPECT_EQ(e.getString("code"), code) << r.err;
        const Value* status = e.get("status");
        EXPECT_TRUE(status && status->isNumber() && status->asNumber() == expected) << r.err;
        if (!c.message.empty()) {
          EXPECT_EQ(e.getString("message"), c.message) << r.err;
        } else {
          EXPECT_FALSE(e.getString("message").empty()) << r.err;
        }
      }
    }
    control("DELETE", "/faults");
  }
};

TEST_F(Faults, Compute) {
  expectFaults({
      {{"compute", "instance", "list"}, "GET", kOS + "compute/v2.1/servers/detail"},
      {{"compute", "instance", "create", "--name", "web", "--flavor", "f", "--image", "i"}, "POST",
       kOS + "compute/v2.1/servers"},
      {{"compute", "instance", "stop", "srv-1"}, "POST", kOS + "compute/v2.1/servers/srv-1/action"},
      {{"compute", "instance", "delete", "srv-1"}, "DELETE", kOS + "compute/v2.1/servers/srv-1"},
  });
}

TEST_F(Faults, Keypairs) {
  expectFaults({
      {{"compute", "keypair", "list"}, "GET", kOS + "compute/v2.1/os-keypairs*"},
      {{"compute", "keypair", "create", "--name", "ops"}, "POST", kOS + "compute/v2.1/os-keypairs"},
  });
}

TEST_F(Faults, Volumes) {
  expectFaults({
      {{"volume", "list"}, "GET", kOS + "volume/v3/volumes/detail"},
      {{"volume", "create", "--size-gb", "10", "--name", "data"}, "POST", kOS + "volume/v3/volumes"},
      {{"volume", "snapshot", "list"}, "GET", kOS + "volume/v3/snapshots/detail"},
      {{"volume", "backup", "list"}, "GET", kOS + "volume/v3/backups/detail"},
  });
}

TEST_F(Faults, ImagesAndFlavors) {
  expectFaults({
      {{"image", "list"}, "GET", kOS + "image/v2/images"},
      {{"flavor", "list"}, "GET", kOS + "compute/v2.1/flavors/detail"},
  });
}

TEST_F(Faults, Networking) {
  expectFaults({
      {{"network", "vpc", "list"}, "GET", kOS + "network/v2.0/networks"},
      {{"network", "vpc", "create", "--name", "net"}, "POST", kOS + "network/v2.0/networks"},
      {{"network", "vpc", "delete", "net-1"}, "GET", kOS + "network/v2.0/networks/net-1"},
      {{"network", "fip", "list"}, "GET", kOS + "network/v2.0/floatingips"},
      {{"network", "sg", "list"}, "GET", kOS + "network/v2.0/security-groups"},
      {{"network", "sg", "create", "--name", "web"}, "POST", kOS + "network/v2.0/security-groups"},
      {{"router", "list"}, "GET", kOS + "network/v2.0/routers"},
      {{"nat", "show"}, "GET", "/v1/nat-gateways"},
  });
}

TEST_F(Faults, LoadBalancers) {
  expectFaults({
      {{"network", "lb", "list"}, "GET", kOS + "load-balancer/v2/lbaas/loadbalancers"},
  });
}

TEST_F(Faults, Edge) {
  expectFaults({
      {{"edge", "list"}, "GET", "/v1/edge/exposures"},
      {{"edge", "show", "exp-1"}, "GET", "/v1/edge/exposures/exp-1"},
  });
}

TEST_F(Faults, Databases) {
  expectFaults({
      {{"database", "list"}, "GET", "/v1/databases"},
      {{"database", "credentials", "postgres/orders"}, "GET", "/v1/databases/postgres/orders/credentials"},
  });
}

TEST_F(Faults, Metrics) {
  expectFaults({
      {{"metrics", "show", "srv-1"}, "GET", "/v1/metrics/instances/srv-1"},
  });
}

TEST_F(Faults, AccountAndLogin) {
  const auto& key = sim().seeded().keys.at(1);
  expectFaults({
      {{"whoami"}, "GET", "/v1/whoami", false, true},
      {{"login", "--api-key", key.apiKey()}, "POST", "/issuer/oauth/v2/token", true},
      {{"login", "--device"}, "POST", "/issuer/oauth/v2/device_authorization", true},
  });
}

TEST_F(Faults, Clusters) {
  expectFaults({
      {{"cluster", "list"}, "GET", "/factory/v1/clusters"},
      {{"cluster", "create", "demo"}, "POST", "/factory/v1/clusters"},
      {{"cluster", "kubeconfig", "demo"}, "GET", "/v1/kubernetes/api/v1/namespaces/*/secrets/demo-admin-kubeconfig"},
  });
}

TEST_F(Faults, Buckets) {
  expectFaults({
      {{"bucket", "list"}, "GET", "/v1/object-storage/buckets"},
      {{"bucket", "create", "backups"}, "POST", "/v1/object-storage/buckets"},
      {{"bucket", "presign", "backups", "a.txt"}, "GET", "/v1/object-storage/buckets/backups/objects/a.txt/presigned"},
      {{"bucket", "credentials"}, "GET", "/v1/object-storage/credentials"},
  });
}

TEST_F(Faults, ProjectsQuotaAndBilling) {
  expectFaults({
      {{"projects", "list"}, "GET", "/v1/projects"},
      {{"quota", "show"}, "GET", "/v1/quotas"},
      {{"usage"}, "GET", "/billing/v1/usage/summary"},
      {{"budget", "list"}, "GET", "/v1/budgets"},
      {{"audit", "list"}, "GET", "/v1/audit"},
  });
}

TEST_F(Faults, DNS) {
  expectFaults({
      {{"dns", "zone", "list"}, "GET", "/v1/dns/zones"},
      {{"dns", "zone", "create", "example.com"}, "POST", "/v1/dns/zones"},
      {{"dns", "zone", "delete", "z-1"}, "DELETE", "/v1/dns/zones/z-1"},
      {{"dns", "record", "list", "--zone", "z-1"}, "GET", "/v1/dns/zones/z-1/recordsets*"},
  });
}

TEST_F(Faults, Tiers) {
  expectFaults({
      {{"tier", "list"}, "GET", "/v1/tiers"},
  });
}

TEST_F(Faults, Credentials) {
  expectFaults({
      {{"credential", "list"}, "GET", "/v1/credentials*", false, true},
      {{"credential", "create", "--label", "ci"}, "POST", "/v1/credentials", false, true},
      {{"credential", "usage"}, "GET", "/v1/credentials/usage"},
      {{"credential", "revoke", "cred-1"}, "DELETE", "/v1/credentials/cred-1", false, true},
  });
}

TEST_F(Faults, OrgUsersUnitsAndPolicies) {
  expectFaults({
      {{"org", "user", "list"}, "GET", "/v1/org/users*", false, true},
      {{"org", "user", "invite", "--email", "a@example.com"}, "POST", "/v1/org/users/invite", false, true},
      {{"org", "user", "remove", "u-1"}, "DELETE", "/v1/org/users/u-1", false, true},
      {{"org", "user", "billing", "u-1", "--enable"}, "PUT", "/v1/org/users/u-1/billing"},
      {{"org", "ou", "list"}, "GET", "/v1/org/ous"},
      {{"org", "ou", "create", "prod"}, "POST", "/v1/org/ous"},
      {{"org", "ou", "delete", "prod"}, "DELETE", "/v1/org/ous/prod"},
      {{"org", "policy", "list"}, "GET", "/v1/org/policies"},
      {{"org", "policy", "create", "--max-tier", "0"}, "POST", "/v1/org/policies"},
      {{"org", "policy", "delete", "pol-1"}, "DELETE", "/v1/org/policies/pol-1"},
      {{"org", "effective"}, "GET", "/v1/org/effective"},
  });
}

TEST_F(Faults, TenantAdministration) {
  expectFaults({
      {{"tenant", "list"}, "GET", "/v1/tenants"},
      {{"tenant", "create", "acme"}, "POST", "/v1/tenants"},
      {{"tenant", "set-tier", "p-1", "--tier", "standard"}, "POST", "/v1/tenants/p-1/tier"},
      {{"tenant", "cancel-deletion", "p-1"}, "POST", "/v1/tenants/p-1/deletion/cancel"},
      {{"tenant", "network", "p-1"}, "POST", "/v1/tenants/p-1/network"},
      {{"tenant", "backfill-tiers"}, "POST", "/v1/tenants/backfill-tiers"},
      {{"tenant", "finalize-account", "900-800-700"}, "POST", "/v1/tenants/accounts/900-800-700/finalize"},
      {{"tenant", "reopen-account", "900-800-700"}, "POST", "/v1/tenants/accounts/900-800-700/reopen"},
  });
}

TEST_F(Faults, Secrets) {
  const std::string secrets = kOS + "key-manager/v1/secrets";
  expectFaults({
      {{"secret", "list"}, "GET", secrets},
      {{"secret", "create", "--name", "pw", "--payload", "hunter2"}, "POST", secrets},
      {{"secret", "get", "abc"}, "GET", secrets + "/abc"},
      // A payload cut short or over the limit is never printed as if it were whole.
      {{"secret", "get", "abc", "--reveal"}, "GET", secrets + "/abc/payload", false, false, true},
      {{"secret", "delete", "abc"}, "DELETE", secrets + "/abc"},
  });
}

TEST_F(Faults, WorkloadIdentity) {
  expectFaults({
      {{"irsa", "show"}, "GET", "/v1/workload-identity"},
      {{"irsa", "create", "demo"}, "POST", "/v1/workload-identity"},
      {{"irsa", "delete", "wi-1"}, "DELETE", "/v1/workload-identity/wi-1"},
  });
}

TEST_F(Faults, AutoscalingGroups) {
  expectFaults({
      {{"asg", "list"}, "GET", "/factory/v1/asgs"},
      {{"asg", "get", "web"}, "GET", "/factory/v1/asgs/web"},
      {{"asg", "create", "web", "--flavor", "m1.small", "--image", "i", "--min", "1", "--max", "2"}, "POST",
       "/factory/v1/asgs"},
      {{"asg", "update", "web", "--desired", "1"}, "PATCH", "/factory/v1/asgs/web"},
      {{"asg", "delete", "web"}, "DELETE", "/factory/v1/asgs/web"},
  });
}

TEST_F(Faults, Webhooks) {
  expectFaults({
      {{"webhook", "list"}, "GET", "/v1/webhooks"},
      {{"webhook", "create", "--url", "https://hooks.example.com/vesk", "--topic", "cluster.ready"}, "POST",
       "/v1/webhooks"},
      {{"webhook", "delete", "wh-1"}, "DELETE", "/v1/webhooks/wh-1"},
      {{"webhook", "deliveries", "wh-1"}, "GET", "/v1/webhooks/wh-1/deliveries*"},
      {{"webhook", "test", "wh-1"}, "POST", "/v1/webhooks/wh-1/test"},
  });
}
