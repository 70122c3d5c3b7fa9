#include "sim_fixture.hpp"

#include <signal.h>

namespace e2e {

namespace {

std::unique_ptr<vesksim::Simulator> gSim;

}  // namespace

void SimTest::SetUpTestSuite() {
  // The simulator's client sockets may be reset by faults; never die of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  gSim = std::make_unique<vesksim::Simulator>();
  gSim->start();
}

void SimTest::TearDownTestSuite() {
  if (gSim) gSim->stop();
  gSim.reset();
}

vesksim::Simulator& SimTest::sim() { return *gSim; }

void SimTest::SetUp() {
  control("POST", "/reset");
  home_ = std::make_unique<TempDir>();
  veskjson::Object ctx{{"api_url", sim().apiURL()},
                       {"issuer_url", sim().issuerURL()},
                       {"factory_url", sim().factoryURL()},
                       {"billing_url", sim().billingURL()},
                       {"cacert", sim().caFile()}};
  veskjson::Object cfg{{"current_context", "sim"}, {"contexts", veskjson::Object{{"sim", ctx}}}};
  WriteFile(configPath(), veskjson::Write(veskjson::Value(cfg), {2, false}));
}

Result SimTest::vesk(std::vector<std::string> args, int tier, std::map<std::string, std::string> env) {
  e2e::Run r;
  r.args = std::move(args);
  r.env = std::move(env);
  r.stdinDevNull = true;
  return vesk(std::move(r), tier);
}

Result SimTest::vesk(e2e::Run r, int tier) {
  if (r.home.empty()) r.home = home();
  if (tier >= 0 && !r.env.count("VESK_API_KEY") && !r.env.count("VESK_API_TOKEN")) {
    r.env["VESK_API_KEY"] = sim().seeded().keys.at(static_cast<std::size_t>(tier)).apiKey();
  }
  return RunVesk(r);
}

veskjson::Array SimTest::requests(const std::string& method, const std::string& pathPrefix) {
  veskjson::Value log = control("GET", "/requests");
  veskjson::Array out;
  const veskjson::Value* list = log.isArray() ? &log : log.get("requests");
  if (!list || !list->isArray()) return out;
  for (const auto& r : list->asArray()) {
    const std::string path = r.getString("path");
    if (path.rfind("/issuer", 0) == 0 || path.rfind("/_sim", 0) == 0) continue;
    if (!method.empty() && r.getString("method") != method) continue;
    if (!pathPrefix.empty() && path.rfind(pathPrefix, 0) != 0) continue;
    out.push_back(r);
  }
  return out;
}

std::string SimTest::fault(const veskjson::Value& spec) {
  return control("POST", "/faults", spec).getString("id");
}

veskjson::Value SimTest::control(const std::string& method, const std::string& path, const veskjson::Value& body) {
  auto a = sim().control(method, path, body);
  EXPECT_LT(a.status, 300) << method << " " << path << ": " << veskjson::Write(a.body);
  return a.body;
}

veskjson::Value Json(const std::string& text) {
  try {
    return veskjson::Parse(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON (" << e.what() << "): " << text;
    return {};
  }
}

}  // namespace e2e
