// vesk-sim as a process that keeps its world: killed in the middle of a build and
// started again on the same state directory, seeded from a file and exported, and the
// testing guide's example script run as a CI job would run it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim_fixture.hpp"

using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;
using namespace std::chrono_literals;

namespace {

std::string simPath() {
  const std::string vesk = e2e::VeskPath();
  const std::string build = vesk.substr(0, vesk.rfind('/', vesk.rfind('/') - 1));
  return build + "/sim/vesk-sim";
}

// A vesk-sim process started by the test and stopped by its PID.
class SimProcess {
 public:
  SimProcess(const e2e::TempDir& scratch, std::vector<std::string> flags) : log_(scratch.path() + "/sim.log") {
    ready_ = scratch.path() + "/ready.json";
    ::unlink(ready_.c_str());
    std::vector<std::string> args{simPath(), "--ready-file", ready_};
    args.insert(args.end(), flags.begin(), flags.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Started: the ready file appears once it listens; a refusal ends the process.
    for (int i = 0; i < 1000 && ::access(ready_.c_str(), F_OK) != 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    info_ = e2e::Json(e2e::ReadFile(ready_));
  }
  ~SimProcess() { stop(SIGTERM); }

  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  int exitCode() const { return exit_; }
  std::string log() const { return e2e::ReadFile(log_); }
  const Value& info() const { return info_; }

 private:
  std::string log_, ready_;
  pid_t pid_ = -1;
  int exit_ = -1;
  Value info_;
};

// A home whose context points vesk at the simulator, and runs of vesk with its tier-2 key.
class Client {
 public:
  explicit Client(const SimProcess& sim) { point(sim); }
  void point(const SimProcess& sim) {
    const std::string base = sim.info().getString("base_url");
    Object ctx{{"api_url", base},
               {"issuer_url", sim.info().getString("issuer_url")},
               {"factory_url", sim.info().getString("factory_url")},
               {"billing_url", sim.info().getString("billing_url")},
               {"cacert", sim.info().getString("ca_file")}};
    Object cfg{{"current_context", "sim"}, {"contexts", Object{{"sim", ctx}}}};
    e2e::WriteFile(home_.path() + "/.vesk/config.json", veskjson::Write(Value(cfg)));
    key_ = Member(Member(sim.info(), "keys").asArray().at(2), "api_key").asString();
  }
  e2e::Result vesk(std::vector<std::string> args) const {
    e2e::Run r;
    r.args = std::move(args);
    r.home = home_.path();
    r.env = {{"VESK_API_KEY", key_}, {"VESK_TEST_TIME_SCALE", std::to_string(e2e::kTimeScale)}};
    r.stdinDevNull = true;
    return e2e::RunVesk(r);
  }

 private:
  e2e::TempDir home_;
  std::string key_;
};

// `vesk-sim export --state-dir dir` as a document.
Value exported(const std::string& dir) {
  e2e::Run r;
  r.program = simPath();
  r.args = {"export", "--state-dir", dir};
  const e2e::Result res = e2e::RunVesk(r);
  EXPECT_EQ(res.exit, 0) << res.err;
  return res.exit == 0 ? e2e::Json(res.out) : Value();
}

Array collectionOf(const Value& doc, const std::string& name) {
  const Value col = Member(Member(doc, "collections"), name);
  return col.isArray() ? col.asArray() : Array{};
}

}  // namespace

// The state directory outlives a SIGKILL in the middle of `network lb create`: every
// resource answered before the kill is served after the restart, the build's settle
// timer carries on, and vesk cleans up what the interrupted build left.
TEST(SimState, KilledMidLoadBalancerBuildRestartsWithWhatWasAnswered) {
  e2e::TempDir scratch, state;
  auto sim = std::make_unique<SimProcess>(scratch, std::vector<std::string>{"--state-dir", state.path(), "--settle-ms", "300"});
  ASSERT_TRUE(sim->running()) << sim->log();
  Client client(*sim);
  auto r = client.vesk({"network", "vpc", "create", "--name", "app", "--cidr", "10.0.0.0/24", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string subnet = Member(Member(e2e::Json(r.out), "subnet"), "id").asString();

  e2e::Result build;
  std::thread vesk([&] {
    build = client.vesk({"network", "lb", "create", "--name", "web", "--subnet", subnet, "--port", "80",
                         "--member-port", "8080", "--member", "10.0.0.11", "-o", "json"});
  });
  // Killed as soon as the load balancer is answered, while vesk waits for it to settle.
  Value before;
  for (int i = 0; i < 500 && collectionOf(before, "loadbalancers").empty(); ++i) {
    std::this_thread::sleep_for(5ms);
    before = exported(state.path());
  }
  const int firstPID = sim->pid();
  sim->stop(SIGKILL);
  vesk.join();
  ASSERT_EQ(collectionOf(before, "loadbalancers").size(), 1u);
  EXPECT_NE(build.exit, 0) << build.out;
  const std::string lb = collectionOf(before, "loadbalancers")[0].getString("id");

  sim = std::make_unique<SimProcess>(scratch, std::vector<std::string>{"--state-dir", state.path(), "--settle-ms", "0"});
  ASSERT_TRUE(sim->running()) << sim->log();
  EXPECT_NE(sim->pid(), firstPID);
  client.point(*sim);
  // Every resource the first run answered is there, as it was answered or further along.
  const Value after = exported(state.path());
  const Value answered = Member(before, "collections");
  for (const auto& [name, rows] : answered.asObject()) {
    for (const Value& row : rows.asArray()) {
      bool found = false;
      for (const Value& now : collectionOf(after, name)) found = found || now.getString("id") == row.getString("id");
      EXPECT_TRUE(found) << name << " " << row.getString("id");
    }
  }
  EXPECT_GE(Member(after, "tokens").asArray().size(), Member(before, "tokens").asArray().size());

  // The build's timer was 300 ms of the old run: it settles in this one.
  std::string status;
  for (int i = 0; i < 100 && status != "ACTIVE"; ++i) {
    r = client.vesk({"network", "lb", "get", lb, "-o", "json", "--query", "provisioning_status"});
    ASSERT_EQ(r.exit, 0) << r.err;
    status = e2e::Json(r.out).asString();
    if (status != "ACTIVE") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, "ACTIVE");
  r = client.vesk({"network", "lb", "delete", lb, "--yes"});
  EXPECT_EQ(r.exit, 0) << r.err;
  r = client.vesk({"network", "lb", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.find(lb), std::string::npos) << r.out;

  // A second simulator on the directory is refused, naming the one that holds it.
  e2e::TempDir scratch2;
  SimProcess second(scratch2, {"--state-dir", state.path()});
  EXPECT_FALSE(second.running());
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_NE(second.log().find("in use by another vesk-sim (pid " + std::to_string(sim->pid()) + ")"),
            std::string::npos)
      << second.log();
}

// A world built with vesk, exported, seeds a new simulator that exports the same world.
TEST(SimState, ExportSeedsTheSameWorld) {
  e2e::TempDir scratch, state, replay;
  std::string exportFile = scratch.path() + "/world.json";
  {
    SimProcess sim(scratch, {"--state-dir", state.path(), "--settle-ms", "0"});
    ASSERT_TRUE(sim.running()) << sim.log();
    Client client(sim);
    auto r = client.vesk({"network", "vpc", "create", "--name", "app", "--cidr", "10.1.0.0/24", "-o", "json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = client.vesk({"dns", "zone", "create", "example.org", "-o", "json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = client.vesk({"secret", "create", "--name", "db-password", "--payload", "hunter2", "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
  }
  e2e::Run ex;
  ex.program = simPath();
  ex.args = {"export", "--state-dir", state.path(), "--out", exportFile};
  ASSERT_EQ(e2e::RunVesk(ex).exit, 0);
  Value first = e2e::Json(e2e::ReadFile(exportFile));
  EXPECT_FALSE(collectionOf(first, "zones").empty());

  SimProcess sim(scratch, {"--state-dir", replay.path(), "--seed", exportFile});
  ASSERT_TRUE(sim.running()) << sim.log();
  Client client(sim);
  auto r = client.vesk({"dns", "zone", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("example.org"), std::string::npos) << r.out;
  sim.stop(SIGTERM);
  Value second = exported(replay.path());
  // The replayed world is the first one; only the request the check made has come since.
  first.asObject().erase("written_at");
  second.asObject().erase("written_at");
  EXPECT_EQ(Member(second, "collections"), Member(first, "collections"));
  EXPECT_EQ(Member(second, "projects"), Member(first, "projects"));
  EXPECT_EQ(Member(second, "credentials").asArray().size(), Member(first, "credentials").asArray().size());

  // A damaged seed is refused with its file and line.
  e2e::WriteFile(scratch.path() + "/bad.json", "{\n  \"collections\": {\"servers\": [\n    {\"body\": 7}\n  ]}\n}\n");
  e2e::TempDir other;
  SimProcess bad(other, {"--ephemeral", "--seed", scratch.path() + "/bad.json"});
  EXPECT_FALSE(bad.running());
  EXPECT_NE(bad.log().find("bad.json:3: collections.servers[0].body must be an object"), std::string::npos)
      << bad.log();
}

// The testing guide's complete example runs as a CI job would run it: vesk and vesk-sim
// on PATH, nothing else of this build's environment.
TEST(SimGuide, ExampleScriptPasses) {
  const std::string script = std::string(VESK_ZONE_FIXTURES) + "/../../../docs/examples/ci-with-vesk-sim.sh";
  const std::string vesk = e2e::VeskPath();
  const std::string sim = simPath();
  e2e::TempDir tmp;
  e2e::Run r;
  r.program = "/bin/sh";
  r.args = {script};
  r.env = {{"PATH", vesk.substr(0, vesk.rfind('/')) + ":" + sim.substr(0, sim.rfind('/')) + ":/usr/bin:/bin"},
           {"TMPDIR", tmp.path()}};
  r.stdinDevNull = true;
  const e2e::Result res = e2e::RunVesk(r);
  EXPECT_EQ(res.exit, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("ok: seeded, ran, asserted, faulted, exported"), std::string::npos) << res.out << res.err;
}
