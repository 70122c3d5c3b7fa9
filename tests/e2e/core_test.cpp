// The output contract and the context commands, through the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "cmd/core/app.hpp"
#include "cmd/core/root.hpp"
#include "cmdtree/describe.hpp"
#include "harness.hpp"
#include "json/value.hpp"
#include "sim_fixture.hpp"

using e2e::RunVesk;
using veskjson::Parse;

namespace {

// A private home directory for one test, removed from the others' view so that contexts written in
// one test do not show up in another. config() only builds the path; the file need not exist, and
// several tests rely on starting without it.
struct Home {
  e2e::TempDir dir;
  std::string config() const { return dir.path() + "/.vesk/config.json"; }
};

// Covers the common case, with output captured and not a terminal. Tests that need a terminal, a
// closed output or no home fill in a Run themselves. The variables in env reach only this one run.
e2e::Result vesk(const Home& h, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  e2e::Run r;
  r.args = std::move(args);
  r.home = h.dir.path();
  r.env = std::move(env);
  r.stdinDevNull = true;
  return RunVesk(r);
}

}  // namespace

TEST(Core, FormatFollowsTheTerminal) {
  Home h;
  auto piped = vesk(h, {"version"});
  EXPECT_EQ(piped.exit, 0);
  // Compared as exact text, not parsed, because indentation, key order and the final newline are
  // part of what scripts see.
  EXPECT_EQ(piped.out, "{\n  \"client\": {\n    \"schema\": \"v1\",\n    \"version\": \"0.3.1\"\n  }\n}\n");

  // Built by hand because the helper above has no way to ask for a terminal. The arguments are the
  // same as before, so the change from JSON to a table comes from the terminal alone.
  e2e::Run tty;
  tty.args = {"version"};
  tty.home = h.dir.path();
  tty.stdoutTerminal = true;
  tty.stdinDevNull = true;
  auto t = RunVesk(tty);
  EXPECT_EQ(t.exit, 0);
  // A nested object stays in one cell as compact JSON; it is not spread over further rows.
  EXPECT_EQ(t.out, "KEY     VALUE\nclient  {\"schema\":\"v1\",\"version\":\"0.3.1\"}\n");
}

TEST(Core, VersionForms) {
  Home h;
  // With --client the version is bare text even under -o json, while the query below yields the
  // same string as JSON, in quotes.
  EXPECT_EQ(vesk(h, {"version", "--client", "-o", "json"}).out, "0.3.1\n");
  EXPECT_EQ(vesk(h, {"version", "-o", "yaml"}).out, "client:\n    schema: v1\n    version: 0.3.1\n");
  EXPECT_EQ(vesk(h, {"version", "--query", "client.version"}).out, "\"0.3.1\"\n");
  auto bad = vesk(h, {"version", "--query", "["});
  EXPECT_EQ(bad.exit, 2);
  auto env = Parse(bad.err);
  EXPECT_EQ(env.get("error")->getString("code"), "usage");
  // rfind with position 0 is a prefix test: the message must begin with this text, and what the
  // query parser adds after it is left open.
  EXPECT_EQ(env.get("error")->getString("message").rfind("invalid --query \"[\": ", 0), 0u);
}

