/*
 * Checks shell completion from both ends: the __complete and __completeNoDesc callbacks, which
 * print one candidate per line and then a colon with a number, and the generated shell scripts
 * that call them. The Complete tests execute a small command tree in process and compare its exact
 * output, while CompletionTree counts pre-runs and records what a hook received. The Scripts tests
 * write the generated text to temporary files and let a real shell load it, with a shell function
 * standing in for the program. The fish and zsh drivers are skipped where those shells are
 * missing; the bash driver has no such check.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmdtree/command.hpp"

namespace {

using cmdtree::Candidate;
using cmdtree::Command;
using cmdtree::CompletionRequest;
using cmdtree::FlagSpec;

// The flags are bound to the addresses of these members and the lambdas capture this, so an object
// must stay where it was built. A moved one would have a tree that still writes to the old
// members.
struct CompletionTree {
  std::string output, project, secret, cacert, mode;
  bool yes = false;
  bool failPreRun = false;
  int preRuns = 0;
  // Positional arguments seen by the latest call of the "get" hook; each call overwrites them.
  std::vector<std::string> hookArgs;
  Command root{"vesk", "the test CLI"};

  CompletionTree() {
    // The second help line is there to be dropped: the flag listings expect just "output format"
    // beside --output and -o.
    root.persistentFlag(&output, FlagSpec{.name = "output",
                                          .shorthand = 'o',
                                          .help = "output format\nsecond line",
                                          .complete = [](const CompletionRequest&) {
                                            // A candidate with an empty description is expected as
                                            // a bare value with no tab after it, as in "yaml".
                                            return std::vector<Candidate>{
                                                {"json", "JSON output"}, {"yaml", ""}, {"table", ""}};
                                          }})
        .persistentFlag(&yes, FlagSpec{.name = "yes", .shorthand = 'y', .help = "skip prompts"})
        .persistentFlag(&project, FlagSpec{.name = "project", .help = "project"})
        .persistentFlag(&cacert, FlagSpec{.name = "cacert", .help = "CA bundle", .opts = cmdtree::Files})
        .persistentPreRun([this] {
          // Counted before the throw, so a pre-run that fails still counts as one.
          ++preRuns;
          if (failPreRun) throw std::runtime_error("no config");
        });
    Command instance("instance", "Manage instances");
    instance.add(Command("get <id>", "Show an instance")
                     .exactArgs(1)
                     .flag(&secret, "secret", "hidden flag", cmdtree::Hidden)
                     .completeArgs([this](const CompletionRequest& req) {
                       // The project value is put in front of each id, so "--project p2" must give
                       // "p2/i-1"; this proves that flags typed earlier are parsed before the hook
                       // runs.
                       hookArgs = req.args;
                       const std::string p = project.empty() ? "" : project + "/";
                       // The hook returns all its ids whatever was typed, which leaves the
                       // filtering by prefix to the library. The tab inside "db\tprimary" must
                       // come out as a space, because a tab separates value from description in
                       // the output.
                       return std::vector<Candidate>{{p + "i-1", "web"}, {p + "i-2", "db\tprimary"}, {p + "x-3", ""}};
                     })
                     .run([] {}));
    // A hook that throws must end in an empty candidate list with ":4", not in an error that
    // reaches the shell.
    instance.add(Command("delete <id>", "Delete an instance")
                     .completeArgs([](const CompletionRequest&) -> std::vector<Candidate> {
                       throw std::runtime_error("unreachable API");
                     })
                     .run([] {}));
    Command compute("compute", "Compute operations");
    // Each group is filled before it is moved into its parent; a command added to the local
    // variable after the move would not reach the tree.
    compute.add(std::move(instance));
    root.add(std::move(compute));
    // It has an argument limit but no completeArgs hook, so the first argument falls back to file
    // names (":0") and a second one, beyond the limit, gets nothing (":4").
    root.add(Command("upload [file]", "Upload a file")
                 .maxArgs(1)
                 .flag(&mode, "mode", "how to upload")
                 .completeFlag("mode", cmdtree::Values({{"fast", ""}, {"safe", "checks twice"}}))
                 .run([] {}));
    root.add(Command("secret", "Hidden command").hidden().run([] {}));
    // Comes after the tree's own commands, and the expected listings likewise end with completion
    // and help.
    cmdtree::AddHelpAndCompletion(root);
  }

  // Returns standard output alone. The error stream and the result of execute are dropped, so a
  // failure shows up just as different text.
  std::string run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    root.execute(args, out, err);
    return out.str();
  }
};

const char kCompletionShort[] = "Generate the autocompletion script for the specified shell";

TEST(Complete, Candidates) {
  // In these expectations ":0" lets the shell offer file names and ":4" forbids it. The preRuns
  // column is 1 where a hook or a flag's value list is consulted and 0 where names, flags or files
  // are enough, so completing those never needs a working configuration.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;
    int preRuns;
  } cases[] = {
      {"top-level commands",
       {"__complete", ""},
       std::string("compute\tCompute operations\nupload\tUpload a file\ncompletion\t") + kCompletionShort +
           "\nhelp\tHelp about any command\n:4\n",
       0},
      {"prefix", {"__complete", "co"}, std::string("compute\tCompute operations\ncompletion\t") + kCompletionShort + "\n:4\n",
       0},
      {"no descriptions", {"__completeNoDesc", "co"}, "compute\ncompletion\n:4\n", 0},
      {"no words at all", {"__complete"}, std::string("compute\tCompute operations\nupload\tUpload a file\ncompletion\t") +
                                              kCompletionShort + "\nhelp\tHelp about any command\n:4\n",
       0},
      {"nested group", {"__complete", "compute", ""}, "instance\tManage instances\n:4\n", 0},
      {"hidden command not offered", {"__complete", "se"}, ":4\n", 0},
      {"positional values from the hook, after the pre-run",
       {"__complete", "compute", "instance", "get", ""},
       "i-1\tweb\ni-2\tdb primary\nx-3\n:4\n",
       1},
      {"positional values filtered by prefix", {"__complete", "compute", "instance", "get", "i-"},
       "i-1\tweb\ni-2\tdb primary\n:4\n", 1},
      {"hook sees flags already on the line",
       {"__complete", "--project", "p2", "compute", "instance", "get", "p2/i-1"},
       "p2/i-1\tweb\n:4\n",
       1},
      {"failing hook offers nothing", {"__complete", "compute", "instance", "delete", ""}, ":4\n", 1},
      {"long flags", {"__complete", "compute", "instance", "get", "--"},
       "--cacert\tCA bundle\n--help\thelp for get\n--output\toutput format\n--project\tproject\n--yes\tskip prompts\n:4\n", 0},
      {"flags after one dash include shorthands", {"__complete", "compute", "instance", "get", "-"},
       "--cacert\tCA bundle\n--help\thelp for get\n-h\thelp for get\n--output\toutput format\n-o\toutput format\n"
       "--project\tproject\n--yes\tskip prompts\n-y\tskip prompts\n:4\n",
       0},
      {"flags by prefix", {"__complete", "compute", "instance", "get", "--o"}, "--output\toutput format\n:4\n", 0},
      {"flags already given are not offered again",
       {"__complete", "compute", "instance", "get", "--output", "json", "-y", "--"},
       "--cacert\tCA bundle\n--help\thelp for get\n--project\tproject\n:4\n",
       0},
      {"flag value after the flag", {"__complete", "--output", ""}, "json\tJSON output\nyaml\ntable\n:4\n", 1},
      {"flag value after a shorthand", {"__complete", "compute", "-o", "y"}, "yaml\n:4\n", 1},
      {"flag value after =", {"__complete", "compute", "--output=j"}, "--output=json\tJSON output\n:4\n", 1},
      {"free-text flag: nothing, not file names", {"__complete", "--project", ""}, ":4\n", 0},
      {"free-text flag after =: nothing", {"__complete", "--project="}, ":4\n", 0},
      {"unknown flag after =: nothing", {"__complete", "--nope="}, ":4\n", 0},
      {"fixed values of a flag", {"__complete", "upload", "--mode", "s"}, "safe\tchecks twice\n:4\n", 1},
      {"path flag: file names", {"__complete", "--cacert", ""}, ":0\n", 0},
      {"path flag after =: file names", {"__complete", "--cacert=/e"}, ":0\n", 0},
      {"argument without a hook: files", {"__complete", "upload", ""}, ":0\n", 0},
      {"no more arguments accepted", {"__complete", "upload", "a", ""}, ":4\n", 0},
      {"after -- no flags", {"__complete", "upload", "--", "-"}, ":0\n", 0},
      {"help completes command paths", {"__complete", "help", "comp"},
       std::string("compute\tCompute operations\ncompletion\t") + kCompletionShort + "\n:4\n", 0},
      {"help one level down", {"__complete", "help", "compute", ""}, "instance\tManage instances\n:4\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, since preRuns keeps counting for the life of the object and would
    // carry over into the next case.
    CompletionTree t;
    EXPECT_EQ(t.run(c.args), c.want);
    EXPECT_EQ(t.preRuns, c.preRuns);
  }
}

TEST(Complete, HookReceivesTypedArgumentsAndPreRunFailureSilencesHooks) {
  CompletionTree t;
  // The -y between "a" and "b" must not show up as an argument, nor must the empty last word,
  // which is the one being completed. The hook is reached although "get" accepts exactly one
  // argument.
  t.run({"__complete", "compute", "instance", "get", "a", "-y", "b", ""});
  EXPECT_EQ(t.hookArgs, (std::vector<std::string>{"a", "b"}));

  CompletionTree failing;
  failing.failPreRun = true;
  EXPECT_EQ(failing.run({"__complete", "compute", "instance", "get", ""}), ":4\n");
  // The same tree with its failing pre-run still lists subcommands, because those come from the
  // tree itself and need no hook.
  EXPECT_EQ(failing.run({"__complete", "compute", ""}), "instance\tManage instances\n:4\n");
}

// Ids and names come from the platform: a value with a control character in it is left
// out (a line break would add a candidate of its own), a description shows them escaped.
TEST(Complete, ControlCharactersNeverReachTheShell) {
  Command root("vesk", "");
  root.add(Command("get <id>", "Show").exactArgs(1).completeArgs([](const CompletionRequest&) {
    // Of these eight values just ok-1, ok-2 and the accented one survive; a tab in a description
    // becomes a space instead of an escape. The "c1" literal is split because a hex escape
    // swallows all hex digits that follow, so "\x9b31" would be read as one oversized character.
    return std::vector<Candidate>{{"ok-1", "web\x1b]0;pwned\x07\x1b[2J"},
                                  {"bad\n--fake", "x"},
                                  {"esc\x1b[2J", ""},
                                  {"c1\xc2\x9b" "31m", ""},
                                  {"tab\tid", ""},
                                  {"del\x7f", ""},
                                  {"ok-2", "line\nbreak\ttab\xc2\x9b"},
                                  {"caf\xc3\xa9", "na\xc3\xafve"}};
  }).run([] {}));
  cmdtree::AddHelpAndCompletion(root);
  // Both callbacks are tried, because a bad value must be left out even when no descriptions are
  // printed.
  for (const char* callback : {"__complete", "__completeNoDesc"}) {
    SCOPED_TRACE(callback);
    std::ostringstream out, err;
    root.execute({callback, "get", ""}, out, err);
    EXPECT_EQ(out.str(), std::string(callback) == "__complete"
                             ? "ok-1\tweb\\u001b]0;pwned\\u0007\\u001b[2J\nok-2\tline\\u000abreak tab\\u009b\n"
                               "caf\xc3\xa9\tna\xc3\xafve\n:4\n"
                             : "ok-1\nok-2\ncaf\xc3\xa9\n:4\n");
  }
}

// ---------------------------------------------------------------- scripts

// Per-process names: ctest runs the tests of this file in parallel processes.
std::string tempPath(const std::string& name) {
  // The same name gives the same path within a process, so a later write replaces an earlier one.
  // The path is pasted unquoted into shell commands and drivers, so name must hold no spaces or
  // shell characters.
  return ::testing::TempDir() + "cmdtree_" + std::to_string(::getpid()) + "_" + name;
}

void writeFile(const std::string& path, const std::string& text) {
  // The stream is closed when the function returns, so the text is fully on disk before a shell is
  // started on it.
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// A file that can't be opened reads as an empty string, which then fails the caller's comparison.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern isn't
  // replaced again: "a" to "aa" in "ab" gives "aab" and goes on at position 2. The pattern must
  // not be empty, or the loop would never end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

bool haveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; returns its exit status and, in output, what it printed.
int shell(const std::string& command, std::string& output) {
  // The redirection is appended to the command text, so pass a single command; with "a; b" just
  // the output of b would be captured. Each call reuses the same file and reads it back at once.
  const std::string outPath = tempPath("shell_out");
  // This is the raw status from std::system, not a decoded exit code, so callers should compare it
  // with 0 and nothing else.
  const int rc = std::system((command + " >" + outPath + " 2>&1").c_str());
  output = readFile(outPath);
  return rc;
}

TEST(Scripts, ParseInTheirShells) {
  const struct {
    const char* shell;
    const char* check;  // syntax check command, given the script's path
    const char* marker;
  } cases[] = {
      {"bash", "bash -n ", "complete -o default -F __vesk_complete vesk"},
      {"zsh", "zsh -n ", "compdef _vesk vesk"},
      {"fish", "fish --no-execute ", "complete -c vesk -f -a '(__vesk_complete)'"},
      {"powershell", "", "Register-ArgumentCompleter -Native -CommandName 'vesk'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    CompletionTree t;
    const std::string script = t.run({"completion", c.shell});
    EXPECT_NE(script.find(c.marker), std::string::npos) << script;
    EXPECT_NE(script.find("vesk __complete "), std::string::npos);
    // A placeholder left in the script means that the generator missed a substitution, which a
    // syntax check might well accept.
    for (const char* placeholder : {"@PROG@", "@FUNC@", "@CALLBACK@"}) {
      EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
    }
    EXPECT_NE(t.run({"completion", c.shell, "--no-descriptions"}).find("vesk __completeNoDesc "), std::string::npos);
    // The first word of the check is the program to look for: "fish --no-execute " gives "fish",
    // and an empty check gives an empty name.
    const std::string checker = std::string(c.check).substr(0, std::string(c.check).find(' '));
    // Just the syntax check is skipped here; the marker and placeholder checks above have already
    // run for this shell.
    if (checker.empty() || !haveProgram(checker)) continue;  // powershell is not on the build machines
    const std::string path = tempPath(std::string("script.") + c.shell);
    writeFile(path, script);
    std::string output;
    EXPECT_EQ(shell(c.check + path, output), 0) << output;
  }
}

// Drives the bash script the way bash's completion does, with a stand-in for
// the program that records its arguments and answers with fixed candidates.
TEST(Scripts, BashFunctionTalksTheProtocol) {
  CompletionTree t;
  const std::string scriptPath = tempPath("complete.bash");
  writeFile(scriptPath, t.run({"completion", "bash"}));
  const std::string argsPath = tempPath("args");
  // Bash splits words at "=", so "--output=js" is handed over as the three words --output, = and
  // js, and the script has to join them again before calling the program. The stub function takes
  // precedence over any installed vesk and writes each argument in angle brackets, which makes an
  // empty last word visible as "<>".
  std::string driver = R"SH(source SCRIPT
vesk() { printf '<%s>' "$@" > ARGS; printf '%s\n' "$ANSWER"; }
try() {
  COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; ANSWER=$2; shift 2
  COMP_WORDS=("$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  COMPREPLY=()
  __vesk_complete
  printf '%s|' "$(cat ARGS)" "${COMPREPLY[@]}"; echo
}
try 'vesk compute in' $'instance\tManage instances\ninfo\nzed\n:4' vesk compute in
try 'vesk get ' $'i-1\ti-2\n:0' vesk get ''
try 'vesk --output=js' $'--output=json\tJSON\n--output=yaml\n:4' vesk --output = js
try 'vesk --output=' $'--output=json\n--output=yaml\n:4' vesk --output =
)SH";
  // ARGS is replaced in text that already contains the script path, so that path must not contain
  // "ARGS" itself.
  driver = replaceAll(replaceAll(driver, "SCRIPT", scriptPath), "ARGS", argsPath);
  const std::string driverPath = tempPath("driver.bash");
  writeFile(driverPath, driver);
  std::string output;
  ASSERT_EQ(shell("bash " + driverPath, output), 0) << output;
  // "zed" is missing since it doesn't start with "in", so the script filters by itself. Replies
  // cover just the word bash is replacing: after "js" that is "json" without "--output=", but with
  // the cursor right behind the equals sign the word is "=", hence "=json".
  EXPECT_EQ(output,
            "<__complete><compute><in>|instance|info|\n"
            "<__complete><get><>|i-1|\n"
            "<__complete><--output=js>|json|\n"
            "<__complete><--output=>|=json|=yaml|\n");
}

TEST(Scripts, FishFunctionTalksTheProtocol) {
  if (!haveProgram("fish")) GTEST_SKIP() << "fish is not installed";
  CompletionTree t;
  const std::string scriptPath = tempPath("complete.fish");
  writeFile(scriptPath, t.run({"completion", "fish"}));
  const std::string argsPath = tempPath("fish_args");
  // The complete -C call asks fish for the candidates of a command line without a terminal.
  std::string driver = R"SH(source SCRIPT
function vesk
    printf '<%s>' $argv > ARGS
    printf 'instance\tManage instances\ninfo\n:4\n'
end
complete -C 'vesk compute in'
cat ARGS
)SH";
  driver = replaceAll(replaceAll(driver, "SCRIPT", scriptPath), "ARGS", argsPath);
  const std::string driverPath = tempPath("driver.fish");
  writeFile(driverPath, driver);
  std::string output;
  ASSERT_EQ(shell("fish " + driverPath, output), 0) << output;
  // The stub prints instance first, yet fish lists info first. The ":4" line must not appear as a
  // candidate, and there is no final newline because the recorded arguments have none.
  EXPECT_EQ(output, "info\ninstance\tManage instances\n<__complete><compute><in>");
}

// zsh completion needs a terminal to drive for real; stand-ins for _describe,
// _files and compdef show what the function hands to zsh.
TEST(Scripts, ZshFunctionTalksTheProtocol) {
  if (!haveProgram("zsh")) GTEST_SKIP() << "zsh is not installed";
  CompletionTree t;
  const std::string scriptPath = tempPath("complete.zsh");
  writeFile(scriptPath, t.run({"completion", "zsh"}));
  // The _describe stub expands the array whose name is its fourth argument, so it depends on how
  // the script orders that call. PREFIX and CURRENT are set by hand, as zsh would do during
  // completion.
  std::string driver = R"SH(compdef() { :; }
_describe() { print -r -- "describe: ${(P@)4}"; }
_files() { print files; }
vesk() { print -rn -- "<${(j:><:)@}>" > ARGS; print -r -- "$ANSWER"; }
source SCRIPT
try() { ANSWER=$1; PREFIX=$2; shift 2; words=("$@"); CURRENT=$#words; _vesk; print -r -- "args: $(<ARGS)"; }
try $'i-1\tweb\ni-2\n:4' '' vesk get ''
try $'--output=json\tJSON: machine\nid:secret\n:4' '--output=j' vesk --output=j
try ':0' '' vesk upload ''
try ':4' '' vesk get x ''
)SH";
  driver = replaceAll(replaceAll(driver, "SCRIPT", scriptPath), "ARGS", tempPath("zsh_args"));
  const std::string driverPath = tempPath("driver.zsh");
  writeFile(driverPath, driver);
  std::string output;
  // The -f option keeps the user's startup files from changing the output.
  ASSERT_EQ(shell("zsh -f " + driverPath, output), 0) << output;
  // The colon in "id:secret" is escaped because _describe splits value from description at a
  // colon, while the one in "JSON: machine" can stay. That id is passed on although it doesn't
  // match the typed prefix, so here the filtering is left to zsh. An answer of ":0" without
  // candidates leads to _files, and ":4" to neither stub.
  EXPECT_EQ(output,
            "describe: i-1:web i-2\n"
            "args: <__complete><get><>\n"
            "describe: --output=json:JSON: machine id\\:secret\n"
            "args: <__complete><--output=j>\n"
            "files\n"
            "args: <__complete><upload><>\n"
            "args: <__complete><get><x><>\n");
}

}  // namespace
