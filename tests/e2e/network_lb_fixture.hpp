// What the load balancer suites share: a network and subnet to build on, runs of the
// create, the simulator's store, and readers of the notes and reports a run leaves.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

namespace lbtest {

inline const std::string kLBaaS = e2e::kOpenStack + "load-balancer/v2/lbaas/";
inline const std::string kLBs = kLBaaS + "loadbalancers";
inline const std::string kNeutron = e2e::kOpenStack + "network/v2.0/";

// Waits run this much faster than real time where a case waits out a whole limit: the
// five minutes of a settle wait pass in 30 ms of polls.
inline const std::map<std::string, std::string> kFast{{"VESK_TEST_TIME_SCALE", "10000"}};

// The lines of standard error.
inline std::vector<std::string> lines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t eol = err.find('\n', start);
    out.push_back(err.substr(start, eol == std::string::npos ? std::string::npos : eol - start));
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  return out;
}

// The error report: the last line of standard error, after any notes.
inline veskjson::Value errorOf(const e2e::Result& r) {
  const auto all = lines(r.err);
  return all.empty() ? veskjson::Value() : e2e::Member(e2e::Json(all.back()), "error");
}

// The report a run must end with, compared as text so that a failure shows it.
inline std::string errorText(const std::string& code, const std::string& message, int status) {
  return veskjson::Write(e2e::Member(e2e::ErrorDoc(code, message, status), "error"));
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first uuid after marker in text (empty when none).
inline std::string idAfter(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? "" : text.substr(at + marker.size(), 36);
}

class LB : public e2e::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    network_ = seed("networks", veskjson::Object{{"name", "app"}});
    subnet_ = seed("subnets", veskjson::Object{{"name", "app-subnet"}, {"network_id", network_}, {"cidr", "10.0.0.0/24"}});
  }

  // `network lb create --name web --subnet <the subnet> --port 80` with more flags, -o json.
  e2e::Result create(const std::vector<std::string>& flags, std::map<std::string, std::string> env = {},
                     const std::string& name = "web") {
    return vesk(e2e::Args({{"network", "lb", "create", "--name", name, "--subnet", subnet_, "--port", "80"}, flags,
                      {"-o", "json"}}),
                2, std::move(env));
  }
  // A complete build with two members; returns the created load balancer's id.
  std::string build(const std::vector<std::string>& flags = {}, const std::string& name = "web") {
    auto r = create(e2e::Args({{"--member-port", "8080", "--member", "10.0.0.11", "--member", "10.0.0.12"}, flags}), {},
                    name);
    EXPECT_EQ(r.exit, 0) << r.err;
    return e2e::Json(r.out).get("loadbalancer") ? e2e::Json(r.out).get("loadbalancer")->getString("id") : "";
  }
  // The next write of that kind leaves its load balancer in state instead of ACTIVE.
  void armState(const std::string& after, const std::string& state) {
    control("POST", "/lbaas/next-state", veskjson::Object{{"after", after}, {"state", state}});
  }
  veskjson::Value lbStored(const std::string& id) { return stored("loadbalancers", id); }
  bool exists(const std::string& collection, const std::string& id) {
    return sim().control("GET", "/resources/" + collection + "/" + id).status == 200;
  }
  // The body of the only request of method to exactly that path.
  veskjson::Value sentTo(const std::string& method, const std::string& path) {
    veskjson::Array calls;
    for (const veskjson::Value& q : requests(method, path)) {
      if (q.getString("path") == path) calls.push_back(q);
    }
    EXPECT_EQ(calls.size(), 1u) << method << " " << path;
    return calls.empty() ? veskjson::Value() : e2e::Member(calls[0], "json");
  }
  // The port's security group names, in order.
  std::vector<std::string> groupNames(const std::string& portID) {
    std::vector<std::string> names;
    const veskjson::Value port = stored("ports", portID);
    const veskjson::Value* groups = port.get("security_groups");
    for (const veskjson::Value& g : groups && groups->isArray() ? groups->asArray() : veskjson::Array{}) {
      names.push_back(stored("security_groups", g.asString()).getString("name"));
    }
    return names;
  }

  std::string network_, subnet_;
};

}  // namespace lbtest
