// End-to-end cases against the simulator: one simulator per test suite (reset
// before each case), a fresh home directory per case holding a context that
// points at it, and the real vesk binary run with a seeded API key.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "json/value.hpp"
#include "simulator.hpp"

namespace e2e {

// Where the gateway's OpenStack proxy starts, as the simulator logs paths.
inline const std::string kOpenStack = "/v1/openstack/";

// Waits and --watch run this many times faster than real time in every run through
// SimTest::vesk: a 2-second poll interval lasts 20 ms, while every duration vesk
// prints stays what a real run would print.
inline constexpr int kTimeScale = 100;

// The argument lists joined in order: Args({{"wait"}, c.args, {"--timeout", "1s"}}).
std::vector<std::string> Args(std::initializer_list<std::vector<std::string>> parts);

// One row of a dry-run table: the command line (without --dry-run and -o json) and the
// request it must show: method, path below the API URL (query included), body (null: none).
struct DryRun {
  std::vector<std::string> args;
  std::string method;
  std::string path;
  veskjson::Value body;
};

// One row of a refusal table: the command line (without -o json) and the error the
// platform answers with, which must reach the user verbatim with exit 1.
struct Refusal {
  std::vector<std::string> args;
  std::string code;
  std::string message;
};

// One row of a usage table: the command line and exactly what standard error must hold:
// UsageReport(message) for a command's own refusal, the parser's line ("error: …\n")
// for a command line of the wrong shape.
struct UsageError {
  std::vector<std::string> args;
  std::string err;
  std::map<std::string, std::string> env = {};  // the run's variables besides the kit's
};
// The report of a refusal with exit 2, as -o json writes it.
std::string UsageReport(const std::string& message);
// Runs every row through run and expects exit 2, exactly the row's standard error and
// nothing on standard output (for cases without a simulator; SimTest has its own).
void ExpectUsageErrors(const std::vector<UsageError>& rows, const std::function<Result(const UsageError& row)>& run);

// One row of an approval table: a confirmed command line (without --yes and -o json)
// and the subject its refusal names.
struct Approval {
  std::vector<std::string> args;
  std::string subject;
  // False for a command whose dry run shows its request without asking.
  bool asksUnderDryRun = true;
};

class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static vesksim::Simulator& sim();

  // Runs vesk in this process, as the binary would run (a fresh command tree, the
  // environment below and nothing else, HOME this case's home), with the API key of
  // the seeded tier (-1: no credential), standard input empty and neither standard
  // stream a terminal. Most cases use this: it is the binary without its start-up.
  // An env with PATH starts the binary instead, for the programs vesk starts.
  Result vesk(std::vector<std::string> args, int tier = 2, std::map<std::string, std::string> env = {});
  // Runs the binary itself, for what only a process shows: terminals, typed input,
  // signals, what it starts (a browser). Home and the credential are filled in when
  // not set.
  Result vesk(e2e::Run r, int tier = 2);
  // Runs vesk with the seeded platform administrator's API key.
  Result asPlatformAdmin(std::vector<std::string> args);

  // The simulator's request log for the gateway, factory and billing (issuer and
  // control traffic left out), optionally only requests whose path starts with prefix.
  veskjson::Array requests(const std::string& method = "", const std::string& pathPrefix = "");
  // Injects a fault (the control interface's fault document); returns its id.
  std::string fault(const veskjson::Value& spec);
  // Calls the control interface and expects success.
  veskjson::Value control(const std::string& method, const std::string& path, const veskjson::Value& body = {});
  // Every request the simulator logged, issuer traffic included.
  veskjson::Array everyRequest();
  // The only request of method under the path prefix (null, and a failure, otherwise)
  // and the JSON body it carried.
  veskjson::Value only(const std::string& method, const std::string& pathPrefix);
  veskjson::Value sent(const std::string& method, const std::string& pathPrefix);

  // Puts a resource straight into the simulator's store, settled unless its body gives
  // a state; returns its id.
  std::string seed(const std::string& collection, veskjson::Object body = {});
  // The resource as the simulator holds it now, due changes applied (null when gone).
  veskjson::Value stored(const std::string& collection, const std::string& id);
  // How long the simulator's builds and deletes take, in real milliseconds.
  void settle(int ms);
  // The same in the platform's milliseconds, which pass at the test time scale as vesk's
  // own intervals do: settlePlatform(10000) lasts as long as ten 1-second watch intervals.
  void settlePlatform(int ms);

  // Runs every row under --dry-run -o json without a credential and expects exit 0,
  // exactly the row's document, nothing on standard error; then that nothing was sent.
  void expectDryRuns(const std::vector<DryRun>& rows);
  // Runs every row under -o json with the tier-2 key and expects exit 1 with exactly the
  // row's code and message in the error report.
  void expectRefusals(const std::vector<Refusal>& rows);
  // Runs every row under -o json with the key of tier (-1: none) and expects what
  // ExpectUsageErrors does; then that the platform was sent nothing (a token may have
  // been minted).
  void expectUsageErrors(const std::vector<UsageError>& rows, int tier = 2);
  // Runs every confirmed command line without a terminal and without --yes, as it stands
  // and again under --dry-run where it asks there too, with -o json: exit 3 with "<subject> requires approval —
  // re-run with --yes to confirm", nothing on standard output; then that nothing was sent.
  void expectApprovals(const std::vector<Approval>& rows);

  const std::string& home() const { return home_->path(); }
  std::string configPath() const { return home() + "/.vesk/config.json"; }

 private:
  std::unique_ptr<TempDir> home_;
};

// Parses standard output or error as JSON, failing the test on malformed text.
veskjson::Value Json(const std::string& text);
// The JSON documents of output holding several one after another (as --watch writes
// them, each ending in a line of its own or standing on one line).
std::vector<veskjson::Value> Documents(const std::string& out);
// How many multi-line documents output holds so far (lines that close one), quietly:
// for deciding when a watch has printed enough.
std::size_t DocumentsEnded(const std::string& out);
// A member's value; null when v is no object or lacks it.
veskjson::Value Member(const veskjson::Value& v, std::string_view key);
// The error report as a document, and the exact line -o json writes to standard error.
veskjson::Value ErrorDoc(const std::string& code, const std::string& message, int status);
std::string Envelope(const std::string& code, const std::string& message, int status);
// The "error" member of a run's report on standard error.
veskjson::Value ErrorOf(const Result& r);
// The column headers of a table: the words of its first line.
std::vector<std::string> Headers(const std::string& table);
bool EndsWith(const std::string& s, const std::string& tail);

}  // namespace e2e

namespace veskjson {
// Failed comparisons of values print them as compact JSON.
void PrintTo(const Value& v, std::ostream* os);
}  // namespace veskjson
