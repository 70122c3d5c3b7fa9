// The command core: the state every handler shares, the error that carries an exit
// code, and the helpers that give every command the same output contract.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "sys/clock.hpp"
#include "veskconfig/config.hpp"
#include "veskout/veskout.hpp"

namespace veskclient {
class Client;
struct Request;
struct Endpoints;
}  // namespace veskclient
namespace veskwait {
struct Spec;
struct Outcome;
}  // namespace veskwait
namespace cmdtree {
struct Candidate;
struct CompletionRequest;
using CompletionHook = std::function<std::vector<Candidate>(const CompletionRequest&)>;
}  // namespace cmdtree

namespace veskcmd {

using veskjson::Array;
using veskjson::Object;
using veskjson::Value;
using veskout::Column;
using veskclient::Request;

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

// True for "1", "on", "yes", "true" (trimmed, any case); false otherwise or unset.
bool envBool(const Env& env, std::string_view name);
// The trimmed value as a decimal integer with optional sign, else the fallback.
int64_t envInt(const Env& env, std::string_view name, int64_t fallback);
// Whether a file descriptor is a real terminal (isatty; /dev/null is not one).
bool isTerminal(int fd);
// The width in characters of the terminal on a descriptor; 0 when it is no terminal
// or does not know its size.
std::size_t terminalColumns(int fd);

class ProgressLine;

// How App::send finishes a mutation: each field is one way a command differs from the
// plain form (a new client, Client::Send, the answer rendered as it came). Fields are in
// the order of the steps, the order designated initializers must keep.
struct SendOpts {
  // The client of a command that read something before it sends; a new one otherwise.
  veskclient::Client* client = nullptr;
  // What sends in place of Client::Send: a call of the generated client, a request that
  // needs others first, a body the dry run shows redacted.
  std::function<Value(veskclient::Client&)> via{};
  // Runs between the send and the render (a wait, a note, a follow-up request); it may
  // replace the answer with what is to be shown.
  std::function<void(veskclient::Client&, Value& answer)> then{};
  // The member of the answer rendered in its place (veskout::UnwrapList); "" for all of it.
  std::string unwrap{};
  std::vector<Column> columns{};
  // A line printed as it is in place of the answer (a delete whose answer says nothing).
  std::string done{};
  // Sent again every N seconds under --watch, each time with a new client.
  bool watched = false;
};

// A SendOpts::then for a create whose answer is the one object made: it is shown as a
// table of one row under the command's columns, like a list of one.
void AsOneRow(veskclient::Client&, Value& answer);

// A wait on one OpenStack resource (App::waitResource): where it is read, and the
// states that end the wait.
struct ResourceWait {
  std::string path{};               // its service path
  std::string key{};                // the member of the answer holding its object
  std::string what{};               // its name in a report ("backup b-1")
  std::set<std::string> target{};   // states that end the wait
  std::set<std::string> failure{};  // states that fail it (exit 5)
  bool untilGone = false;           // ends when the resource is gone instead
};

// How App::note introduces a note: with "vesk: ", or bare for the few that stand on their
// own (a warning in capitals, a path written, a link on the line after its note).
struct NoteOptions {
  bool prefix = true;
};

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
  App(Env env, vesksys::Clock clock);
  ~App();

  // Global option values a handler uses as they stand, in declaration order.
  std::string query;
  int64_t watch = 0;
  bool dryRun = false;
  bool yes = false;
  std::string token;
  std::string project;
  int64_t maxItems = 0;
  bool noPaginate = false;
  // The global options preRun resolves, as typed (or as their VESK_* variable holds
  // them). Handlers read what they resolve to instead: format, ctxName and ctx, where
  // --api-url, --issuer and --cacert have taken the place of the context's own values.
  struct Flags {
    std::string output;
    std::string cacert;
    std::string apiURL;
    std::string issuer;
    std::string context;
  } flags;

  Streams streams;
  // Sets the streams of a run; a standard error on a terminal then carries progress.
  void attachStreams(Streams s);
  std::ostream& out() const { return *streams.out; }
  std::ostream& err() const { return *streams.err; }
  std::istream& in() const { return *streams.in; }

