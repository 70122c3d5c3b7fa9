// vesk-sim at scale, and what keeping its world on disk costs a write.
//
//   sim_scale [N]   (default 100000)
//
// Seeds N servers, load balancers and DNS zones (and N records in one zone) through
// the control interface, then times requests over one kept-alive HTTPS connection on
// loopback: list pages (first, by a marker deep in the collection, filtered), the
// quota and usage figures, load balancer and DNS reads and writes. Then the same zone
// create against a simulator keeping its state (a journal line flushed per write)
// and one in memory, and what a whole snapshot of the N-resource world takes, which a
// snapshot per write would pay on every request. Each row: the median and the worst
// of its runs in microseconds, client round trip included.
#include <httplib.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "sim/simulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using veskjson::Object;
using veskjson::Value;

struct Session {
  vesksim::Simulator& sim;
  httplib::SSLClient http;
  httplib::Headers headers;

  explicit Session(vesksim::Simulator& s) : sim(s), http("127.0.0.1", s.port()) {
    http.set_ca_cert_path(s.caFile().c_str());
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    http.set_read_timeout(600, 0);
    const auto login = sim.control("POST", "/tokens", Object{{"ttl", 36000}});
    headers = {{"Authorization", "Bearer " + login.body.getString("access_token")}};
  }

  Value call(const std::string& method, const std::string& path, const Value& body = Value()) {
    auto send = [&] {
      return method == "GET"      ? http.Get(path, headers)
             : method == "DELETE" ? http.Delete(path, headers)
                                  : http.Post(path, headers, veskjson::Write(body), "application/json");
    };
    // The simulator closes a connection left idle while it was being seeded: once more on a new one.
    httplib::Result res = send();
    if (!res) res = send();
    if (!res || res->status >= 400) {
      std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(),
                   res ? (std::to_string(res->status) + " " + res->body.substr(0, 300)).c_str() : "no answer");
      std::exit(1);
    }
    return res->body.empty() ? Value() : veskjson::Parse(res->body);
  }
};

// Runs f `runs` times and prints the median and the worst, in microseconds.
void row(const std::string& name, int runs, const std::function<void(int)>& f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%-58s %10.0f %10.0f\n", name.c_str(), us[us.size() / 2], us.back());
  std::fflush(stdout);
}

