// The command core: the state every handler shares, the error that carries an exit
// code, and the helpers that give every command the same output contract.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "veskconfig/config.hpp"
#include "veskout/veskout.hpp"

namespace veskclient {
class Client;
}
namespace cmdtree {
struct Candidate;
struct CompletionRequest;
}

namespace veskcmd {

using veskjson::Array;
using veskjson::Object;
using veskjson::Value;
using veskout::Column;

// Program version text; main sets it from the build.
extern std::string Version;

// Build-time default service endpoints, used wherever a context leaves one empty.
inline constexpr const char* kDefaultAPIURL = "https://api.vesk.cloud";
inline constexpr const char* kDefaultIssuerURL = "https://auth.vesk.cloud";
inline constexpr const char* kDefaultFactoryURL = "https://factory.vesk.cloud";
inline constexpr const char* kDefaultBillingURL = "https://billing.vesk.cloud";
inline constexpr const char* kDefaultMCPURL = "https://mcp.vesk.cloud/mcp";
inline constexpr const char* kDefaultClusterNamespace = "default";
// Page size of OpenStack list walks.
inline constexpr int kPageSize = 500;

// The one error type with an exit code of its own; what() is the payload's message.
class CliError : public std::runtime_error {
 public:
  CliError(int exit, veskout::ErrorPayload payload)
      : std::runtime_error(payload.message), exit_(exit), payload_(std::move(payload)) {}
  int exit() const { return exit_; }
  const veskout::ErrorPayload& payload() const { return payload_; }

 private:
  int exit_;
  veskout::ErrorPayload payload_;
};

// Exit 2, code "usage".
CliError usageError(const std::string& message);
// Exit 1, code "error".
CliError failure(const std::string& message);

// A snapshot of the process environment.
class Env {
 public:
  Env() = default;
  explicit Env(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  static Env FromProcess();
  // Empty when unset.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return vars_.find(name) != vars_.end(); }
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// True for "1", "on", "yes", "true" (trimmed, any case); false otherwise or unset.
bool envBool(const Env& env, std::string_view name);
// The trimmed value as a decimal integer with optional sign, else the fallback.
int64_t envInt(const Env& env, std::string_view name, int64_t fallback);
// Whether a file descriptor is a real terminal (isatty; /dev/null is not one).
bool isTerminal(int fd);

// Where a run reads and writes. A descriptor of -1 means "not an OS file" (tests).
struct Streams {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::istream* in = nullptr;
  int outFd = -1;
  int errFd = -1;
  int inFd = -1;
};

// The command state shared by every handler of one process.
class App {
 public:
  App(Env env, Clock clock);
  ~App();

  // Global option values, in declaration order.
  std::string output;
  std::string query;
  int64_t watch = 0;
  bool dryRun = false;
  bool yes = false;
  std::string cacert;
  std::string apiURL;
  std::string issuer;
  std::string contextName;
  std::string token;
  std::string project;
  int64_t maxItems = 0;
  bool noPaginate = false;

  Streams streams;
  std::ostream& out() const { return *streams.out; }
  std::ostream& err() const { return *streams.err; }
  std::istream& in() const { return *streams.in; }

  veskconfig::File cfg;
  std::string ctxName;
  veskconfig::Context ctx;
  veskout::Format format;

  const Env& env() const { return env_; }
  std::chrono::system_clock::time_point now() const { return clock_(); }
  const veskconfig::Store& store() const { return *store_; }

  // The root's persistent pre-run: load the configuration, settle the context and format.
  void preRun();

  // The bearer token of this run: --token, VESK_API_KEY, then the stored login
  // (refreshed and saved back when stale). CliError "unauthorized" when none.
  std::string resolveAuth();
  // Gives the context in use this login and saves the configuration file.
  void saveCtxAuth(const veskconfig::Auth& auth);

  // Shared helpers every command uses.
  // A gateway client for the resolved context and credential (one per command run).
  veskclient::Client client();
  // The same with a short time limit, for shell completion.
  veskclient::Client completionClient();
  void render(const Value& v, const std::vector<Column>& columns = {});
  void renderRecord(const veskout::Record& record);
  void confirm(std::string_view subject);
  // True when --dry-run printed the request instead of it being sent.
  bool dryRunRequest(std::string_view method, std::string_view url, const std::optional<Value>& body);
  void watchRun(const std::function<void()>& run);
  Value listAllPages(veskclient::Client& c, std::string_view servicePath, std::string_view listKey);
  void osList(std::string_view servicePath, std::string_view listKey, const std::vector<Column>& columns);

  // Shell completion of resource ids from an OpenStack list: id, with the name as
  // description. Best effort: quiet on any failure.
  std::vector<cmdtree::Candidate> completeIDs(std::string_view servicePath, std::string_view listKey);

  // Full URLs for dry-run documents.
  std::string openStackURL(std::string_view servicePath) const;
  std::string gatewayURL(std::string_view path) const;
  std::string factoryURL(std::string_view path) const;
  std::string billingURL(std::string_view path) const;

 private:
  Env env_;
  Clock clock_;
  std::unique_ptr<veskconfig::Store> store_;
};

// Maps any exception to a CliError with exit 1: a gateway API error keeps its code,
// message and status; anything else becomes code "error".
CliError errAPI(const std::exception& e);
// Runs fn, passing any exception but a CliError through errAPI.
template <typename F>
auto viaErrAPI(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const CliError&) {
    throw;
  } catch (const std::exception& e) {
    throw errAPI(e);
  }
}

// Text helpers shared by the command files.
std::string lowerASCII(std::string s);
std::string trimTrailingSlashes(std::string s);
// The first page of an OpenStack list: the path with "limit=" and the page size,
// joined with "?" or, when the path already has a query, "&".
std::string firstPagePath(std::string_view servicePath);

// Applies the context defaults of the build to the empty service fields.
veskconfig::Context withDefaults(const veskconfig::Context& c);

// Builds the whole command tree once.
struct Root;
std::unique_ptr<Root> newRootCmd(Env env, Clock clock);
// Executes args on the tree and maps every failure to an exit code and report.
int run(Root& root, const std::vector<std::string>& args, Streams streams);
// The process entry's whole job.
int Execute(int argc, char** argv);

}  // namespace veskcmd
