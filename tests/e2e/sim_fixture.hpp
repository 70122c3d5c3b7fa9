// End-to-end cases against the simulator: one simulator per test suite (reset
// before each case), a fresh home directory per case holding a context that
// points at it, and the real vesk binary run with a seeded API key.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "json/value.hpp"
#include "simulator.hpp"

namespace e2e {

class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static vesksim::Simulator& sim();

  // Runs vesk with the tier-2 API key (tier: which seeded key; -1: no credential)
  // in this case's home, standard input from /dev/null unless given.
  Result vesk(std::vector<std::string> args, int tier = 2, std::map<std::string, std::string> env = {});
  // The same with full control over the run (args, env, terminals); home and the
  // credential are filled in when not set.
  Result vesk(e2e::Run r, int tier = 2);

  // The simulator's request log for the gateway, factory and billing (issuer and
  // control traffic left out), optionally only requests whose path starts with prefix.
  veskjson::Array requests(const std::string& method = "", const std::string& pathPrefix = "");
  // Injects a fault (the control interface's fault document); returns its id.
  std::string fault(const veskjson::Value& spec);
  // Calls the control interface and expects success.
  veskjson::Value control(const std::string& method, const std::string& path, const veskjson::Value& body = {});

  const std::string& home() const { return home_->path(); }
  std::string configPath() const { return home() + "/.vesk/config.json"; }

 private:
  std::unique_ptr<TempDir> home_;
};

// Parses standard output or error as JSON, failing the test on malformed text.
veskjson::Value Json(const std::string& text);

}  // namespace e2e