TEST(Core, ExitCodesAndReports) {
  Home h;
  // Each row compares the whole of standard error. Command-line mistakes such as an unknown
  // command or flag give a plain line even with -o json, while a bad output format is reported as
  // JSON. The control-character literal is split after \x9b because a hex escape takes as many hex
  // digits as follow, and would swallow the 3 and 1 of "31m".
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit;
    std::string err;
  } cases[] = {
      {"unknown output format is JSON even on a console", {"version", "-o", "xml"}, {}, 2,
       "{\"error\":{\"code\":\"usage\",\"message\":\"invalid output format \\\"xml\\\" (want json|yaml|table)\",\"status\":0}}\n"},
      {"upper-case format is refused", {"version", "-o", "JSON"}, {}, 2,
       "{\"error\":{\"code\":\"usage\",\"message\":\"invalid output format \\\"JSON\\\" (want json|yaml|table)\",\"status\":0}}\n"},
      {"format from the environment", {"version"}, {{"VESK_OUTPUT", "xml"}}, 2,
       "{\"error\":{\"code\":\"usage\",\"message\":\"invalid output format \\\"xml\\\" (want json|yaml|table)\",\"status\":0}}\n"},
      {"unknown top-level command", {"frobnicate", "-o", "json"}, {}, 2, "error: unknown command \"frobnicate\" for \"vesk\"\n"},
      {"unknown flag", {"version", "--bogus"}, {}, 2, "error: unknown flag: --bogus\n"},
      {"too many arguments", {"config", "use-context", "a", "b"}, {}, 2, "error: accepts 1 arg(s), received 2\n"},
      {"bad integer flag", {"version", "--watch", "abc"}, {}, 2,
       "error: invalid argument \"abc\" for \"--watch\" flag: parsing \"abc\": invalid syntax\n"},
      // A terminal control sequence in an argument reaches the terminal escaped.
      {"control characters in a quoted argument", {"version", "--watch", "\x1b[2J\xc2\x9b" "31m"}, {}, 2,
       "error: invalid argument \"\\x1b[2J\\u009b31m\" for \"--watch\" flag: parsing \"\\x1b[2J\\u009b31m\": "
       "invalid syntax\n"},
      {"missing context", {"config", "use-context", "nope", "-o", "table"}, {}, 1,
       "error: error: context \"nope\" does not exist (create it: vesk config set-context)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vesk(h, c.args, c.env);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.err, c.err);
    // Nothing may reach standard output on failure, or a script reading the pipe would take it for
    // a result.
    EXPECT_EQ(r.out, "");
  }
}