  // Resolved by preRun: the configuration file, the name of the context in use and that
  // context with the build's defaults and the flags applied, the output format.
  veskconfig::File cfg;
  std::string ctxName;
  veskconfig::Context ctx;
  veskout::Format format;

  const Env& env() const { return env_; }
  // How many characters a line written to fd may take: COLUMNS when it holds a positive
  // number, else the terminal's own width; 0 (no limit) when fd is no terminal or the
  // terminal's width is unknown.
  std::size_t lineWidth(int fd) const;
  std::chrono::system_clock::time_point now() const { return clock_.now(); }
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
  // The base URLs of the context in use: where a request built by a command goes.
  veskclient::Endpoints endpoints() const;
  void render(const Value& v, const std::vector<Column>& columns = {});
  void renderRecord(const veskout::Record& record);
  // Writes text to standard output exactly as it is, with no format or query applied.
  void print(std::string_view text);
  // A note to the user on standard error, a line of its own: "vesk: " and the text, its
  // control characters (tab and newline aside) shown as escapes, since a note often
  // carries what the platform said; flushed, so that it is there before a prompt or a
  // wait. The line takes the place of any progress shown.
  void note(std::string_view text, NoteOptions options = {});
  void confirm(std::string_view subject);
  // Refuses a --query that could never run, in the words render would use (usage error).
  void checkQuery() const;
  // Under --dry-run renders the request (method, full URL, body) and returns true;
  // the same value then goes to Client::Send, so the document is what would be sent.
  bool dryRunRequest(const Request& r);
  // A mutation's whole sequence: the dry run (which stops there), the client, the send
  // and the render, shaped by opts. Every failure passes as the send threw it.
  void send(const Request& req, const SendOpts& opts = {});
  // Runs once, or under --watch again every N seconds until interrupted or a run fails.
  void watchRun(const std::function<void()>& run);
  // Every item of an OpenStack list (servicePath may carry a query), page by page up to
  // --max-items; one request under --no-paginate.
  Value listAllPages(veskclient::Client& c, std::string_view servicePath, std::string_view listKey);
  // The same walk handing each page's items (cut to --max-items) to onPage as they come,
  // so that a page can go before the next one arrives. Not under --no-paginate.
  void eachPage(veskclient::Client& c, std::string_view servicePath, std::string_view listKey,
                const std::function<void(Value& items)>& onPage);
  // The list rendered with its columns, under watchRun.
  void osList(std::string_view servicePath, std::string_view listKey, const std::vector<Column>& columns);
  // One OpenStack resource, read from memberPath(collection, id), its object under key
  // (the answer as it is when it holds none) rendered, under watchRun.
  void osGet(const std::string& collection, std::string_view id, std::string_view key);
  // One item of a platform list whose service has no read-one route: the item of the
  // list's listKey whose idMember equals id, rendered, under watchRun. A failure (exit 1)
  // "<what> <id> not found" when the list holds none.
  void showListed(const Request& list, std::string_view listKey, std::string_view idMember, std::string_view id,
                  std::string_view what);

  // Completion of the first positional argument from what list reads with the
  // completion client. Best effort: any failure offers nothing.
  using CandidateList = std::function<std::vector<cmdtree::Candidate>(const veskclient::Client&)>;
  cmdtree::CompletionHook argCompletion(CandidateList list);
  // The same for a flag's value.
  cmdtree::CompletionHook flagCompletion(CandidateList list);
  // The candidates a list offers, the one reader of every completion from a list: an
  // OpenStack list (its query in the path) page after page within the completion budget,
  // any other (gateway, factory, billing) in one request; its items under listKey, each
  // idMember (the descMember when it has none) described by its descMember.
  CandidateList listCandidates(Request list, std::string listKey, std::string idMember = "id",
                               std::string descMember = "name");
  // Completion of the first positional argument (argList) or of a flag's value (flagList)
  // from listCandidates.
  cmdtree::CompletionHook argList(Request list, std::string listKey, std::string idMember = "id",
                                  std::string descMember = "name");
  cmdtree::CompletionHook flagList(Request list, std::string listKey, std::string idMember = "id",
                                   std::string descMember = "name");
  // The same for the OpenStack list at listPath, each item's id described by its name.
  cmdtree::CompletionHook argIDs(std::string listPath, std::string listKey);
  cmdtree::CompletionHook flagIDs(std::string listPath, std::string listKey);
  // The items of an OpenStack list, page after page until the last one or until about a
  // second has passed: completion answers quickly even for a huge project.
  Value completionPages(const veskclient::Client& c, std::string_view servicePath, std::string_view listKey);
  // The candidates of a list's items: each idMember (the descMember when it has none),
  // described by the descMember.
  static std::vector<cmdtree::Candidate> idCandidates(const Value& items, std::string_view idMember = "id",
                                                      std::string_view descMember = "name");

