/*
 * Runs command lines against a test tree and compares the printed help, as whole pages in Golden
 * and by fragments in the other tests. HelpTree holds the tree together with the variables its
 * flags write to, and its help method returns what reached the output stream. Parsing overwrites
 * those variables, so Golden builds a new tree for every case. The credential test builds a
 * smaller root of its own, because the variable behind its flags changes from case to case.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cmdtree/command.hpp"

namespace {

using namespace std::chrono_literals;
using cmdtree::Command;
using cmdtree::FlagSpec;

// The initial values serve as the declared defaults. "table", 2, 0.5, five minutes and a,b appear
// as "(default ...)", while 0, false and the empty ones show nothing. The flags keep the addresses
// of these members, so the object must not move after construction.
struct HelpTree {
  std::string output = "table", project, id, flavor, apiKey, hiddenValue;
  int64_t watch = 0, count = 2;
  bool yes = false;
  double ratio = 0.5;
  cmdtree::Duration timeout = 5min;
  std::vector<std::string> tags{"a", "b"}, networks;
  Command root{"vesk", "vesk — the test CLI"};

  HelpTree() {
    // The trailing line breaks and blanks check the trimming: the expected page has a single blank
    // line between "Exit codes: 0 ok." and "Usage:".
    root.longHelp("vesk operates a test project.\n\nExit codes: 0 ok.\n  \n")
        .persistentFlag(&output, FlagSpec{.name = "output", .shorthand = 'o', .help = "output format: json|yaml|table"})
        .persistentFlag(&watch, FlagSpec{.name = "watch", .help = "re-run every N seconds"})
        .persistentFlag(&yes, FlagSpec{.name = "yes", .shorthand = 'y', .help = "skip confirmation prompts"})
        .persistentFlag(&project, FlagSpec{.name = "project", .help = "which project (see `vesk projects`)"});
    // The tree is put together from the bottom up: instance is filled, then moved into compute,
    // which is moved into root. Neither variable may be used after its move.
    Command instance("instance", "Manage compute instances");
    instance.add(Command("resize <id>", "Resize an instance")
                     .aliases({"rs"})
                     .example("  vesk compute instance resize i-1 --flavor f2")
                     .exactArgs(1, &id)
                     .flag(&flavor, "flavor", "target flavor id (required)", cmdtree::Required)
                     .run([] {}));
    instance.add(Command("list", "List instances").run([] {}));
    // It can run, so only the hidden mark keeps it out of the "group" page.
    instance.add(Command("purge", "Not listed").hidden().run([] {}));
    Command compute("compute", "Compute operations");
    compute.add(std::move(instance));
    root.add(std::move(compute));
    // Gathers the flag forms that need their own layout: a bare value, a shorthand, both list
    // kinds, a two-line help text, a float and a hidden flag.
    root.add(Command("login [key]", "Authenticate")
                 .flag(&apiKey, FlagSpec{.name = "api-key", .help = "credential <id>:<secret>", .noOptDefault = "@env"})
                 .flag(&timeout, FlagSpec{.name = "timeout", .shorthand = 't', .help = "give up after this long"})
                 .flag(&tags, "tag", "tags")
                 .flag(&networks, "network", "network id (repeatable)", cmdtree::Verbatim)
                 .flag(&count, "count", "how many\nat most 10")
                 .flag(&ratio, "ratio", "share of the whole")
                 .flag(&hiddenValue, "secret-x", "not listed", cmdtree::Hidden)
                 .run([] {}));
    // Called after the tree's own commands are attached, which puts completion and help at the end
    // of the root's list.
    cmdtree::AddHelpAndCompletion(root);
  }

  // Text written to err is dropped, so a refused command line shows up only as a mismatch in the
  // returned page.
  std::string help(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    root.execute(args, out, err);
    return out.str();
  }
};

// These flags belong to the root, so pages of commands below it list them as global while the
// root's own page has them under "Flags:". The longest head, "      --project string", has 22
// characters, so the help texts start after 25.
const std::string kGlobalFlags =
    "Global Flags:\n"
    "  -o, --output string    output format: json|yaml|table (default \"table\")\n"
    "      --project string   which project (see `vesk projects`)\n"
    "      --watch int        re-run every N seconds\n"
    "  -y, --yes              skip confirmation prompts\n";

// The cases reach help in four ways: --help on the root, a group called without a subcommand, -h
// on a command called by its alias, and the help command. Whole pages are compared, so order,
// padding and blank lines all count.
TEST(Help, Golden) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"root",
       {"--help"},
       "vesk operates a test project.\n"
       "\n"
       "Exit codes: 0 ok.\n"
       "\n"
       "Usage:\n"
       "  vesk [command]\n"
       "\n"
       "Available Commands:\n"
       "  compute     Compute operations\n"
       "  login       Authenticate\n"
       "  completion  Generate the autocompletion script for the specified shell\n"
       "  help        Help about any command\n"
       "\n"
       "Flags:\n"
       "  -h, --help             help for vesk\n"
       "  -o, --output string    output format: json|yaml|table (default \"table\")\n"
       "      --project string   which project (see `vesk projects`)\n"
       "      --watch int        re-run every N seconds\n"
       "  -y, --yes              skip confirmation prompts\n"
       "\n"
       "Use \"vesk [command] --help\" for more information about a command.\n"},
      {"group",
       {"compute", "instance"},
       "Manage compute instances\n"
       "\n"
       "Usage:\n"
       "  vesk compute instance [command]\n"
       "\n"
       "Available Commands:\n"
       "  resize      Resize an instance\n"
       "  list        List instances\n"
       "\n"
       "Flags:\n"
       "  -h, --help   help for instance\n"
       "\n" +
           kGlobalFlags +
           "\n"
           "Use \"vesk compute instance [command] --help\" for more information about a command.\n"},
      {"leaf with aliases and example",
       {"compute", "instance", "rs", "-h"},
       "Resize an instance\n"
       "\n"
       "Usage:\n"
       "  vesk compute instance resize <id> [flags]\n"
       "\n"
       "Aliases:\n"
       "  resize, rs\n"
       "\n"
       "Examples:\n"
       "  vesk compute instance resize i-1 --flavor f2\n"
       "\n"
       "Flags:\n"
       "      --flavor string   target flavor id (required)\n"
       "  -h, --help            help for resize\n"
       "\n" +
           kGlobalFlags},
      {"every flag kind",
       {"help", "login"},
       "Authenticate\n"
       "\n"
       "Usage:\n"
       "  vesk login [key] [flags]\n"
       "\n"
       "Flags:\n"
       "      --api-key string[=\"@env\"]   credential <id>:<secret>\n"
       "      --count int                 how many\n"
       "                                  at most 10 (default 2)\n"
       "  -h, --help                      help for login\n"
       "      --network stringArray       network id (repeatable)\n"
       "      --ratio float               share of the whole (default 0.5)\n"
       "      --tag strings               tags (default [a,b])\n"
       "  -t, --timeout duration          give up after this long (default 5m0s)\n"
       "\n" +
           kGlobalFlags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelpTree t;
    EXPECT_EQ(t.help(c.args), c.want);
  }
}

// The flags before --help are parsed and overwrite count, tags and output, yet the page must still
// show 2, [a,b] and "table". This holds only while help reads the stored defaults and not the
// targets.
TEST(Help, DefaultShownAsDeclaredNotAsParsed) {
  HelpTree t;
  const std::string text = t.help({"login", "--count", "7", "--tag", "z", "-o", "json", "--help"});
  // The 34 blanks are the widest head on this page, --api-key with its bare value (31 characters),
  // plus the gap of three.
  EXPECT_NE(text.find("how many\n                                  at most 10 (default 2)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("(default [a,b])"), std::string::npos) << text;
  EXPECT_NE(text.find("(default \"table\")"), std::string::npos) << text;
}

// A default read from a variable that holds a credential would put it in every help
// page, and help pages end up in CI logs: the variable is named instead.
TEST(Help, CredentialDefaultsNamedNotShown) {
  // The lower-case name checks that case is ignored. TOKENIZER and KEYRING only begin with a
  // listed word, so their defaults are shown as they are.
  const struct {
    const char* variable;
    std::string shown;
  } cases[] = {
      {"VESK_API_TOKEN", "(default $VESK_API_TOKEN)"},
      {"VESK_API_KEY", "(default $VESK_API_KEY)"},
      {"VESK_API_SECRET", "(default $VESK_API_SECRET)"},
      {"DB_PASSWORD", "(default $DB_PASSWORD)"},
      {"vesk_session_token", "(default $vesk_session_token)"},
      {"VESK_OUTPUT", "(default \"s3cr3t-value\")"},
      {"VESK_TOKENIZER", "(default \"s3cr3t-value\")"},
      {"VESK_KEYRING", "(default \"s3cr3t-value\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Both targets are filled before the flags are declared, since a flag's default is what its
    // target holds at that moment.
    std::string value = "s3cr3t-value";
    std::vector<std::string> list{"s3cr3t-value"};
    Command root("vesk", "");
    root.persistentFlag(&value, FlagSpec{.name = "token", .help = "bearer token", .env = c.variable})
        .persistentFlag(&list, FlagSpec{.name = "keys", .help = "keys", .env = c.variable})
        .add(Command("list", "List").run([] {}));
    std::ostringstream out, err;
    // Asks for the page of a child, so the root's flags are checked where they appear as inherited
    // ones.
    root.execute({"list", "--help"}, out, err);
    const std::string text = out.str();
    EXPECT_NE(text.find("bearer token " + c.shown), std::string::npos) << text;
    // A '$' in the expected text marks the cases where the variable is named instead of the value.
    const bool secret = c.shown.find('$') != std::string::npos;
    // Searches the whole page, so it covers the list flag "keys" too: the value must be absent
    // when the variable names a credential and present otherwise.
    EXPECT_EQ(text.find("s3cr3t-value") == std::string::npos, secret) << text;
  }
}

// The group has nothing to run by itself, so calling it prints its page. One search string spans
// all four lines, which pins their order: bash, zsh, fish, powershell, not alphabetical.
TEST(Help, CompletionGroupListsShellsInOrder) {
  HelpTree t;
  const std::string text = t.help({"completion"});
  EXPECT_NE(text.find("Available Commands:\n"
                      "  bash        Generate the autocompletion script for bash\n"
                      "  zsh         Generate the autocompletion script for zsh\n"
                      "  fish        Generate the autocompletion script for fish\n"
                      "  powershell  Generate the autocompletion script for powershell\n"),
            std::string::npos)
      << text;
  const std::string bash = t.help({"completion", "bash", "--help"});
  EXPECT_NE(bash.find("      --no-descriptions   disable completion descriptions\n"), std::string::npos) << bash;
}

}  // namespace
