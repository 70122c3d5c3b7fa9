// What the veskauth tests share: the simulated issuer in-process, a throw-away home
// for the token cache, and a clock that only moves when the flow sleeps.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "sim/simulator.hpp"
#include "veskauth/veskauth.hpp"
#include "veskconfig/config.hpp"

namespace authtest {

using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

// 2030-01-01T00:00:00Z: a fixed "now" for expiry arithmetic.
inline veskauth::TimePoint T0() { return veskauth::TimePoint(std::chrono::seconds(1893456000)); }

inline veskconfig::Timestamp::Instant Instant(veskauth::TimePoint t) {
  return veskconfig::Timestamp::Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/veskauth-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Time stands still until the flow sleeps; every sleep is recorded.
struct FakeClock {
  veskauth::TimePoint now = T0();
  std::vector<std::chrono::seconds> sleeps;
  vesksys::Clock clock() {
    return {[this] { return now; },
            [this](std::chrono::nanoseconds d) {
              sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
              now += std::chrono::duration_cast<veskauth::TimePoint::duration>(d);
            }};
  }
};

class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new vesksim::Simulator();
    sim_->start();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(sim_->control("POST", "/reset").status, 200); }

  std::string issuer() const { return sim_->issuerURL(); }
  std::string ca() const { return sim_->caFile(); }
  std::string tokenURL() const { return issuer() + "/oauth/v2/token"; }
  const vesksim::SeededKey& key(int tier) const { return sim_->seeded().keys[static_cast<std::size_t>(tier)]; }

  // A fault on a route of the issuer (path below the issuer prefix).
  void fault(const std::string& method, const std::string& path, Array answers, int times = -1) {
    Object f{{"method", method}, {"path", "/issuer" + path}, {"answers", std::move(answers)}};
    if (times >= 0) f.set("times", times);
    const auto a = sim_->control("POST", "/faults", Value(std::move(f)));
    ASSERT_EQ(a.status, 201) << veskjson::Write(a.body);
  }
  static Object answer(int status, Value json) { return Object{{"status", status}, {"json", std::move(json)}}; }

  void settings(Object s) { ASSERT_EQ(sim_->control("PUT", "/settings", Value(std::move(s))).status, 200); }

  // The requests the issuer saw on a path below its prefix since the test began.
  Array requests(const std::string& method, const std::string& path) const {
    const auto a = sim_->control("GET", "/requests?method=" + method + "&path=/issuer" + path);
    return a.body.get("requests")->asArray();
  }
  static std::string form(const Value& request, const std::string& name) {
    const Value* f = request.get("form");
    return f ? f->getString(name) : std::string();
  }
  static std::string header(const Value& request, const std::string& name) {
    const Value* h = request.get("headers");
    return h ? h->getString(name) : std::string();
  }

  // A user login made at the issuer: its refresh token works there.
  Value userLogin() const {
    const auto a = sim_->control("POST", "/tokens", Object{});
    EXPECT_EQ(a.status, 201);
    return a.body;
  }

  TempHome home_;
  veskconfig::Store store_{home_.path()};
  static vesksim::Simulator* sim_;
};

inline vesksim::Simulator* SimTest::sim_ = nullptr;

}  // namespace authtest