void seed(vesksim::Simulator& sim, const std::string& collection, std::size_t n, Object body = {}) {
  const auto t0 = Clock::now();
  const auto a = sim.control("POST", "/seed", Object{{"collection", collection}, {"count", n}, {"body", std::move(body)}});
  if (a.status >= 300) {
    std::fprintf(stderr, "seeding %s: %s\n", collection.c_str(), veskjson::Write(a.body).c_str());
    std::exit(1);
  }
  std::printf("%-58s %10.0f ms\n", ("seed " + std::to_string(n) + " " + collection).c_str(),
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
}

const std::string kServers = "/v1/openstack/compute/v2.1/servers";
const std::string kLBs = "/v1/openstack/load-balancer/v2/lbaas/loadbalancers";
const std::string kZones = "/v1/dns/zones";

std::string tempDir() {
  std::string tmpl = "/tmp/sim-scale-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a connection the simulator closed must not end the run
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::printf("%-58s %10s %10s\n", ("vesk-sim, " + std::to_string(n) + " a collection").c_str(), "median us",
              "worst us");

  vesksim::Options big;
  big.settleMs = 0;
  vesksim::Simulator sim(big);
  sim.start();
  Session s(sim);
  const std::string net = s.call("POST", "/v1/openstack/network/v2.0/networks",
                                 Object{{"network", Object{{"name", "bench"}}}}).get("network")->getString("id");
  const std::string subnet =
      s.call("POST", "/v1/openstack/network/v2.0/subnets",
             Object{{"subnet", Object{{"network_id", net}, {"cidr", "10.0.0.0/16"}, {"ip_version", 4}}}}).get("subnet")->getString("id");
  seed(sim, "servers", n);
  seed(sim, "loadbalancers", n, Object{{"vip_subnet_id", subnet}});
  seed(sim, "zones", n);
  const Value page = s.call("GET", kServers + "?limit=1000");
  const Value& servers = *page.get("servers");
  const std::string deep = servers.asArray().back().getString("id");

  row("servers: first page of 100", 20, [&](int) { s.call("GET", kServers + "?limit=100"); });
  row("servers: page of 100 after a marker", 20, [&](int) { s.call("GET", kServers + "?limit=100&marker=" + deep); });
  row("servers: detail, page of 100, name filter", 20,
      [&](int) { s.call("GET", kServers + "/detail?limit=100&name=nothing-matches"); });
  row("quota figures", 10, [&](int) { s.call("GET", "/v1/quotas"); });
  row("usage summary", 10, [&](int) { s.call("GET", "/billing/v1/usage/summary"); });

  const std::string lb = s.call("GET", kLBs + "?limit=1").get("loadbalancers")->asArray()[0].getString("id");
  row("load balancer: show", 50, [&](int) { s.call("GET", kLBs + "/" + lb); });
  row("load balancer: first page of 100", 20, [&](int) { s.call("GET", kLBs + "?limit=100"); });
  std::vector<std::string> made;
  row("load balancer: create", 50, [&](int i) {
    made.push_back(s.call("POST", kLBs,
                          Object{{"loadbalancer", Object{{"name", "lb-" + std::to_string(i)}, {"vip_subnet_id", subnet}}}})
                       .get("loadbalancer")->getString("id"));
  });
  row("load balancer: delete", 50, [&](int i) { s.call("DELETE", kLBs + "/" + made[static_cast<std::size_t>(i)]); });

  const std::string zone = s.call("POST", kZones, Object{{"name", "bench.example."}, {"email", "a@bench.example"}})
                               .getString("id");
  std::vector<std::string> zonesMade;
  row("dns: zone create", 50, [&](int i) {
    zonesMade.push_back(
        s.call("POST", kZones, Object{{"name", "z" + std::to_string(i) + ".bench.example."}, {"email", "a@b.example"}})
            .getString("id"));
  });
  row("dns: zone show", 50, [&](int) { s.call("GET", kZones + "/" + zone); });
  row("dns: zone delete", 50, [&](int i) { s.call("DELETE", kZones + "/" + zonesMade[static_cast<std::size_t>(i)]); });
  row("dns: zone list (the API answers every zone)", 3, [&](int) { s.call("GET", kZones); });
  seed(sim, "recordsets", n, Object{{"zone_id", zone}, {"type", "A"}, {"records", veskjson::Array{"192.0.2.1"}}});
  std::vector<std::string> records;
  row("dns: record create in a zone of N records", 50, [&](int i) {
    records.push_back(s.call("POST", kZones + "/" + zone + "/recordsets",
                             Object{{"name", "r" + std::to_string(i) + ".bench.example."}, {"type", "A"},
                                    {"records", veskjson::Array{"192.0.2.7"}}})
                          .getString("id"));
  });
  row("dns: record show in a zone of N records", 50,
      [&](int i) { s.call("GET", kZones + "/" + zone + "/recordsets/" + records[static_cast<std::size_t>(i)]); });
  row("dns: record delete in a zone of N records", 50,
      [&](int i) { s.call("DELETE", kZones + "/" + zone + "/recordsets/" + records[static_cast<std::size_t>(i)]); });
  row("dns: record list (the API answers every record of the zone)", 5,
      [&](int) { s.call("GET", kZones + "/" + zone + "/recordsets"); });
  row("whole world as a document (GET /_sim/state)", 1, [&](int) { sim.control("GET", "/state"); });

  // What keeping the state costs a write: the same create, in memory and kept.
  const std::string dir = tempDir();
  for (const bool persist : {false, true}) {
    vesksim::Options o;
    o.stateDir = persist ? dir : "";
    o.settleMs = 0;
    o.persist = persist;
    vesksim::Simulator small(o);
    small.start();
    Session t(small);
    std::string kept;
    row(std::string("zone create, small world, ") + (persist ? "kept (journal + fdatasync)" : "in memory"), 200,
        [&](int i) {
          kept = t.call("POST", kZones, Object{{"name", "k" + std::to_string(i) + ".example."}, {"email", "a@b.example"}})
                     .getString("id");
        });
    row(std::string("zone list, small world, ") + (persist ? "kept" : "in memory"), 200,
        [&](int) { t.call("GET", kZones + "?limit=1"); });
    row(std::string("zone show, small world, ") + (persist ? "kept" : "in memory"), 200,
        [&](int) { t.call("GET", kZones + "/" + kept); });
    if (!persist) continue;
    // A kept world of N zones: the seed is one journal line of N records, folded into a
    // snapshot; a write then costs what it changed, whatever the world holds.
    seed(small, "zones", n);
    row("zone create, N zones, kept", 20, [&](int i) {
      t.call("POST", kZones, Object{{"name", "n" + std::to_string(i) + ".example."}, {"email", "a@b.example"}});
    });
    row("zone show, N zones, kept", 50, [&](int) { t.call("GET", kZones + "/" + kept); });
    row("zone create and delete, N zones, kept", 20, [&](int i) {
      const std::string id =
          t.call("POST", kZones, Object{{"name", "d" + std::to_string(i) + ".example."}, {"email", "a@b.example"}})
              .getString("id");
      t.call("DELETE", kZones + "/" + id);
    });
    row("zone list, N zones, kept (the API answers every zone)", 3, [&](int) { t.call("GET", kZones); });
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