TEST(Core, GroupsPrintHelpAndSucceed) {
  Home h;
  // The first element spells out its type because nested braces alone give the compiler nothing to
  // deduce. The empty list is vesk run with no arguments at all.
  for (std::vector<std::string> args : {std::vector<std::string>{"compute"}, {"config"}, {}, {"network", "vpc"},
                                        {"network", "vpc", "--help"}, {"help", "network", "vpc"}}) {
    auto r = vesk(h, args);
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

// A typo after a group must not pass for success: a script would believe it ran.
TEST(Core, UnknownSubcommandOfAGroupIsAUsageError) {
  Home h;
  // Words close to a known command bring suggestions, as "lst" does with "list" and "get"; "purge"
  // and "foo" bring none. The flags and arguments after the wrong word do not change the message.
  e2e::ExpectUsageErrors(
      {
          {{"network", "vpc", "purge", "64aa01", "--yes"}, "error: unknown command \"purge\" for \"vesk network vpc\"\n"},
          {{"network", "vpc", "lst"}, "error: unknown command \"lst\" for \"vesk network vpc\" \u2014 did you mean \"list\" or \"get\"?\n"},
          {{"config", "delete-context", "x"}, "error: unknown command \"delete-context\" for \"vesk config\"\n"},
          {{"compute", "foo", "-o", "json"}, "error: unknown command \"foo\" for \"vesk compute\"\n"},
          {{"completion", "bsh"},
           "error: unknown command \"bsh\" for \"vesk completion\" \u2014 did you mean \"bash\", \"zsh\" or \"fish\"?\n"},
      },
      [&](const e2e::UsageError& row) { return vesk(h, row.args); });
  // None of the refused commands may leave a configuration behind, the one under config included.
  EXPECT_FALSE(std::filesystem::exists(h.config()));
}

// A mistyped command or flag names the nearest known ones, on the one line of a usage error.
TEST(Core, UnknownWordsSuggestTheNearest) {
  Home h;
  // "--port" is the start of two flags and is refused with both named; it is not expanded to
  // either of them. Commands are suggested in quotes after a dash, flags in parentheses.
  // "frobnicate" resembles nothing and gets no suggestion.
  e2e::ExpectUsageErrors(
      {
          {{"netwrok"}, "error: unknown command \"netwrok\" for \"vesk\" \u2014 did you mean \"network\"?\n"},
          {{"network", "lb", "crate", "--name", "web"},
           "error: unknown command \"crate\" for \"vesk network lb\" \u2014 did you mean \"create\"?\n"},
          {{"projets"}, "error: unknown command \"projets\" for \"vesk\" \u2014 did you mean \"projects\"?\n"},
          {{"network", "sg", "rule", "add", "sg-1", "--protocol", "tcp", "--port", "443", "-o", "json"},
           "error: unknown flag: --port (did you mean --port-min or --port-max?)\n"},
          {{"compute", "instance", "list", "--outptu", "json"},
           "error: unknown flag: --outptu (did you mean --output?)\n"},
          {{"frobnicate"}, "error: unknown command \"frobnicate\" for \"vesk\"\n"},
      },
      [&](const e2e::UsageError& row) { return vesk(h, row.args); });
}

// Every group of the tree, the families the root attaches by name included.
TEST(Core, EveryGroupRefusesAWordThatNamesNoSubcommand) {
  // This tree is only walked for its description. The commands run in this process on roots of
  // their own, so many groups can be tried without starting the binary each time.
  const auto tree = veskcmd::newRootCmd(veskcmd::Env{}, vesksys::Clock::Real());
  size_t groups = 0;
  for (const cmdtree::CommandDoc& doc : cmdtree::Describe(*tree->cmd)) {
    // A group has children and a single synopsis entry. A command with children and more than one
    // entry is skipped, since the expectations below would not have to hold for it.
    const bool group = !doc.children.empty() && doc.synopsis.size() == 1;
    if (!group) continue;
    ++groups;
    // The first element of the path is the program itself and is dropped, as run takes only the
    // arguments. A path of vesk, network, vpc gives the arguments network and vpc, and joined
    // becomes "vesk network vpc" for the error text. For the root the list is empty.
    std::vector<std::string> path(doc.path.begin() + 1, doc.path.end());
    std::string joined = "vesk";
    for (const std::string& word : path) joined += " " + word;
    SCOPED_TRACE(joined);
    for (const bool alone : {true, false}) {
      std::vector<std::string> args = path;
      if (!alone) args.push_back("no-such-command");
      // A new root for each run, so that flags parsed in one run cannot carry over into the next.
      auto root = veskcmd::newRootCmd(veskcmd::Env{}, vesksys::Clock::Real());
      std::ostringstream out, err;
      std::istringstream in;
      const int exit = veskcmd::run(*root, args, veskcmd::Streams{&out, &err, &in, -1, -1, -1});
      if (alone) {
        EXPECT_EQ(exit, 0) << err.str();
        EXPECT_NE(out.str().find("Usage:"), std::string::npos);
      } else {
        EXPECT_EQ(exit, 2);
        EXPECT_EQ(err.str(), "error: unknown command \"no-such-command\" for \"" + joined + "\"\n");
        EXPECT_EQ(out.str(), "");
      }
    }
  }
  // Without a lower bound the test would pass even if the walk found no groups and the loop
  // checked nothing.
  EXPECT_GT(groups, 20u);
}

// Help ends up in CI logs: a credential a variable holds is named, never shown.
TEST(Core, HelpNamesCredentialVariablesWithoutTheirValues) {
  Home h;
  // The three secret values all contain "7c1e", so the single search at the end of the loop finds
  // a leak of any of them. The project is no secret and serves as the contrast: its value must
  // appear as a default.
  const std::map<std::string, std::string> env = {{"VESK_API_TOKEN", "tok-7c1e-bearer"},
                                                  {"VESK_API_KEY", "key-id:key-7c1e-secret"},
                                                  {"VESK_API_SECRET", "sec-7c1e"},
                                                  {"VESK_PROJECT", "p-visible"}};
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"help"}, {"compute", "instance", "list", "--help"},
                                        {"login", "--help"}, {"help", "config", "set-context"}}) {
    SCOPED_TRACE(args.back());
    auto r = vesk(h, args, env);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("raw bearer token (highest-priority auth; CI) (default $VESK_API_TOKEN)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(default \"p-visible\")"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("7c1e"), std::string::npos) << r.out;
  }
}