  // Progress of a long operation (core/progress.cpp). While standard error is a
  // terminal, "vesk: <step>" stands on one line rewritten in place at every step and
  // cleared before anything else is written there and before a result; on a pipe or
  // a file nothing is written. Text from the platform in a step is shown escaped.
  void progress(std::string_view step);
  void clearProgress();
  // A poll's progress callback showing the current step with the state seen and the
  // time spent ("<step> — ACTIVE (4s)"); empty when there is no terminal to show it on.
  std::function<void(const std::string&, std::chrono::nanoseconds)> pollProgress();

  // Completion of `vesk wait`: the kinds of the wait table, then the ids of the kind
  // typed (arguments); the states a wait on that kind can reach (--for).
  cmdtree::CompletionHook waitArgCompletion();
  cmdtree::CompletionHook waitStateCompletion();

  // Waiting for a resource after a request (core/waits.cpp).
  // The wait for a kind and state of the wait table (matched exactly), interval and
  // timeout left to the caller. Throws a usage CliError for a pair outside the table.
  veskwait::Spec waitSpec(veskclient::Client& c, const std::string& kind, const std::string& id,
                          const std::string& state) const;
  // Polls on waitTimer and maps the outcome: exit 4 "timeout", exit 5 "error_state",
  // errAPI for a failed read.
  veskwait::Outcome runWait(const veskwait::Spec& spec);
  // waitSpec with waitInterval and waitTimeout.
  void waitAfter(veskclient::Client& c, const std::string& kind, const std::string& id, const std::string& state);
  // A wait on an OpenStack resource, with waitInterval and waitTimeout.
  void waitResource(veskclient::Client& c, const ResourceWait& w);
  void waitBackupAvailable(veskclient::Client& c, const std::string& id);
  // The clock of waits: the run's clock, timeScale times faster.
  vesksys::Clock waitTimer() const;
  // The pause between the reads of a wait after a request, and its limit.
  std::chrono::nanoseconds waitInterval{std::chrono::seconds(2)};
  std::chrono::nanoseconds waitTimeout{std::chrono::seconds(300)};
  // How many times faster than real time waits and --watch pass: 1, except under tests,
  // which set VESK_TEST_TIME_SCALE so that a 2-second interval lasts milliseconds while
  // every duration shown stays what it would be.
  int64_t timeScale = 1;

 private:
  void showProgress(std::string_view text);

  Env env_;
  vesksys::Clock clock_;
  std::unique_ptr<veskconfig::Store> store_;
  std::unique_ptr<ProgressLine> progress_;
  std::string step_;
};

// The first exception along a chain of nested ones, e itself first, that accept takes;
// null when none does. The nested ones live as long as the outer exception holding them.
const std::exception* findNested(const std::exception& e, const std::function<bool(const std::exception&)>& accept);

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

// The id of what a create request just made: answer[key][member], or nullopt when the
// answer names none (the caller words the refusal).
std::optional<std::string> createdID(const Value& answer, std::string_view key, std::string_view member = "id");

// Applies the context defaults of the build to the empty service fields.
veskconfig::Context withDefaults(const veskconfig::Context& c);

// Builds the whole command tree once.
struct Root;
std::unique_ptr<Root> newRootCmd(Env env, vesksys::Clock clock);
// Executes args on the tree and maps every failure to an exit code and report.
int run(Root& root, const std::vector<std::string>& args, Streams streams);
// The process entry's whole job.
int Execute(int argc, char** argv);

}  // namespace veskcmd
