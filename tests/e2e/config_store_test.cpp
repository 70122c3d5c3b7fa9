// The configuration directory under concurrent and hostile use, through the real binary.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "json/value.hpp"

namespace {

// Standard input is the null device, so a command that reads it gets end of file at once instead
// of waiting on the terminal the tests were started from.
e2e::Result vesk(const e2e::TempDir& home, std::vector<std::string> args) {
  e2e::Run r;
  r.args = std::move(args);
  r.home = home.path();
  r.stdinDevNull = true;
  return e2e::RunVesk(r);
}

}  // namespace

TEST(ConfigStore, ConcurrentSetContextsLoseNothing) {
  constexpr int kProcesses = 16;
  e2e::TempDir home;
  // Sized before any thread starts: each thread assigns only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<e2e::Result> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) {
    // The index is captured by value because the loop goes on changing it; home and results are
    // captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      results[i] = vesk(home, {"config", "set-context", "ctx" + std::to_string(i), "--api",
                               "https://api" + std::to_string(i) + ".example"});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(results[i].exit, 0) << results[i].err;

  const veskjson::Value cfg = veskjson::Parse(e2e::ReadFile(home.path() + "/.vesk/config.json"));
  const veskjson::Value* contexts = cfg.get("contexts");
  ASSERT_TRUE(contexts && contexts->isObject());
  // The count catches surplus entries, and the loop below names the one that is missing.
  EXPECT_EQ(contexts->asObject().size(), static_cast<std::size_t>(kProcesses));
  for (int i = 0; i < kProcesses; ++i) {
    const veskjson::Value* c = contexts->get("ctx" + std::to_string(i));
    ASSERT_TRUE(c) << "ctx" << i << " was lost";
    EXPECT_EQ(c->getString("api_url"), "https://api" + std::to_string(i) + ".example");
  }
  // The first save chose one of them as current.
  EXPECT_TRUE(contexts->get(cfg.getString("current_context")));
}

TEST(ConfigStore, AnUnsafeDirectoryIsAConfigError) {
  e2e::TempDir home;
  const std::string dir = home.path() + "/.vesk";
  e2e::WriteFile(dir + "/config.json", "{}");
  // Set explicitly because the umask could strip the write bits from the mode given at creation.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const e2e::Result r = vesk(home, {"config", "set-context", "x", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(veskjson::Parse(r.err),
            veskjson::Parse(R"({"error":{"code":"config_error","status":0,"message":"unsafe configuration directory )" +
                            dir + ": other users can write to it — make it private: chmod 700 " + dir + R"("}})"));
  // The refused command must leave the existing file byte for byte as it was.
  EXPECT_EQ(e2e::ReadFile(dir + "/config.json"), "{}");
}