// Output that went nowhere is a failure: standard output closed (so that no socket
// may take its place) or on a full device, for results, help and completion scripts.
TEST(Core, LostOutputFailsTheRun) {
  Home h;
  // A row that asks for table or yaml must end with that word, because the expected error below is
  // chosen by the last argument.
  const std::vector<std::vector<std::string>> commands = {
      {"version"}, {"version", "-o", "table"}, {"--help"}, {"help"}, {"compute"}, {"compute", "instance", "list", "-h"},
      {"completion", "bash"}, {"completion", "zsh"}, {"__complete", "comp"}, {"config", "list-contexts", "-o", "yaml"}};
  for (const bool closed : {true, false}) {
    for (const auto& args : commands) {
      SCOPED_TRACE((closed ? "closed: " : "/dev/full: ") + args.front() + " " + args.back());
      e2e::Run run;
      run.args = args;
      run.home = h.dir.path();
      run.stdinDevNull = true;
      run.stdoutClosed = closed;
      // /dev/full can be opened, but writing to it fails with "no space left on device"; a closed
      // descriptor fails with "bad file descriptor". The two cases therefore differ in the reason
      // reported, while the exit code is the same.
      run.stdoutFile = closed ? "" : "/dev/full";
      const e2e::Result r = RunVesk(run);
      EXPECT_EQ(r.exit, 1);
      const std::string why = closed ? "bad file descriptor" : "no space left on device";
      // JSON before the format is known (help) and under json; the error line under table and yaml.
      const bool plain = args.back() == "table" || args.back() == "yaml";
      // For example, "version -o table" expects the plain line, while "version" alone expects JSON
      // because its output is not a terminal.
      EXPECT_EQ(r.err, plain ? "error: error: write /dev/stdout: " + why + "\n"
                             : e2e::Envelope("error", "write /dev/stdout: " + why, 0));
    }
  }
}

namespace {

// A suite name of its own, because GoogleTest does not allow TEST and TEST_F to share one and Core
// is used with TEST.
class CoreSim : public e2e::SimTest {};

}  // namespace

// With standard output closed the HTTP client's descriptors must not take its place:
// the result would go into a socket and the run report success.
TEST_F(CoreSim, ResultsOverTheNetworkWithStandardOutputClosed) {
  // The seeded records give both commands something to print, so the run gets as far as the write.
  // The error must name standard output; one about a missing record would mean the output was
  // never tried.
  seed("databases", veskjson::Object{{"ref", "postgres/orders"}, {"engine", "postgres"}, {"name", "orders"},
                                     {"size_gb", 40}, {"replicas", 1}});
  seed("servers", veskjson::Object{{"name", "web-1"}, {"status", "ACTIVE"}});
  for (std::vector<std::string> args : {std::vector<std::string>{"database", "credentials", "postgres/orders"},
                                        {"compute", "instance", "list"}}) {
    SCOPED_TRACE(args.front());
    e2e::Run run;
    run.args = args;
    run.stdinDevNull = true;
    run.stdoutClosed = true;
    const e2e::Result r = vesk(run);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.err, e2e::Envelope("error", "write /dev/stdout: bad file descriptor", 0));
  }
}

