// The root command: global options with their VESK_* mirrors, the 34 top-level
// commands in their order, and the mapping of every failure to an exit code.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <type_traits>

#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmd/core/root.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "text/text.hpp"
#include "veskclient/trace.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

const char* kRootLong =
    "vesk operates a Vesk Cloud project (compute, volumes, networks, routers, images, flavors,\n"
    "Kubernetes clusters, autoscaling groups, edge exposures, buckets, secrets, databases, usage,\n"
    "audit, budgets, webhooks, quota tiers, credentials and org users) with one output contract for\n"
    "humans and agents:\n"
    "\n"
    "  -o json|yaml|table   output format (table on a TTY, json on pipes)\n"
    "  --query <jmespath>   JMESPath expression applied to every result\n"
    "  --watch <sec>        re-run a list/get command every N seconds until interrupted\n"
    "  --dry-run            print the mutation request instead of sending it\n"
    "  --yes                skip confirmation prompts (required non-interactively)\n"
    "\n"
    "Auth resolution order: --token / VESK_API_TOKEN, then VESK_API_KEY, then the current context's\n"
    "stored login (vesk login).\n"
    "\n"
    "Every persistent flag has a VESK_* environment mirror (VESK_API_URL, VESK_ISSUER, VESK_CONTEXT,\n"
    "VESK_CACERT, VESK_OUTPUT, ...).\n"
    "\n"
    "Exit codes: 0 ok · 1 error · 2 usage · 3 approval-required.\n"
    "Errors are JSON {\"error\":{\"code\",\"message\",\"status\"}} on stderr under -o json.";

// Finds a CliError, then a gateway failure, through nested exceptions.
std::optional<CliError> findCliError(const std::exception& e) {
  std::optional<CliError> found;
  findNested(e, [&found](const std::exception& x) {
    if (auto* c = dynamic_cast<const CliError*>(&x)) {
      found = *c;
    } else if (dynamic_cast<const cmdtree::OutputError*>(&x)) {
      // Help or a completion script that could not be written is a failed run, not a usage error.
      found = failure(x.what());
    } else if (dynamic_cast<const veskclient::Error*>(&x) || dynamic_cast<const veskclient::RequestError*>(&x)) {
      found = errAPI(x);
    }
    return found.has_value();
  });
  return found;
}

}  // namespace

std::unique_ptr<Root> newRootCmd(Env env, vesksys::Clock clock) {
  auto r = std::make_unique<Root>(Root{std::make_unique<App>(std::move(env), std::move(clock)), nullptr});
  App& app = *r->app;
  const Env& e = app.env();

  r->cmd = std::make_unique<cmdtree::Command>("vesk", "vesk — the Vesk Cloud CLI (one binary for humans AND agents)");
  cmdtree::Command& root = *r->cmd;
  root.longHelp(kRootLong);
  // A global option's default is its environment variable; the flag's own description names the variable,
  // so what is read and what the manual pages list cannot drift apart.
  const auto mirror = [&root, &e](auto* target, cmdtree::FlagSpec spec) {
    using T = std::remove_pointer_t<decltype(target)>;
    if constexpr (std::is_same_v<T, bool>) {
      *target = envBool(e, spec.env);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      *target = envInt(e, spec.env, 0);
    } else {
      *target = e.get(spec.env);
    }
    root.persistentFlag(target, std::move(spec));
  };
  mirror(&app.flags.output, {.name = "output", .shorthand = 'o', .help = "output format: json|yaml|table (default: table on a TTY, json on pipes)", .complete = formatValues(), .env = "VESK_OUTPUT"});
  mirror(&app.query, {.name = "query", .help = "JMESPath expression applied to the result (e.g. \"[?name=='web']\")", .env = "VESK_QUERY"});
  mirror(&app.watch, {.name = "watch", .help = "re-run a list/get command every N seconds until interrupted", .env = "VESK_WATCH"});
  mirror(&app.maxItems, {.name = "max-items", .help = "cap the number of items a list command returns (0: no cap — the whole collection)", .env = "VESK_MAX_ITEMS"});
  mirror(&app.noPaginate, {.name = "no-paginate", .help = "issue a single list request with no limit/marker loop (pre-2026-08-31 behaviour: the first page is the whole answer)", .env = "VESK_NO_PAGINATE"});
  mirror(&app.dryRun, {.name = "dry-run", .help = "print the mutation request without sending it", .env = "VESK_DRY_RUN"});
  mirror(&app.yes, {.name = "yes", .shorthand = 'y', .help = "skip confirmation prompts (required non-interactively)", .env = "VESK_YES"});
  mirror(&app.flags.cacert, {.name = "cacert", .help = "path to an additional CA bundle (PEM) — the lab serves the VESK internal CA", .opts = cmdtree::Files, .env = "VESK_CACERT"});
  mirror(&app.flags.apiURL, {.name = "api-url", .help = std::string("VESK API base URL (default per context: ") + kDefaultAPIURL + ")", .env = "VESK_API_URL"});
  mirror(&app.flags.issuer, {.name = "issuer", .help = std::string("Zitadel issuer URL (default per context: ") + kDefaultIssuerURL + ")", .env = "VESK_ISSUER"});
  mirror(&app.flags.context, {.name = "context", .help = "config context to use (default: the current context)", .complete = contextValues(app), .env = "VESK_CONTEXT"});
  mirror(&app.token, {.name = "token", .help = "raw bearer token (highest-priority auth; CI)", .env = "VESK_API_TOKEN"});
  mirror(&app.project, {.name = "project", .help = "which of your projects to address (default: the credential's default project; see `vesk projects`)", .complete = projectValues(app), .env = "VESK_PROJECT"});
  root.persistentPreRun([&app] { app.preRun(); })
      .environment("VESK_API_KEY", "a scoped API key \"id:secret\", exchanged for a token when no --token is given")
      .environment("COLUMNS", "the width a table on a terminal is fitted to (default: the terminal's own; tables to a pipe or a file are never fitted)")
      .exitCode(0, "success, including a dry run and a watch ended by an interrupt")
      .exitCode(1, "an error: the platform refused or failed, or the configuration could not be read")
      .exitCode(2, "a usage error: an unknown command or flag, or a wrong argument")
      .exitCode(3, "approval required: a destructive command without --yes and no terminal to ask on")
      .exitCode(4, "a wait timed out")
      .exitCode(5, "a wait reached a failure state");

  // Each family is built only when the command line, help or completion reaches it, so
  // its aliases are named here.
  struct Family {
    const char* name;
    cmdtree::Command (*build)(App&);
    std::vector<std::string> aliases{};
  };
  const Family families[] = {
      {"login", loginCmd}, {"config", configCmd}, {"env", envCmd}, {"compute", computeCmd},
      {"volume", volumeCmd}, {"network", networkCmd}, {"router", routerCmd}, {"image", imageCmd},
      {"flavor", flavorCmd}, {"cluster", clusterCmd}, {"asg", asgCmd}, {"edge", edgeCmd},
      {"database", databaseCmd}, {"bucket", bucketCmd}, {"secret", secretCmd}, {"usage", usageCmd},
      {"audit", auditCmd}, {"budget", budgetCmd}, {"webhook", webhookCmd}, {"dns", dnsCmd}, {"quota", quotaCmd},
      {"projects", projectsCmd, {"project"}}, {"tier", tierCmd}, {"tenant", tenantCmd},
      {"credential", credentialCmd}, {"org", orgCmd}, {"whoami", whoamiCmd}, {"mcp", mcpCmd},
      {"agent", agentCmd}, {"nat", natCmd}, {"irsa", irsaCmd}, {"version", versionCmd}, {"wait", waitCmd},
      {"metrics", metricsCmd},
  };
  for (const Family& f : families) root.add(f.name, f.aliases, [&app, build = f.build] { return build(app); });
  cmdtree::AddHelpAndCompletion(root);
  return r;
}

