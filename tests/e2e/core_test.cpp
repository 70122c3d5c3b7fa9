// The output contract and the context commands, through the real binary.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "json/value.hpp"


using e2e::RunVesk;
using veskjson::Parse;

namespace {

struct Home {
  e2e::TempDir dir;
  std::string config() const { return dir.path() + "/.vesk/config.json"; }
};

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
  EXPECT_EQ(piped.out, "{\n  \"client\": {\n    \"schema\": \"v1\",\n    \"version\": \"0.3.1\"\n  }\n}\n");

  e2e::Run tty;
  tty.args = {"version"};
  tty.home = h.dir.path();
  tty.stdoutTerminal = true;
  tty.stdinDevNull = true;
  auto t = RunVesk(tty);
  EXPECT_EQ(t.exit, 0);
  EXPECT_EQ(t.out, "KEY     VALUE\nclient  {\"schema\":\"v1\",\"version\":\"0.3.1\"}\n");
}

TEST(Core, VersionForms) {
  Home h;
  EXPECT_EQ(vesk(h, {"version", "--client", "-o", "json"}).out, "0.3.1\n");
  EXPECT_EQ(vesk(h, {"version", "-o", "yaml"}).out, "client:\n    schema: v1\n    version: 0.3.1\n");
  EXPECT_EQ(vesk(h, {"version", "--query", "client.version"}).out, "\"0.3.1\"\n");
  auto bad = vesk(h, {"version", "--query", "["});
  EXPECT_EQ(bad.exit, 2);
  auto env = Parse(bad.err);
  EXPECT_EQ(env.get("error")->getString("code"), "usage");
  EXPECT_EQ(env.get("error")->getString("message").rfind("invalid --query \"[\": ", 0), 0u);
}

TEST(Core, ExitCodesAndReports) {
  Home h;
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
    EXPECT_EQ(r.out, "");
  }
}

TEST(Core, GroupsPrintHelpAndSucceed) {
  Home h;
  for (std::vector<std::string> args : {std::vector<std::string>{"compute"}, {"compute", "foo"}, {"config"}, {}}) {
    auto r = vesk(h, args);
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Core, EnvironmentMirrors) {
  Home h;
  // VESK_WATCH that is not a number leaves the watch off, so version returns at once.
  auto r = vesk(h, {"version", "--client"}, {{"VESK_WATCH", "abc"}});
  EXPECT_EQ(r.exit, 0);
  // A flag on the command line wins over its variable.
  r = vesk(h, {"version", "-o", "yaml"}, {{"VESK_OUTPUT", "xml"}});
  EXPECT_EQ(r.exit, 0);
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
  EXPECT_EQ(env.get("error")->getString("message").rfind("parse " + h.config() + ": ", 0), 0u);
  EXPECT_EQ(e2e::ReadFile(h.config()), "{not json");
  // Groups print their help before the configuration is read.
  EXPECT_EQ(vesk(h, {"config"}).exit, 0);
}

TEST(Core, ContextLifecycle) {
  Home h;
  auto r = vesk(h, {"config", "set-context", "lab", "--api", "https://api.lab.example/"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "vesk: context \"lab\" written to ~/.vesk/config.json\n");
  EXPECT_EQ(r.out,
            "{\n  \"api_url\": \"https://api.lab.example\",\n  \"issuer_url\": \"https://auth.vesk.cloud\",\n"
            "  \"factory_url\": \"https://factory.vesk.cloud\",\n  \"billing_url\": \"https://billing.vesk.cloud\",\n"
            "  \"mcp_url\": \"https://mcp.vesk.cloud/mcp\",\n  \"cluster_namespace\": \"default\"\n}\n");
  EXPECT_EQ(e2e::ReadFile(h.config()),
            "{\n  \"current_context\": \"lab\",\n  \"contexts\": {\n    \"lab\": {\n      \"api_url\": \"https://api.lab.example\"\n    }\n  }\n}");
  EXPECT_EQ(e2e::FileMode(h.config()), 0600);
  EXPECT_EQ(e2e::FileMode(h.dir.path() + "/.vesk"), 0700);

  r = vesk(h, {"config", "set-context", "lab", "--issuer", "https://id.lab.example", "--mcp", "m", "-o", "yaml"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "apiurl: https://api.lab.example\nissuerurl: https://id.lab.example\nfactoryurl: https://factory.vesk.cloud\n"
            "billingurl: https://billing.vesk.cloud\nmcpurl: m\ncacert: \"\"\nclusternamespace: default\n");
  r = vesk(h, {"config", "set-context", "lab", "--mcp", ""});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto cfg = Parse(e2e::ReadFile(h.config()));
  const veskjson::Value* lab = cfg.get("contexts")->get("lab");
  EXPECT_EQ(lab->getString("api_url"), "https://api.lab.example");
  EXPECT_EQ(lab->getString("issuer_url"), "https://id.lab.example");
  EXPECT_FALSE(lab->get("mcp_url"));

  r = vesk(h, {"config", "set-context", "b"});
  ASSERT_EQ(r.exit, 0);
  r = vesk(h, {"config", "list-contexts", "-o", "json"});
  EXPECT_EQ(Parse(r.out), Parse(R"([{"api_url":"https://api.vesk.cloud","current":false,"issuer":"https://auth.vesk.cloud","name":"b"},
      {"api_url":"https://api.lab.example","current":true,"issuer":"https://id.lab.example","name":"lab"}])"));

  r = vesk(h, {"config", "use-context", "b"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesk: current context is now \"b\"\n");
  r = vesk(h, {"config", "list-contexts", "--query", "[?current].name"});
  EXPECT_EQ(Parse(r.out), Parse(R"(["b"])"));

  const std::string before = e2e::ReadFile(h.config());
  r = vesk(h, {"config", "use-context", "nope"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(e2e::ReadFile(h.config()), before);
}

TEST(Core, ListContextsOnEmptyConfiguration) {
  Home h;
  EXPECT_EQ(vesk(h, {"config", "list-contexts"}).out, "[]\n");
  e2e::Run tty;
  tty.args = {"config", "list-contexts"};
  tty.home = h.dir.path();
  tty.stdoutTerminal = true;
  tty.stdinDevNull = true;
  EXPECT_EQ(RunVesk(tty).out, "NAME  API  ISSUER  CURRENT\n");
}

TEST(Core, HomeUnsetIsAConfigError) {
  e2e::Run r;
  r.args = {"config", "list-contexts"};
  r.stdinDevNull = true;
  auto res = RunVesk(r);
  EXPECT_EQ(res.exit, 1);
  EXPECT_EQ(res.err,
            "{\"error\":{\"code\":\"config_error\",\"message\":\"cannot resolve the home directory ($HOME unset)\",\"status\":0}}\n");
}
