/*
 * Builds the one App a command works with from the environment, the saved configuration and the
 * global flags, and gives output and failures a common shape. preRun settles the context and the
 * format, so it has to come before render, which also needs the streams attached. Results go to
 * standard output, prompts and notes to standard error. A CliError carries the exit code: 2 for
 * usage, 3 for an approval nobody could give, 1 otherwise.
 */
#include "cmd/core/app.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <istream>
#include <ostream>

#include "cmd/core/progress.hpp"
#include "cmdtree/command.hpp"
#include "text/text.hpp"
#include "veskauth/veskauth.hpp"
#include "veskclient/veskclient.hpp"

extern char** environ;

namespace veskcmd {

std::string Version = "dev";

std::optional<std::string> createdID(const Value& answer, std::string_view key, std::string_view member) {
  const Value* made = answer.get(std::string(key));
  std::string id = made ? made->getString(std::string(member)) : "";
  if (id.empty()) return std::nullopt;
  return id;
}

CliError usageError(const std::string& message) { return CliError(2, {"usage", message, 0}); }
CliError failure(const std::string& message) { return CliError(1, {"error", message, 0}); }

Env Env::FromProcess() {
  std::map<std::string, std::string, std::less<>> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // Cut at the first '=', so "A=b=c" gives A the value "b=c"; of two entries with one name,
    // emplace keeps the first.
    vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return Env(std::move(vars));
}

std::string Env::get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

bool envBool(const Env& env, std::string_view name) {
  const std::string v = vesktext::Lower(vesktext::Trim(env.get(name)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

int64_t envInt(const Env& env, std::string_view name, int64_t fallback) {
  const std::string v(vesktext::Trim(env.get(name)));
  if (v.empty()) return fallback;
  std::string_view digits = v;
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts no '+', and no '-' for an unsigned
  // result. Only digits may follow, so "+-5" falls back.
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fallback;
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // The whole text must be used up: "1.5" stops at the point and gives the fallback, not 1.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return fallback;
  if (neg) {
    // INT64_MIN has a magnitude one above INT64_MAX, so 9223372036854775808 gets its own branch:
    // negating it as an int64_t would overflow.
    if (u > uint64_t(INT64_MAX) + 1) return fallback;
    return u == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(u);
  }
  if (u > uint64_t(INT64_MAX)) return fallback;
  return static_cast<int64_t>(u);
}

bool isTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

std::size_t terminalColumns(int fd) {
  winsize ws{};
  if (!isTerminal(fd) || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

const std::exception* findNested(const std::exception& e, const std::function<bool(const std::exception&)>& accept) {
  if (accept(e)) return &e;
  try {
    // Does nothing when e carries no other exception, and the search ends at the null below. A
    // nested one is thrown again only to reach it by reference.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return findNested(inner, accept);
  } catch (...) {
  }
  return nullptr;
}

namespace {

// The first of the wanted type along a chain of nested exceptions.
template <typename T>
const T* nestedOf(const std::exception& e) {
  return dynamic_cast<const T*>(
      findNested(e, [](const std::exception& x) { return dynamic_cast<const T*>(&x) != nullptr; }));
}

}  // namespace

// Only the outermost exception is tested for CliError; the client errors are looked for along the
// whole chain. InsecureURLError goes first, so a chain holding both kinds exits 2. With no match
// the outermost message is reported.
CliError errAPI(const std::exception& e) {
  if (auto* c = dynamic_cast<const CliError*>(&e)) return *c;
  // Plain http to a remote host is the user's URL to fix, wherever it was refused.
  if (auto* plain = nestedOf<veskclient::InsecureURLError>(e)) return usageError(plain->what());
  if (auto* api = nestedOf<veskclient::Error>(e)) return CliError(1, {api->code(), api->message(), api->status()});
  return failure(e.what());
}

// Works on a copy, so the context loaded from the file keeps its empty fields.
veskconfig::Context withDefaults(const veskconfig::Context& c) {
  veskconfig::Context r = c;
  if (r.apiURL.empty()) r.apiURL = kDefaultAPIURL;
  if (r.issuerURL.empty()) r.issuerURL = kDefaultIssuerURL;
  if (r.factoryURL.empty()) r.factoryURL = kDefaultFactoryURL;
  if (r.billingURL.empty()) r.billingURL = kDefaultBillingURL;
  if (r.mcpURL.empty()) r.mcpURL = kDefaultMCPURL;
  if (r.clusterNamespace.empty()) r.clusterNamespace = kDefaultClusterNamespace;
  return r;
}

// HOME is read from the env_ member, since the parameter is already moved from; this relies on
// env_ being declared before store_.
App::App(Env env, vesksys::Clock clock)
    : env_(std::move(env)), clock_(std::move(clock)), store_(std::make_unique<veskconfig::Store>(env_.get("HOME"))) {
  // Clamped, so that no factor can overflow the poller's clock.
  timeScale = std::clamp<int64_t>(envInt(env_, "VESK_TEST_TIME_SCALE", 1), 1, 10000);
  // The issuer's clients keep the gateway's shortened limit too (unset: their own).
  veskauth::SetRequestTimeout(std::chrono::milliseconds(envInt(env_, "VESK_TEST_REQUEST_TIMEOUT_MS", 0)));
}

// Defined here because the header only declares ProgressLine, and unique_ptr needs the complete
// type to delete it.
App::~App() = default;

std::size_t App::lineWidth(int fd) const {
  if (!isTerminal(fd)) return 0;
  // Bounded, so that no width can overflow the sums of a table's layout.
  const int64_t columns = envInt(env_, "COLUMNS", 0);
  if (columns > 0) return static_cast<std::size_t>(std::min<int64_t>(columns, 100000));
  return terminalColumns(fd);
}

void App::preRun() {
  try {
    cfg = store_->Load();
  } catch (const std::exception& e) {
    throw CliError(1, {"config_error", e.what(), 0});
  }
  ctxName = !flags.context.empty() ? flags.context : (!cfg.currentContext.empty() ? cfg.currentContext : "default");
  veskconfig::Context found;
  // A name missing from the file, or held with a null entry, leaves found blank: the run goes on
  // with the defaults.
  if (auto it = cfg.contexts.find(ctxName); it != cfg.contexts.end() && it->second) found = *it->second;
  ctx = withDefaults(found);
  if (!flags.apiURL.empty()) ctx.apiURL = flags.apiURL;
  if (!flags.issuer.empty()) ctx.issuerURL = flags.issuer;
  if (!flags.cacert.empty()) ctx.caCert = flags.cacert;
  try {
    format = veskout::Resolve(flags.output, isTerminal(streams.outFd));
  } catch (const veskout::FormatError& e) {
    throw usageError(e.what());
  }
}

void App::render(const Value& v, const std::vector<Column>& columns) {
  clearProgress();
  const std::size_t width = lineWidth(streams.outFd);
  // Without a query the value is written as it is: a whole list is never copied.
  if (query.empty()) {
    viaErrAPI([&] { veskout::Render(out(), format, v, columns, width); });
    return;
  }
  Value result;
  // The query runs before anything is written, and outside viaErrAPI, which would turn its error
  // into exit 1 instead of 2.
  try {
    result = veskout::ApplyQuery(v, query);
  } catch (const veskout::QueryError& e) {
    throw usageError(e.what());
  }
  // A query may have turned the rows into something the command's columns no longer
  // describe ([].name): the table then shows what the query selected, not empty cells.
  viaErrAPI([&] { veskout::Render(out(), format, result, veskout::QueryColumns(result, columns), width); });
}

void App::checkQuery() const {
  try {
    veskout::CheckQuery(query);
  } catch (const veskout::QueryError& e) {
    throw usageError(e.what());
  }
}

void App::print(std::string_view text) {
  clearProgress();
  viaErrAPI([&] { veskout::WriteText(out(), text); });
}

void App::note(std::string_view text, NoteOptions options) {
  std::string line = options.prefix ? "vesk: " : "";
  line += veskout::TerminalText(text);
  line += '\n';
  err() << line << std::flush;
}

void App::renderRecord(const veskout::Record& record) {
  if (query.empty()) {
    clearProgress();
    viaErrAPI([&] { veskout::RenderRecord(out(), format, record, lineWidth(streams.outFd)); });
    return;
  }
  render(veskout::RecordValue(record));
}

void App::confirm(std::string_view subject) {
  if (yes) return;
  // Without a terminal nothing is read and only yes approves; exit 3 lets a script tell this from
  // a refusal, which exits 1.
  if (!isTerminal(streams.inFd)) {
    throw CliError(3, {"approval_required", std::string(subject) + " requires approval — re-run with --yes to confirm", 0});
  }
  err() << subject << " — continue? [y/N] " << std::flush;
  // At end of input the line stays empty, which counts as a no.
  std::string line;
  std::getline(in(), line);
  std::string word;
  // Only the first word decides, in any case: " YES please" passes, "yep" aborts.
  if (auto b = line.find_first_not_of(" \t\r\v\f"); b != std::string::npos) {
    auto e = line.find_first_of(" \t\r\v\f", b);
    word = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
  }
  word = vesktext::Lower(word);
  if (word == "y" || word == "yes") return;
  throw CliError(1, {"aborted", "aborted by user", 0});
}

bool App::dryRunRequest(const Request& r) {
  if (!dryRun) return false;
  Object doc;
  doc.set("body", r.body ? *r.body : Value());
  doc.set("dry_run", true);
  doc.set("method", r.method);
  doc.set("url", veskclient::URL(endpoints(), r));
  render(Value(std::move(doc)));
  return true;
}

void App::watchRun(const std::function<void()>& run) {
  if (watch < 1) {
    run();
    return;
  }
  // Interrupt and termination are held while the watch lasts: a signal that
  // arrives during a run ends the watch once that run has finished.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // sigtimedwait needs these signals blocked; otherwise an interrupt would take its usual action
  // in the middle of a run.
  sigprocmask(SIG_BLOCK, &set, &old);
  struct Restore {
    sigset_t old;
    // Also runs when run throws, so the caller gets its old mask back.
    ~Restore() { sigprocmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};
  // The pause starts when a run ends, so the run's own time adds to it. With watch 5 and timeScale
  // 2 it is 5 / 2 = 2 seconds plus 1 * 1,000,000,000 / 2 = 500,000,000 nanoseconds.
  for (;;) {
    run();
    // Flushed before the pause, or a buffered result could stay unseen until a later run.
    out().flush();
    // watch seconds, timeScale times faster (computed without overflow).
    timespec ts{static_cast<time_t>(watch / timeScale),
                static_cast<long>((watch % timeScale) * 1'000'000'000 / timeScale)};
    for (;;) {
      const int sig = sigtimedwait(&set, nullptr, &ts);
      // A signal held since the run is taken at once, without waiting out the interval.
      if (sig == SIGINT || sig == SIGTERM) return;
      if (sig < 0 && errno == EINTR) continue;  // another signal; the remaining time is approximate
      break;                                     // EAGAIN: the interval has passed
    }
  }
}

}  // namespace veskcmd