namespace {

// VESK_DEBUG holds a comma-separated list of what to trace; "http" is the one there is.
bool debugHTTP(const Env& env) {
  const std::string value = env.get("VESK_DEBUG");
  std::string_view list = value;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string item = vesktext::Lower(list.substr(0, comma));
    std::erase_if(item, [](char c) { return c == ' ' || c == '\t'; });
    if (item == "http") return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// The HTTP trace for the length of one run.
class TraceScope {
 public:
  TraceScope(bool on, std::ostream& err) : on_(on) {
    if (on_) veskclient::TraceHTTP(&err);
  }
  ~TraceScope() {
    if (on_) veskclient::TraceHTTP(nullptr);
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  bool on_;
};

}  // namespace

int run(Root& r, const std::vector<std::string>& args, Streams streams) {
  App& app = *r.app;
  app.attachStreams(streams);
  const TraceScope trace(debugHTTP(app.env()), app.err());
  try {
    r.cmd->execute(args, app.out(), app.err());
    // What a handler wrote straight to the stream is only known to have arrived once
    // it is flushed: a closed or full standard output fails the run here.
    app.clearProgress();
    viaErrAPI([&] { veskout::Flush(app.out()); });
    return 0;
  } catch (const std::exception& e) {
    if (const std::optional<CliError> c = findCliError(e)) {
      const auto& p = c->payload();
      veskout::WriteError(app.err(), app.format.empty() ? "json" : app.format, p.code, p.message, p.status);
      app.out().flush();
      return c->exit();
    }
    app.out().flush();
    app.err() << "error: " << veskout::TerminalText(e.what()) << "\n";
    return 2;
  }
}

namespace {

// A standard descriptor the caller left closed is held on /dev/null, opened for
// reading only: a socket or file opened later can then never become "standard output"
// and swallow a result, and a write to a closed output still fails as it should.
void occupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held < 0) continue;
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace

int Execute(int argc, char** argv) {
  occupyStandardDescriptors();
  std::ios::sync_with_stdio(false);
  auto root = newRootCmd(Env::FromProcess(), vesksys::Clock::Real());
  LeaveResultsToExit();
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = run(*root, args, Streams{&std::cout, &std::cerr, &std::cin, STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO});
  std::cout.flush();
  // The process ends here and takes every allocation with it: the tree, the App and
  // what it retired are left for that rather than freed one by one.
  static Root* const kept = root.release();
  (void)kept;
  return code;
}

}  // namespace veskcmd
