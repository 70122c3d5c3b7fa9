/*
 * Runs vesk against one in-process simulator that a whole suite shares, reset before each case,
 * with a new home directory whose config holds the simulator's URLs. Command lines run inside the
 * test process, or as the built binary when a case passes a Run or sets PATH; both routes add the
 * same time scale and seeded key through fillEnv. Cases then reach the simulator's request log,
 * store, faults and settings through control(). The table helpers combine these steps, running
 * each row and comparing its exit code and output. The free functions at the end build and parse
 * output without needing a simulator.
 */
#include "sim_fixture.hpp"

#include <signal.h>

#include <chrono>
#include <sstream>

#include "cmd/core/app.hpp"
#include "cmd/core/root.hpp"

namespace e2e {

namespace {

// Filled by SetUpTestSuite and emptied by TearDownTestSuite. sim() dereferences it unchecked, so
// it may be called only between the two.
std::unique_ptr<vesksim::Simulator> gSim;

}  // namespace

void SimTest::SetUpTestSuite() {
  // The simulator's client sockets may be reset by faults; never die of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  veskcmd::Version = VESK_VERSION;
  // The simulator's settle timer runs at the time scale vesk's intervals run at.
  vesksim::Options options;
  options.timeScale = kTimeScale;
  gSim = std::make_unique<vesksim::Simulator>(std::move(options));
  gSim->start();
}

void SimTest::TearDownTestSuite() {
  if (gSim) gSim->stop();
  gSim.reset();
}

vesksim::Simulator& SimTest::sim() { return *gSim; }

void SimTest::SetUp() {
  // Cases share the simulator, so what an earlier one seeded or logged has to go first;
  // expectDryRuns counts on an empty log.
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

namespace {

// What every run gets besides its own environment: the time scale, and the seeded
// key of the tier unless the case gave a credential of its own.
void fillEnv(std::map<std::string, std::string>& env, int tier, const vesksim::Simulator& sim) {
  // emplace keeps a time scale that the case has set itself.
  env.emplace("VESK_TEST_TIME_SCALE", std::to_string(kTimeScale));
  if (tier >= 0 && !env.count("VESK_API_KEY") && !env.count("VESK_API_TOKEN")) {
    // The test above looks at presence, not content, so a credential variable set to an empty
    // string also keeps the seeded key out. A tier beyond the seeded keys throws from at().
    env["VESK_API_KEY"] = sim.seeded().keys.at(static_cast<std::size_t>(tier)).apiKey();
  }
}

}  // namespace

Result SimTest::vesk(std::vector<std::string> args, int tier, std::map<std::string, std::string> env) {
  // A PATH of its own is for the programs vesk starts (a browser), which only a
  // process started with that environment passes on.
  if (env.count("PATH")) {
    // Home and credential stay unset here because the overload taking a Run fills them in.
    e2e::Run r;
    r.args = std::move(args);
    r.env = std::move(env);
    r.stdinDevNull = true;
    return vesk(std::move(r), tier);
  }
  fillEnv(env, tier, sim());
  // The binary's environment: HOME, a PATH, and the case's variables.
  std::map<std::string, std::string, std::less<>> vars(env.begin(), env.end());
  vars.emplace("HOME", home());
  // The branch above has already returned for an env with PATH, so this value goes in on each
  // in-process run, whereas HOME above gives way to one from the case.
  vars.emplace("PATH", "/usr/bin:/bin");
  auto root = veskcmd::newRootCmd(veskcmd::Env(std::move(vars)), vesksys::Clock::Real());
  std::ostringstream out, err;
  std::istringstream in;
  Result res;
  res.exit = veskcmd::run(*root, args, veskcmd::Streams{&out, &err, &in, -1, -1, -1});
  res.out = out.str();
  res.err = err.str();
  return res;
}

Result SimTest::vesk(e2e::Run r, int tier) {
  if (r.home.empty()) r.home = home();
  fillEnv(r.env, tier, sim());
  return RunVesk(r);
}

Result SimTest::asPlatformAdmin(std::vector<std::string> args) {
  e2e::Run r;
  r.args = std::move(args);
  // Set before the call so that fillEnv finds a credential and doesn't add the default tier's key.
  // Passing a Run also means this starts the binary.
  r.env["VESK_API_KEY"] = sim().seeded().platformKey.apiKey();
  return vesk(std::move(r));
}

veskjson::Array SimTest::requests(const std::string& method, const std::string& pathPrefix) {
  veskjson::Value log = control("GET", "/requests");
  veskjson::Array out;
  // The log may be a bare array or an object with a "requests" member; any other shape yields an
  // empty result, not a failure.
  const veskjson::Value* list = log.isArray() ? &log : log.get("requests");
  if (!list || !list->isArray()) return out;
  for (const auto& r : list->asArray()) {
    const std::string path = r.getString("path");
    // rfind with position 0 can match only at the start, which makes it a prefix test. It is a
    // plain text prefix, so pathPrefix "/v1/a" also lets "/v1/ab" through.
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
  // Non-fatal, so a rejected call marks the case as failed but its body still reaches the caller.
  EXPECT_LT(a.status, 300) << method << " " << path << ": " << veskjson::Write(a.body);
  return a.body;
}

veskjson::Array SimTest::everyRequest() {
  const veskjson::Value log = control("GET", "/requests");
  const veskjson::Value* list = log.isArray() ? &log : log.get("requests");
  return list && list->isArray() ? list->asArray() : veskjson::Array{};
}

veskjson::Value SimTest::only(const std::string& method, const std::string& pathPrefix) {
  auto calls = requests(method, pathPrefix);
  EXPECT_EQ(calls.size(), 1u) << method << " " << pathPrefix;
  // With two or more matches the case has failed, yet the first request is still returned; null
  // means nothing matched.
  return calls.empty() ? veskjson::Value() : calls[0];
}

veskjson::Value SimTest::sent(const std::string& method, const std::string& pathPrefix) {
  return Member(only(method, pathPrefix), "json");
}

std::string SimTest::seed(const std::string& collection, veskjson::Object body) {
  return control("POST", "/resources/" + collection, veskjson::Object{{"body", std::move(body)}}).getString("id");
}

veskjson::Value SimTest::stored(const std::string& collection, const std::string& id) {
  // Reads back the same "body" member that seed() wraps its argument in.
  return Member(control("GET", "/resources/" + collection + "/" + id), "body");
}

void SimTest::settle(int ms) {
  // The simulator's timer runs kTimeScale times faster, so the wait is scaled up to cancel that:
  // settle(50) sends 5000, which passes in 50 real milliseconds. Widening before the
  // multiplication keeps a large ms from overflowing int.
  control("PUT", "/settings", veskjson::Object{{"settle_ms", static_cast<std::int64_t>(ms) * kTimeScale}});
}

// Sent unscaled, so 10000 passes in 100 real milliseconds.
void SimTest::settlePlatform(int ms) { control("PUT", "/settings", veskjson::Object{{"settle_ms", ms}}); }

void SimTest::expectDryRuns(const std::vector<DryRun>& rows) {
  for (const auto& row : rows) {
    const std::vector<std::string> args = Args({row.args, {"--dry-run", "-o", "json"}});
    std::string line;
    for (const auto& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = vesk(args, -1);
    // A failed row ends this helper at once, skipping the remaining rows and the log check below;
    // the calling case carries on.
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Json(r.out), veskjson::Value(veskjson::Object{{"body", row.body},
                                                            {"dry_run", true},
                                                            {"method", row.method},
                                                            {"url", sim().apiURL() + row.path}}));
  }
  // Unlike the helpers that compare counts, this wants the whole log empty, so a case must not
  // send requests before calling it.
  EXPECT_TRUE(everyRequest().empty()) << "a dry run sends nothing, not even for a token";
}

void SimTest::expectUsageErrors(const std::vector<UsageError>& rows, int tier) {
  // Counted beforehand so that earlier requests of the case don't matter. requests() leaves out
  // issuer traffic, which is why a minted token is tolerated here.
  const std::size_t before = requests().size();
  ExpectUsageErrors(rows, [&](const UsageError& row) { return vesk(Args({row.args, {"-o", "json"}}), tier, row.env); });
  EXPECT_EQ(requests().size(), before) << "a refused command line sends the platform nothing";
}

void SimTest::expectApprovals(const std::vector<Approval>& rows) {
  // Uses the unfiltered log, so even a token request made before the approval fails the check.
  const std::size_t before = everyRequest().size();
  for (const auto& row : rows) {
    for (const bool dryRun : {false, true}) {
      if (dryRun && !row.asksUnderDryRun) continue;
      const std::vector<std::string> args =
          dryRun ? Args({row.args, {"--dry-run", "-o", "json"}}) : Args({row.args, {"-o", "json"}});
      SCOPED_TRACE(row.subject + (dryRun ? " (--dry-run)" : ""));
      const Result r = vesk(args);
      EXPECT_EQ(r.exit, 3);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err,
                Envelope("approval_required", row.subject + " requires approval — re-run with --yes to confirm", 0));
    }
  }
  EXPECT_EQ(everyRequest().size(), before) << "nothing is sent before the approval, not even under --dry-run";
}

void SimTest::expectRefusals(const std::vector<Refusal>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const Result r = vesk(Args({row.args, {"-o", "json"}}));
    EXPECT_EQ(r.exit, 1);
    // ErrorOf parses standard error as a single document, so a stray extra line there fails the
    // row. The report's status isn't compared.
    const veskjson::Value error = ErrorOf(r);
    EXPECT_EQ(error.getString("code"), row.code);
    EXPECT_EQ(error.getString("message"), row.message);
  }
}

// Status 0, as in the approval report: the command line is refused without a platform answer to
// take a status from.
std::string UsageReport(const std::string& message) { return Envelope("usage", message, 0); }

void ExpectUsageErrors(const std::vector<UsageError>& rows, const std::function<Result(const UsageError& row)>& run) {
  for (const auto& row : rows) {
    std::string line;
    for (const auto& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = run(row);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
}

std::vector<std::string> Args(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Cuts the text at line ends and parses each piece, starting the next one right after the last.
// Text that breaks off before its closing newline fails the test, but the documents ahead of it
// are still returned.
std::vector<veskjson::Value> Documents(const std::string& out) {
  std::vector<veskjson::Value> docs;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t eol = out.find('\n', start);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "incomplete document at byte " << start << ": " << out.substr(start);
      break;
    }
    const char first = out[start];
    std::size_t end = eol + 1;
    // A document opened on a line of its own ends at the first line that closes at column 0.
    if ((first == '[' || first == '{') && eol == start + 1) {
      end = std::string::npos;
      // Looks for a line holding nothing but a closing bracket; nested closers are indented and so
      // don't match. For "{\n  \"a\": 1\n}\n" the scan starts at byte 2, moves to 11 and finds '}'
      // with its newline at 12, so end becomes 13.
      for (std::size_t at = eol + 1; at < out.size();) {
        const std::size_t next = out.find('\n', at);
        if (next == std::string::npos) break;
        if (next == at + 1 && (out[at] == ']' || out[at] == '}')) {
          end = next + 1;
          break;
        }
        at = next + 1;
      }
      if (end == std::string::npos) {
        ADD_FAILURE() << "incomplete document at byte " << start << ": " << out.substr(start);
        break;
      }
    }
    docs.push_back(Json(out.substr(start, end - start)));
    start = end;
  }
  return docs;
}

std::size_t DocumentsEnded(const std::string& out) {
  std::size_t n = 0;
  for (std::size_t at = 0; at + 1 < out.size(); at = out.find('\n', at) + 1) {
    // The newline is required, so a bracket whose line is still being written isn't counted yet. A
    // document on a single line, such as {"a":1}, doesn't count either.
    if ((out[at] == '}' || out[at] == ']') && out[at + 1] == '\n') ++n;
    // Without this break an unfinished last line would loop forever: find returns npos, and adding
    // 1 wraps at back to 0.
    if (out.find('\n', at) == std::string::npos) break;
  }
  return n;
}

veskjson::Value Member(const veskjson::Value& v, std::string_view key) {
  const veskjson::Value* m = v.get(key);
  // Returns a copy, so the result outlives a temporary v such as the one sent() passes.
  return m ? *m : veskjson::Value();
}

veskjson::Value ErrorDoc(const std::string& code, const std::string& message, int status) {
  return veskjson::Object{{"error", veskjson::Object{{"code", code}, {"message", message}, {"status", status}}}};
}

std::string Envelope(const std::string& code, const std::string& message, int status) {
  return veskjson::Write(ErrorDoc(code, message, status)) + "\n";
}

veskjson::Value ErrorOf(const Result& r) { return Member(Json(r.err), "error"); }

// Splits on runs of spaces, so "ID   NAME" gives two entries, and a header made of two words would
// count as two columns.
std::vector<std::string> Headers(const std::string& table) {
  std::vector<std::string> out;
  const std::string line = table.substr(0, table.find('\n'));
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t b = line.find_first_not_of(' ', i);
    if (b == std::string::npos) break;
    const std::size_t e = line.find(' ', b);
    out.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
    i = e == std::string::npos ? line.size() : e;
  }
  return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size comparison has to come first, since the unsigned subtraction would wrap for a tail
  // longer than s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

veskjson::Value Json(const std::string& text) {
  try {
    return veskjson::Parse(text);
  } catch (const std::exception& e) {
    // The parse exception ends here as a non-fatal failure, so table loops go on to their next row
    // with a null value.
    ADD_FAILURE() << "not JSON (" << e.what() << "): " << text;
    return {};
  }
}

}  // namespace e2e

namespace veskjson {
// Has to live in the namespace of Value, where GoogleTest finds it by argument-dependent lookup.
void PrintTo(const Value& v, std::ostream* os) { *os << Write(v); }
}  // namespace veskjson