// Under table output a query may turn the rows into something else: the command's
// columns stay only where a row still holds one of them.
TEST_F(CoreSim, QueryUnderTableOutputShowsWhatItSelected) {
  seed("servers", veskjson::Object{{"name", "web-1"}, {"status", "ACTIVE"}});
  seed("servers", veskjson::Object{{"name", "db-1"}, {"status", "SHUTOFF"}});
  // The first and last queries leave plain values, which go under VALUE. The filter keeps whole
  // rows and so the command's own columns. The third renames the members to n and s, none of the
  // command's columns is left, and the new names become the headers. Headers are compared word by
  // word, so a title of two words takes two entries.
  const struct {
    const char* query;
    std::vector<std::string> headers;
    std::vector<std::string> shown;
  } cases[] = {
      {"[].name", {"VALUE"}, {"web-1", "db-1"}},
      {"[?status=='ACTIVE']", {"ID", "NAME", "STATUS", "KEY", "NAME"}, {"web-1"}},
      {"[].{n: name, s: status}", {"N", "S"}, {"web-1", "ACTIVE", "db-1", "SHUTOFF"}},
      {"length(@)", {"VALUE"}, {"2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const e2e::Result r = vesk({"compute", "instance", "list", "-o", "table", "--query", c.query});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(e2e::Headers(r.out), c.headers) << r.out;
    for (const std::string& text : c.shown) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
  }
  // The same list without a query keeps its columns.
  EXPECT_EQ(e2e::Headers(vesk({"compute", "instance", "list", "-o", "table"}).out),
            (std::vector<std::string>{"ID", "NAME", "STATUS", "KEY", "NAME"}));
}

TEST(Core, EnvironmentMirrors) {
  Home h;
  // VESK_WATCH that is not a number leaves the watch off, so version returns at once.
  auto r = vesk(h, {"version", "--client"}, {{"VESK_WATCH", "abc"}});
  EXPECT_EQ(r.exit, 0);
  // A flag on the command line wins over its variable.
  r = vesk(h, {"version", "-o", "yaml"}, {{"VESK_OUTPUT", "xml"}});
  // The same variable without the flag ends in exit code 2, as the table of reports above shows,
  // so success here means the value was not used.
  EXPECT_EQ(r.exit, 0);
  // With no --query on the command line the variable supplies it, and the selected string is
  // printed as JSON, in quotes.
  r = vesk(h, {"version"}, {{"VESK_QUERY", "client.schema"}});
  EXPECT_EQ(r.out, "\"v1\"\n");
}

TEST(Core, UnreadableConfigurationIsAConfigError) {
  Home h;
  e2e::WriteFile(h.config(), "{not json");
  auto r = vesk(h, {"config", "list-contexts", "-o", "table"});
  EXPECT_EQ(r.exit, 1);
  auto env = Parse(r.err);
  EXPECT_EQ(env.get("error")->getString("code"), "config_error");
  // The message must begin with the path of the file; the parser's own wording after it is left
  // open.
  EXPECT_EQ(env.get("error")->getString("message").rfind("parse " + h.config() + ": ", 0), 0u);
  // A file that cannot be parsed must survive the failed command, so that its owner can still
  // repair it.
  EXPECT_EQ(e2e::ReadFile(h.config()), "{not json");
  // Groups print their help before the configuration is read.
  EXPECT_EQ(vesk(h, {"config"}).exit, 0);
}

TEST(Core, ContextLifecycle) {
  Home h;
  // The steps share one home and build on each other: lab is created first and becomes current,
  // later calls change it, then b is added and selected. Moving a step changes what the following
  // ones expect.
  auto r = vesk(h, {"config", "set-context", "lab", "--api", "https://api.lab.example/"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "vesk: context \"lab\" written to ~/.vesk/config.json\n");
  // The command prints the context as it will be used, with defaults filled in and the trailing
  // slash of the address removed.
  EXPECT_EQ(r.out,
            "{\n  \"api_url\": \"https://api.lab.example\",\n  \"issuer_url\": \"https://auth.vesk.cloud\",\n"
            "  \"factory_url\": \"https://factory.vesk.cloud\",\n  \"billing_url\": \"https://billing.vesk.cloud\",\n"
            "  \"mcp_url\": \"https://mcp.vesk.cloud/mcp\",\n  \"cluster_namespace\": \"default\"\n}\n");
  // Only the address that was given is stored. The defaults printed above are absent from the
  // file, so it does not pin them.
  EXPECT_EQ(e2e::ReadFile(h.config()),
            "{\n  \"current_context\": \"lab\",\n  \"contexts\": {\n    \"lab\": {\n      \"api_url\": \"https://api.lab.example\"\n    }\n  }\n}");
  // Owner-only access for the file, and for the directory on the next line.
  EXPECT_EQ(e2e::FileMode(h.config()), 0600);
  EXPECT_EQ(e2e::FileMode(h.dir.path() + "/.vesk"), 0700);

  r = vesk(h, {"config", "set-context", "lab", "--issuer", "https://id.lab.example", "--mcp", "m", "-o", "yaml"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // YAML spells the members without underscores and shows the empty cacert, which the JSON form
  // above leaves out. The address from the first call is still there, since only the flags given
  // are changed.
  EXPECT_EQ(r.out,
            "apiurl: https://api.lab.example\nissuerurl: https://id.lab.example\nfactoryurl: https://factory.vesk.cloud\n"
            "billingurl: https://billing.vesk.cloud\nmcpurl: m\ncacert: \"\"\nclusternamespace: default\n");
  // An empty value clears the setting: the member disappears from the file, and the other two keep
  // their values.
  r = vesk(h, {"config", "set-context", "lab", "--mcp", ""});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto cfg = Parse(e2e::ReadFile(h.config()));
  // Points into cfg, which must stay alive and unchanged while lab is used.
  const veskjson::Value* lab = cfg.get("contexts")->get("lab");
  EXPECT_EQ(lab->getString("api_url"), "https://api.lab.example");
  EXPECT_EQ(lab->getString("issuer_url"), "https://id.lab.example");
  EXPECT_FALSE(lab->get("mcp_url"));

  r = vesk(h, {"config", "set-context", "b"});
  ASSERT_EQ(r.exit, 0);
  r = vesk(h, {"config", "list-contexts", "-o", "json"});
  // b comes before lab although lab was written first, and adding b has not made it current. Both
  // sides are parsed, so layout does not matter here.
  EXPECT_EQ(Parse(r.out), Parse(R"([{"api_url":"https://api.vesk.cloud","current":false,"issuer":"https://auth.vesk.cloud","name":"b"},
      {"api_url":"https://api.lab.example","current":true,"issuer":"https://id.lab.example","name":"lab"}])"));

  r = vesk(h, {"config", "use-context", "b"});
  EXPECT_EQ(r.exit, 0);
  // The confirmation goes to standard error, so a script that captures the output gets nothing
  // from a switch.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesk: current context is now \"b\"\n");
  // A separate process reads the choice back, which shows that it was saved.
  r = vesk(h, {"config", "list-contexts", "--query", "[?current].name"});
  EXPECT_EQ(Parse(r.out), Parse(R"(["b"])"));

  const std::string before = e2e::ReadFile(h.config());
  r = vesk(h, {"config", "use-context", "nope"});
  EXPECT_EQ(r.exit, 1);
  // Selecting a context that does not exist must leave the file untouched, with b still current.
  EXPECT_EQ(e2e::ReadFile(h.config()), before);
}

TEST(Core, ListContextsOnEmptyConfiguration) {
  Home h;
  // No configuration file exists yet. That is no error: JSON gives an empty list, and the table
  // below still prints its header.
  EXPECT_EQ(vesk(h, {"config", "list-contexts"}).out, "[]\n");
  e2e::Run tty;
  tty.args = {"config", "list-contexts"};
  tty.home = h.dir.path();
  tty.stdoutTerminal = true;
  tty.stdinDevNull = true;
  EXPECT_EQ(RunVesk(tty).out, "NAME  API  ISSUER  CURRENT\n");
}

TEST(Core, HomeUnsetIsAConfigError) {
  // home is deliberately not set on this Run, which is why the helper is not used. Even a command
  // that only lists needs the directory to find its file.
  e2e::Run r;
  r.args = {"config", "list-contexts"};
  r.stdinDevNull = true;
  auto res = RunVesk(r);
  EXPECT_EQ(res.exit, 1);
  EXPECT_EQ(res.err,
            "{\"error\":{\"code\":\"config_error\",\"message\":\"cannot resolve the home directory ($HOME unset)\",\"status\":0}}\n");
}
