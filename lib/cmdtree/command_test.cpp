/*
 * Runs whole command lines through a command tree and checks what lands in the bound variables,
 * which error text comes back, and in what order hooks and handlers fire. The Tree fixture holds
 * both the variables and the commands that write to them; its run turns exceptions into prefixed
 * text and its fields turns the variables into strings, so a case can be one row of literals.
 * Command-line tables build a fresh Tree for each row, because what one run stores is still there
 * for the next. Tests that need another shape add a command to a Tree or build their own root.
 */
#include "cmdtree/command.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using cmdtree::Command;
using cmdtree::FlagSpec;

// Puts a bar between elements, so that a comma kept inside an element stays visible: {"a,b", "c"}
// gives "[a,b|c]", while {"a", "b", "c"} gives "[a|b|c]".
std::string join(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + v[i];
  return s + "]";
}

// Default stream formatting drops trailing zeros, so 250.0 becomes "250" and 1e-3 becomes "0.001".
// std::to_string would give "250.000000" and make the expected values clumsy.
std::string fmt(double d) {
  std::ostringstream s;
  s << d;
  return s.str();
}

// A small tree shaped like the real one: persistent root flags with a pre-run
// hook, nested groups, leaves with validators and every kind of flag.
struct Tree {
  // The flags write through pointers to these members and the lambdas capture this, so a Tree has
  // to stay where it was constructed. Tests create it as a local and use it in place.
  std::string output;
  int64_t watch = 0;
  bool yes = false;
  bool dryRun = false;
  std::string id, flavor, name, apiKey, key;
  int64_t count = 1;
  double ratio = 0;
  // Tags start non-empty so that the tests can tell replacing the default from appending to it:
  // "--tag a" has to give "[a]", not "[default|a]". Networks start empty and are declared
  // Verbatim, so their commas are kept.
  std::vector<std::string> tags{"default"}, networks, echoed;
  // What a plain target holds when its flag is declared is its value when the flag is not given:
  // with no --timeout this still formats as "5m0s".
  cmdtree::Duration timeout = 5min;
  bool wait = false;
  // An empty optional means the flag was not given. That keeps "--image=" (an empty string) and
  // "--enabled=false" apart from leaving the flag out.
  std::optional<std::string> image;
  std::optional<bool> enabled;
  // Unlike the plain targets, this one does not keep its starting value: a run without --replicas
  // leaves it empty, and the 3 appears just as the default in the help text.
  std::optional<int64_t> replicas = 3;
  // A log in call order, filled by the pre-run hook and the handlers. Nothing in the fixture
  // clears it, so a test that runs twice on one Tree clears it in between if it wants the second
  // run alone.
  std::vector<std::string> events;
  bool failPreRun = false;
  // Declared after the variables its flags point to. Members are destroyed in reverse order, so
  // the commands go before the variables do.
  Command root{"vesk", "the test CLI"};

  // Groups are built bottom up as locals and moved into their parent: the leaves go into instance,
  // instance into compute, compute into root. A group has to be complete before its move, since
  // the local is no longer the command in the tree afterwards.
  Tree() {
    // Persistent flags are valid on the commands below as well, and the tests give them before,
    // between and after the command words. Only output and yes have a shorthand here, which lets
    // the cases check messages and spellings with and without one.
    root.persistentFlag(&output, FlagSpec{.name = "output", .shorthand = 'o', .help = "output format"})
        .persistentFlag(&watch, FlagSpec{.name = "watch", .help = "re-run every N seconds"})
        .persistentFlag(&yes, FlagSpec{.name = "yes", .shorthand = 'y', .help = "skip prompts"})
        .persistentFlag(&dryRun, FlagSpec{.name = "dry-run", .help = "print the request"})
        .persistentPreRun([this] {
          // Logged before the possible throw, so a failing hook still leaves "prerun" in the log
          // and a test can see that it was reached.
          events.push_back("prerun");
          if (failPreRun) throw std::runtime_error("config broken");
        });

    Command instance("instance", "Manage instances");
    // The one leaf that combines an exact argument count, a bound argument and a required flag.
    // The tests on the order of checks rely on it, since each of these can be made to fail alone.
    instance.add(Command("resize <id>", "Resize an instance")
                     .exactArgs(1, &id)
                     .flag(&flavor, "flavor", "target flavor", cmdtree::Required)
                     .run([this] { events.push_back("run:resize"); }));
    // Carries one flag for each kind of target: string, integer, float, split list, verbatim list,
    // duration, bool and the optionals. Because name is required, nearly every successful case
    // passes "--name n".
    instance.add(Command("create", "Create an instance")
                     .noArgs()
                     .flag(&name, "name", "instance name", cmdtree::Required)
                     .flag(&count, "count", "how many")
                     .flag(&ratio, "ratio", "a fraction")
                     .flag(&tags, "tag", "tags")
                     .flag(&networks, "network", "network id (repeatable)", cmdtree::Verbatim)
                     .flag(&timeout, FlagSpec{.name = "timeout", .shorthand = 't', .help = "give up after"})
                     .flag(&wait, FlagSpec{.name = "wait", .shorthand = 'w', .help = "wait"})
                     .flag(&image, "image", "image id")
                     .flag(&enabled, "enabled", "autoscaling")
                     .flag(&replicas, "replicas", "how many copies")
                     .run([this](const Command& c) {
                       events.push_back("run:create");
                       // The log follows the order of this array, not the order on the command
                       // line. For "-o json ... --count=1 -y=false --name n" it gets
                       // changed:count, changed:output, changed:yes, changed:name.
                       for (const char* f : {"count", "tag", "output", "yes", "image", "name"}) {
                         if (c.changed(f)) events.push_back(std::string("changed:") + f);
                       }
                     }));
    Command compute("compute", "Compute operations");
    compute.add(std::move(instance));
    root.add(std::move(compute));

    // Its flag has a value for the bare form, so "--api-key" alone is complete and a following
    // word becomes the positional argument. The limit of one argument leaves room for that word.
    root.add(Command("login [key]", "Log in")
                 .maxArgs(1)
                 .bindArgs(&echoed)
                 .flag(&apiKey, FlagSpec{.name = "api-key", .help = "credential", .noOptDefault = "@env"})
                 .run([this] { events.push_back("run:login"); }));
    // Sets no limit on its arguments and stores them, which makes it the plain vehicle for testing
    // the root's flags: whatever the parser did not take as a flag or value shows up in echoed.
    root.add(Command("echo", "Echo arguments").bindArgs(&echoed).run([this] { events.push_back("run:echo"); }));
    // These two have empty handlers and exist for the wording of the argument count errors: "pair
    // a" is below a range of 2 to 3, "some a" is below a minimum of 2.
    root.add(Command("pair <a> <b>", "Two or three").rangeArgs(2, 3).run([] {}));
    root.add(Command("some", "At least two").minArgs(2).run([] {}));
    // Adds completion, help and the hidden callback to the same root, so they take part in the
    // other tests too: "comp" is a prefix of both compute and completion, and "completion bsh"
    // tests an unknown word below a framework command.
    cmdtree::AddHelpAndCompletion(root);
  }

  // Runs a command line; returns the error text, or "" on success.
  std::string run(const std::vector<std::string>& args) {
    // Cleared before each run, so out holds the text of the latest run alone. err is left to build
    // up, which lets one check at the end of a test cover several runs.
    out.str("");
    try {
      root.execute(args, out, err);
    } catch (const cmdtree::UsageError& e) {
      return std::string("usage: ") + e.what();
    } catch (const std::exception& e) {
      // The prefix separates a mistake in the command line from a failure elsewhere, such as the
      // "config broken" thrown by the pre-run. An exception not derived from std::exception passes
      // through to the test.
      return std::string("other: ") + e.what();
    }
    return "";
  }

  // Takes a snapshot of the bound variables as text, keyed by flag name; id, args and events are
  // no flags but share the map. It reads the current state, so it has to be called after run, and
  // it works after a failed run as well.
  std::map<std::string, std::string> fields() const {
    return {
        {"output", output},
        {"watch", std::to_string(watch)},
        {"yes", yes ? "true" : "false"},
        {"dry-run", dryRun ? "true" : "false"},
        {"id", id},
        {"flavor", flavor},
        {"name", name},
        {"api-key", apiKey},
        {"count", std::to_string(count)},
        {"ratio", fmt(ratio)},
        {"tag", join(tags)},
        {"network", join(networks)},
        {"args", join(echoed)},
        {"timeout", cmdtree::FormatDuration(timeout)},
        {"wait", wait ? "true" : "false"},
        {"image", image ? *image : "<unset>"},
        {"enabled", enabled ? (*enabled ? "true" : "false") : "<unset>"},
        {"replicas", replicas ? std::to_string(*replicas) : "<unset>"},
        {"events", join(events)},
    };
  }

  std::ostringstream out, err;
};

// One successful command line. The want list names just the fields the case is about; the others
// are not compared.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> want;  // field, value
};

// Expects every line to succeed and then compares fields. Errors have tables of their own, because
// here any error text fails the case.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    // A fatal failure leaves runCases, so the cases after it are not run; comparing fields after a
    // failed parse would only add noise. The field checks below are EXPECTs, so one wrong field
    // does not hide the next.
    ASSERT_EQ(t.run(c.args), "");
    const auto got = t.fields();
    // at throws for a field name that fields does not know, so a misspelled name in a table fails
    // the test instead of comparing against an empty string.
    for (const auto& [field, value] : c.want) EXPECT_EQ(got.at(field), value) << field;
  }
}

// The spellings share a few rules. A flag that needs a value takes the next word whatever it looks
// like, so "--output -x" stores "-x". A bool takes a value only after "=", so in "--yes false" the
// word false becomes an argument.
TEST(Parse, FlagForms) {
  // In a cluster each bool letter stands alone and the first letter needing a value takes the
  // rest: "-yojson" sets yes, then output to "json". With nothing left, as in "-yo yaml", it takes
  // the next word. The smallest integer is listed because its magnitude does not fit a positive
  // int64_t, so reading the digits first and negating afterwards would overflow.
  runCases({
      {"long with space", {"echo", "--output", "json"}, {{"output", "json"}}},
      {"long with =", {"echo", "--output=json"}, {{"output", "json"}}},
      {"long with empty =", {"echo", "--output="}, {{"output", ""}}},
      {"shorthand with space", {"echo", "-o", "json"}, {{"output", "json"}}},
      {"shorthand joined", {"echo", "-ojson"}, {{"output", "json"}}},
      {"shorthand with =", {"echo", "-o=json"}, {{"output", "json"}}},
      {"value that looks like a flag", {"echo", "--output", "-x"}, {{"output", "-x"}}},
      {"last occurrence wins", {"echo", "-o", "a", "--output", "b"}, {{"output", "b"}}},
      {"integer", {"echo", "--watch", "5"}, {{"watch", "5"}}},
      {"negative integer", {"echo", "--watch=-3"}, {{"watch", "-3"}}},
      {"integer with plus", {"echo", "--watch", "+7"}, {{"watch", "7"}}},
      {"smallest integer", {"echo", "--watch", "-9223372036854775808"}, {{"watch", "-9223372036854775808"}}},
      {"bool bare", {"echo", "--yes"}, {{"yes", "true"}}},
      {"bool =false", {"echo", "--yes=false"}, {{"yes", "false"}}},
      {"bool =true", {"echo", "--yes=true"}, {{"yes", "true"}}},
      {"bool =0", {"echo", "--yes=0"}, {{"yes", "false"}}},
      {"bool =T", {"echo", "--yes=T"}, {{"yes", "true"}}},
      {"bool =FALSE", {"echo", "--yes=FALSE"}, {{"yes", "false"}}},
      {"bool does not take the next word", {"echo", "--yes", "false"}, {{"yes", "true"}, {"args", "[false]"}}},
      {"bool shorthand", {"echo", "-y"}, {{"yes", "true"}}},
      {"bool shorthand =false", {"echo", "-y=false"}, {{"yes", "false"}}},
      {"combined shorthands", {"echo", "-yojson"}, {{"yes", "true"}, {"output", "json"}}},
      {"combined shorthand needing the next word", {"echo", "-yo", "yaml"}, {{"yes", "true"}, {"output", "yaml"}}},
  });
}

// Finding the command and reading flags depend on each other. To skip "-o json" on the way to
// echo, the search has to know that -o takes a value; otherwise "json" would be taken for a
// command. In the same way "--output compute" must not lead into the compute group.
TEST(Parse, PositionalsAndSubcommands) {
  // Once a leaf is reached, later words are arguments even if they name a command. "--" turns
  // everything after it into arguments, so "--yes" there leaves the flag false, while a lone "-"
  // is an argument by itself.
  runCases({
      {"flags before the command", {"-o", "json", "echo", "a"}, {{"output", "json"}, {"args", "[a]"}}},
      {"flags between commands",
       {"compute", "--yes", "instance", "-o", "json", "resize", "i-1", "--flavor", "f"},
       {{"yes", "true"}, {"output", "json"}, {"id", "i-1"}, {"flavor", "f"}, {"events", "[prerun|run:resize]"}}},
      {"interspersed", {"echo", "a", "--watch", "2", "b", "-y", "c"}, {{"watch", "2"}, {"args", "[a|b|c]"}}},
      {"-- ends flags", {"echo", "a", "--", "--yes", "-o"}, {{"yes", "false"}, {"args", "[a|--yes|-o]"}}},
      {"lone dash is an argument", {"echo", "-"}, {{"args", "[-]"}}},
      {"command names after the leaf are arguments", {"echo", "compute"}, {{"args", "[compute]"}}},
      {"a flag value is never a command", {"echo", "--output", "compute"}, {{"output", "compute"}, {"args", "[]"}}},
  });
}

// For a list the first occurrence drops the default and later ones append: "--tag a,b --tag=c"
// goes from [default] to [a|b] to [a|b|c]. Quotes protect a comma, so the value "a,b",c with its
// quotes gives two elements. A verbatim list is not split, so "a,b" stays one element.
TEST(Parse, RepeatableDurationOptional) {
  // Durations are compared through FormatDuration, so "1h30m" comes back as "1h30m0s". For floats
  // the two ends of the range differ: 1e-400 is too small for a double and is accepted as 0, while
  // 1e400 is refused in the Errors table.
  runCases({
      {"list keeps its default", {"compute", "instance", "create", "--name", "n"}, {{"tag", "[default]"}}},
      {"list: first occurrence replaces the default",
       {"compute", "instance", "create", "--name", "n", "--tag", "a", "--tag", "b"},
       {{"tag", "[a|b]"}}},
      {"list splits at commas", {"compute", "instance", "create", "--name", "n", "--tag", "a,b", "--tag=c"},
       {{"tag", "[a|b|c]"}}},
      {"list with a quoted field", {"compute", "instance", "create", "--name", "n", "--tag", "\"a,b\",c"},
       {{"tag", "[a,b|c]"}}},
      {"empty list value", {"compute", "instance", "create", "--name", "n", "--tag="}, {{"tag", "[]"}}},
      {"verbatim list keeps commas",
       {"compute", "instance", "create", "--name", "n", "--network", "a,b", "--network", "c"},
       {{"network", "[a,b|c]"}}},
      {"duration default", {"compute", "instance", "create", "--name", "n"}, {{"timeout", "5m0s"}}},
      {"duration minutes and seconds", {"compute", "instance", "create", "--name", "n", "--timeout", "1h30m"},
       {{"timeout", "1h30m0s"}}},
      {"duration fraction", {"compute", "instance", "create", "--name", "n", "-t", "1.5s"}, {{"timeout", "1.5s"}}},
      {"duration milliseconds", {"compute", "instance", "create", "--name", "n", "-t=300ms"},
       {{"timeout", "300ms"}}},
      {"duration zero", {"compute", "instance", "create", "--name", "n", "-t", "0"}, {{"timeout", "0s"}}},
      {"float", {"compute", "instance", "create", "--name", "n", "--ratio", "2.5"}, {{"ratio", "2.5"}}},
      {"float integral", {"compute", "instance", "create", "--name", "n", "--ratio=250"}, {{"ratio", "250"}}},
      {"float with sign and exponent", {"compute", "instance", "create", "--name", "n", "--ratio", "+1e-3"},
       {{"ratio", "0.001"}}},
      {"float negative", {"compute", "instance", "create", "--name", "n", "--ratio=-0.5"}, {{"ratio", "-0.5"}}},
      {"float inf is a number", {"compute", "instance", "create", "--name", "n", "--ratio", "inf"},
       {{"ratio", "inf"}}},
      {"float underflow rounds to zero", {"compute", "instance", "create", "--name", "n", "--ratio", "1e-400"},
       {{"ratio", "0"}}},
      {"optional unset", {"compute", "instance", "create", "--name", "n"}, {{"image", "<unset>"}, {"enabled", "<unset>"}}},
      {"optional given empty", {"compute", "instance", "create", "--name", "n", "--image="}, {{"image", ""}}},
      {"optional bool false", {"compute", "instance", "create", "--name", "n", "--enabled=false"},
       {{"enabled", "false"}}},
  });
}

// An optional target declared with a value shows it as its default, yet holds a value
// only when the flag is given, even when given the default itself.
TEST(Parse, OptionalWithDefault) {
  runCases({
      {"not given", {"compute", "instance", "create", "--name", "n"}, {{"replicas", "<unset>"}}},
      {"given", {"compute", "instance", "create", "--name", "n", "--replicas", "5"}, {{"replicas", "5"}}},
      {"given the default", {"compute", "instance", "create", "--name", "n", "--replicas=3"}, {{"replicas", "3"}}},
      {"given zero", {"compute", "instance", "create", "--name", "n", "--replicas", "0"}, {{"replicas", "0"}}},
  });
  // --help succeeds although the required --name is missing, because help is answered before that
  // check.
  Tree t;
  ASSERT_EQ(t.run({"compute", "instance", "create", "--help"}), "");
  // The line break in the searched text makes sure that the default is the last thing on the
  // flag's line.
  EXPECT_NE(t.out.str().find("how many copies (default 3)\n"), std::string::npos) << t.out.str();
}

// A flag with a value for its bare form takes another one only through "=". Were the next word
// taken too, "login --api-key id:secret" could not be told from the flag followed by an argument;
// here the flag gets "@env" and id:secret stays positional.
TEST(Parse, BareFormDefault) {
  runCases({
      {"bare means the default", {"login", "--api-key"}, {{"api-key", "@env"}, {"args", "[]"}}},
      {"= sets the value", {"login", "--api-key=id:secret"}, {{"api-key", "id:secret"}}},
      {"space leaves the next word positional", {"login", "--api-key", "id:secret"},
       {{"api-key", "@env"}, {"args", "[id:secret]"}}},
      {"not given", {"login"}, {{"api-key", ""}}},
  });
}

// Expected texts are written out in full, so a change of wording shows up here. Several lines hold
// a second mistake on purpose: "create --timeout 5" also lacks --name, and the bad value is what
// gets reported, because values are read before required flags are checked.
TEST(Parse, Errors) {
  // Some rows sit right at a border. 9223372036854775808 is one more than int64_t holds, so it is
  // out of range and not a syntax error. "5" is no duration, since only zero may go without a
  // unit. In "-yx" the message quotes "-x", the part of the cluster from the failing letter on. A
  // flag with a shorthand is named by both forms, as in "-y, --yes".
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"unknown flag", {"echo", "--foo"}, "usage: unknown flag: --foo"},
      {"unknown flag with value", {"echo", "--foo=1"}, "usage: unknown flag: --foo"},
      {"unknown shorthand", {"echo", "-x"}, "usage: unknown shorthand flag: 'x' in -x"},
      {"unknown shorthand after a known one", {"echo", "-yx"}, "usage: unknown shorthand flag: 'x' in -x"},
      {"local flag of another command", {"echo", "--flavor", "f"}, "usage: unknown flag: --flavor"},
      {"missing value", {"echo", "--output"}, "usage: flag needs an argument: --output"},
      {"missing shorthand value", {"echo", "-o"}, "usage: flag needs an argument: 'o' in -o"},
      {"bad integer", {"echo", "--watch", "abc"},
       "usage: invalid argument \"abc\" for \"--watch\" flag: parsing \"abc\": invalid syntax"},
      {"hex is not decimal", {"echo", "--watch=0x10"},
       "usage: invalid argument \"0x10\" for \"--watch\" flag: parsing \"0x10\": invalid syntax"},
      {"integer out of range", {"echo", "--watch", "9223372036854775808"},
       "usage: invalid argument \"9223372036854775808\" for \"--watch\" flag: parsing \"9223372036854775808\": "
       "value out of range"},
      {"bad float", {"compute", "instance", "create", "--name", "n", "--ratio", "2,5"},
       "usage: invalid argument \"2,5\" for \"--ratio\" flag: parsing \"2,5\": invalid syntax"},
      {"float with two signs", {"compute", "instance", "create", "--name", "n", "--ratio", "+-1"},
       "usage: invalid argument \"+-1\" for \"--ratio\" flag: parsing \"+-1\": invalid syntax"},
      {"empty float", {"compute", "instance", "create", "--name", "n", "--ratio="},
       "usage: invalid argument \"\" for \"--ratio\" flag: parsing \"\": invalid syntax"},
      {"float out of range", {"compute", "instance", "create", "--name", "n", "--ratio", "1e400"},
       "usage: invalid argument \"1e400\" for \"--ratio\" flag: parsing \"1e400\": value out of range"},
      {"bad bool", {"echo", "--dry-run=x"},
       "usage: invalid argument \"x\" for \"--dry-run\" flag: parsing \"x\": invalid syntax"},
      {"bad bool with shorthand", {"echo", "--yes=yes"},
       "usage: invalid argument \"yes\" for \"-y, --yes\" flag: parsing \"yes\": invalid syntax"},
      {"bare number duration", {"compute", "instance", "create", "--timeout", "5"},
       "usage: invalid argument \"5\" for \"-t, --timeout\" flag: invalid duration \"5\""},
      {"unknown duration unit", {"compute", "instance", "create", "-t", "5d"},
       "usage: invalid argument \"5d\" for \"-t, --timeout\" flag: invalid duration \"5d\""},
      {"bad flag syntax", {"echo", "---x"}, "usage: bad flag syntax: ---x"},
      {"unknown command", {"foo"}, "usage: unknown command \"foo\" for \"vesk\""},
      {"unknown command after flags", {"-o", "json", "foo", "bar"}, "usage: unknown command \"foo\" for \"vesk\""},
      {"unknown subcommand of a group", {"compute", "instance", "delete", "i-1", "--yes"},
       "usage: unknown command \"delete\" for \"vesk compute instance\""},
      {"typo one level down", {"compute", "instanse"},
       "usage: unknown command \"instanse\" for \"vesk compute\" \u2014 did you mean \"instance\"?"},
      {"unknown subcommand with --help", {"compute", "instance", "lst", "--help"},
       "usage: unknown command \"lst\" for \"vesk compute instance\""},
      {"group that takes no arguments", {"completion", "bsh"},
       "usage: unknown command \"bsh\" for \"vesk completion\" \u2014 did you mean \"bash\", \"zsh\" or \"fish\"?"},
      {"exact", {"compute", "instance", "resize", "--flavor", "f"}, "usage: accepts 1 arg(s), received 0"},
      {"exact too many", {"compute", "instance", "resize", "a", "b", "--flavor", "f"},
       "usage: accepts 1 arg(s), received 2"},
      {"none", {"compute", "instance", "create", "x", "--name", "n"}, "usage: accepts 0 arg(s), received 1"},
      {"at most", {"login", "a", "b"}, "usage: accepts at most 1 arg(s), received 2"},
      {"between", {"pair", "a"}, "usage: accepts between 2 and 3 arg(s), received 1"},
      {"at least", {"some", "a"}, "usage: requires at least 2 arg(s), only received 1"},
      {"required", {"compute", "instance", "resize", "i"}, "usage: required flag(s) \"flavor\" not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    // A non-fatal check, so one wrong message does not keep the remaining rows from running. Each
    // row has its own Tree, since a line may have stored some values before it failed.
    EXPECT_EQ(t.run(c.args), c.error);
  }
}

// A word that names nothing is answered with the known words near it; where none is
// near, the message stays as it was.
TEST(Parse, SuggestsNearWords) {
  // Words that start with the typed text come before words that are merely close. "comp" starts
  // compute and completion; some follows because it is two letters away (c to s, p to e). "--time"
  // likewise gives --timeout first and then --name. Case is ignored for suggestions but not for
  // finding a command, so "Compute" fails and is answered with "compute". Flags are suggested only
  // from those the reached command accepts: --flavor belongs to resize, so echo does not offer it.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"swapped letters", {"ehco"}, "usage: unknown command \"ehco\" for \"vesk\" \u2014 did you mean \"echo\"?"},
      {"a letter missing, one level down", {"compute", "instance", "crate"},
       "usage: unknown command \"crate\" for \"vesk compute instance\" \u2014 did you mean \"create\"?"},
      {"any case", {"Compute"}, "usage: unknown command \"Compute\" for \"vesk\" \u2014 did you mean \"compute\"?"},
      {"every command a prefix starts, then near spellings", {"comp"},
       "usage: unknown command \"comp\" for \"vesk\" \u2014 did you mean \"compute\", \"completion\" or \"some\"?"},
      {"hidden commands are never offered", {"__complet"}, "usage: unknown command \"__complet\" for \"vesk\""},
      {"three edits is too far", {"compute", "xyzance"}, "usage: unknown command \"xyzance\" for \"vesk compute\""},
      {"flag prefix before a nearer spelling", {"compute", "instance", "create", "--name", "n", "--time", "5m"},
       "usage: unknown flag: --time (did you mean --timeout or --name?)"},
      {"inherited flag", {"echo", "--dryrun"}, "usage: unknown flag: --dryrun (did you mean --dry-run?)"},
      {"with a value", {"echo", "--outptu=json"}, "usage: unknown flag: --outptu (did you mean --output?)"},
      {"another command's flag is not offered", {"echo", "--flavr", "f"}, "usage: unknown flag: --flavr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    EXPECT_EQ(t.run(c.args), c.error);
  }
}

// With b, a and c required and only a given, one message names both missing flags, b before c as
// they were declared.
TEST(Run, RequiredFlagsInDeclarationOrder) {
  Tree t;
  Command cmd("multi", "three required");
  std::string b, a, c;
  cmd.flag(&b, "b", "", cmdtree::Required).flag(&a, "a", "", cmdtree::Required).flag(&c, "c", "", cmdtree::Required);
  cmd.run([] {});
  // The command is added after its flags and handler are set, since the move leaves nothing useful
  // in cmd. Its flags still write to the local strings, which therefore have to exist while the
  // line runs.
  t.root.add(std::move(cmd));
  EXPECT_EQ(t.run({"multi", "--a", "1"}), "usage: required flag(s) \"b\", \"c\" not set");
}

// The group allows at most one of its flags, so giving none is fine too. The message lists the
// whole group in declared order and then the flags that were set.
TEST(Run, MutuallyExclusiveFlags) {
  Tree t;
  Command cmd("pick", "one source");
  std::string image, snapshot, name;
  cmd.flag(&image, "image", "").flag(&snapshot, "snapshot", "").flag(&name, "name", "");
  cmd.mutuallyExclusive({"image", "snapshot", "name"}).run([] {});
  t.root.add(std::move(cmd));
  EXPECT_EQ(t.run({"pick", "--image", "i", "--name", "n"}),
            "usage: if any flags in the group [image snapshot name] are set none of the others can be; [image name] were all set");
  // Runs on the same Tree as the failing line before it. If the marks of that run stayed, image
  // and name would still count as set and this line would be refused.
  EXPECT_EQ(t.run({"pick", "--snapshot", "s"}), "");
  EXPECT_EQ(t.run({"pick"}), "");
}

// Fixes the order of a run: flags are parsed, arguments counted, the pre-run hook called, required
// flags checked, and then the handler runs. Help and bare groups leave before the hook. Moving the
// required check ahead of the hook would change two rows: one would lose its "prerun" event, the
// other would report the missing flag instead of the hook's failure.
TEST(Run, OrderOfChecksAndHooks) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool failPreRun;
    const char* error;
    const char* events;
  } cases[] = {
      {"success", {"compute", "instance", "resize", "i", "--flavor", "f"}, false, "", "[prerun|run:resize]"},
      {"bad flag: nothing runs", {"compute", "instance", "resize", "i", "--nope"}, false,
       "usage: unknown flag: --nope", "[]"},
      {"wrong arg count: nothing runs", {"compute", "instance", "resize", "--flavor", "f"}, false,
       "usage: accepts 1 arg(s), received 0", "[]"},
      {"missing required flag: after the pre-run", {"compute", "instance", "resize", "i"}, false,
       "usage: required flag(s) \"flavor\" not set", "[prerun]"},
      {"pre-run failure wins over the missing flag", {"compute", "instance", "resize", "i"}, true,
       "other: config broken", "[prerun]"},
      {"help: no pre-run", {"compute", "instance", "resize", "--help"}, false, "", "[]"},
      {"group: help, no pre-run", {"compute"}, false, "", "[]"},
      {"unknown word after a group: refused before the pre-run", {"compute", "foo"}, false,
       "usage: unknown command \"foo\" for \"vesk compute\"", "[]"},
      {"root alone: help", {}, false, "", "[]"},
      {"framework help command: no pre-run", {"help", "compute"}, false, "", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    // The hook reads this member when it runs, so setting it after construction is early enough.
    t.failPreRun = c.failPreRun;
    EXPECT_EQ(t.run(c.args), c.error);
    // Read after failed runs as well, because the log shows how far the run got before the error.
    EXPECT_EQ(t.fields().at("events"), c.events);
  }
}

// parse checks a line as a run would, without a hook or handler: what documentation
// quotes can be checked against the tree without running it.
TEST(Run, ParseChecksWithoutRunning) {
  // The messages carry no "usage: " prefix because this test catches UsageError itself instead of
  // going through Tree::run. The last row shows a difference from a run: parse accepts "compute
  // instanc" and returns the group, where execute refuses the unknown word.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* error;
    const char* reached;
  } cases[] = {
      {"leaf", {"compute", "instance", "resize", "i", "--flavor", "f", "-o", "json"}, "",
       "vesk compute instance resize"},
      {"unknown flag", {"compute", "instance", "resize", "i", "--nope"}, "unknown flag: --nope", ""},
      {"bad value", {"compute", "instance", "create", "--name", "n", "--count", "x"},
       "invalid argument \"x\" for \"--count\" flag: parsing \"x\": invalid syntax", ""},
      {"wrong arg count", {"compute", "instance", "resize", "--flavor", "f"}, "accepts 1 arg(s), received 0", ""},
      {"missing required flag", {"compute", "instance", "resize", "i"}, "required flag(s) \"flavor\" not set", ""},
      {"a word after a group lands on the group", {"compute", "instanc"}, "", "vesk compute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    std::string error, reached;
    try {
      // When parse throws, the assignment does not happen and reached stays empty, which is what
      // the failing rows expect. An exception of another type is not caught and fails the test.
      reached = t.root.parse(c.args).commandPath();
    } catch (const cmdtree::UsageError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(t.fields().at("events"), "[]");
  }
}

TEST(Run, HandlerExceptionPassesThrough) {
  // Boom has no base class, so this shows that execute neither needs std::exception nor turns a
  // handler's exception into something else. The empty err shows that nothing is printed about it
  // either.
  struct Boom {};
  Command root("vesk", "");
  root.add(Command("boom", "").run([] { throw Boom{}; }));
  std::ostringstream out, err;
  EXPECT_THROW(root.execute({"boom"}, out, err), Boom);
  EXPECT_EQ(err.str(), "");
}

// Changed means given on the line, not different from before: "--count=1" repeats the default and
// "-y=false" leaves yes false, yet both are reported. Flags inherited from the root are reported
// through the leaf as well.
TEST(Run, ChangedSeesThisRunOnly) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* events;
  } cases[] = {
      {"nothing given", {"compute", "instance", "create", "--name", "n"}, "[prerun|run:create|changed:name]"},
      {"local and inherited",
       {"-o", "json", "compute", "instance", "create", "--name", "n", "--count=1", "--tag", "x", "-y=false"},
       "[prerun|run:create|changed:count|changed:tag|changed:output|changed:yes|changed:name]"},
      {"optional", {"compute", "instance", "create", "--name", "n", "--image", "i"},
       "[prerun|run:create|changed:image|changed:name]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    ASSERT_EQ(t.run(c.args), "");
    EXPECT_EQ(t.fields().at("events"), c.events);
  }
  // A second run on the same tree forgets the first one's flags, and a repeatable
  // flag starts again from what it holds.
  Tree t;
  ASSERT_EQ(t.run({"compute", "instance", "create", "--name", "n", "--count", "3", "--tag", "a"}), "");
  // Without this the log would still hold the first run's entries, and the check below would see
  // both runs.
  t.events.clear();
  ASSERT_EQ(t.run({"compute", "instance", "create", "--name", "n", "--tag", "b"}), "");
  // changed:count is gone because the second line does not give --count, although the variable
  // itself may keep the 3 stored by the first run.
  EXPECT_EQ(t.fields().at("events"), "[prerun|run:create|changed:tag|changed:name]");
  // The result is "[b]" and not "[a|b]": the first --tag of each run replaces what the list holds,
  // whether that is the declared default or a value left by an earlier run.
  EXPECT_EQ(t.fields().at("tag"), "[b]");
}

TEST(Run, HelpAndGroupsPrintHelpToOut) {
  Tree t;
  ASSERT_EQ(t.run({"compute"}), "");
  // rfind with position 0 can match only at the start, so a result of 0 means the output begins
  // with this text. The rest of the help is left open, and flags or commands can be added without
  // touching this test.
  EXPECT_EQ(t.out.str().rfind("Compute operations\n\nUsage:\n  vesk compute [command]\n", 0), 0u) << t.out.str();
  // Four ways to the same text. The last one shows that help ignores a word it cannot find once it
  // has reached a command: "zap" is dropped and the help of instance is printed.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"compute", "instance"}, {"compute", "instance", "-h"}, {"help", "compute", "instance"},
           {"help", "compute", "instance", "zap"}}) {
    SCOPED_TRACE(args.back());
    ASSERT_EQ(t.run(args), "");
    EXPECT_EQ(t.out.str().rfind("Manage instances\n\nUsage:\n  vesk compute instance [command]\n", 0), 0u)
        << t.out.str();
  }
  ASSERT_EQ(t.run({"help"}), "");
  EXPECT_EQ(t.out.str().rfind("the test CLI\n\nUsage:\n  vesk [command]\n", 0), 0u) << t.out.str();
  ASSERT_EQ(t.run({"help", "nope"}), "");
  // Only a word unknown at the top level gets this notice, followed by the usage part without the
  // root's description. It is still a success, so run returns "".
  EXPECT_EQ(t.out.str().rfind("Unknown help topic [`nope`]\nUsage:\n  vesk [command]\n", 0), 0u) << t.out.str();
  // err is not cleared between runs, so this single check covers all the help runs above.
  EXPECT_EQ(t.err.str(), "");
}

// A builder returns its chain as it stands, the way command families are written.
Command listCmd(bool& ran) {
  return Command("list", "List things").aliases({"ls"}).noArgs().run([&ran] { ran = true; });
}

TEST(Run, AliasesFindTheCommand) {
  bool ran = false;
  Command root("vesk", "");
  root.add(listCmd(ran));
  std::ostringstream out, err;
  root.execute({"ls"}, out, err);
  EXPECT_TRUE(ran);
}

// Children attached by name are built only when a run reaches them; help,
// completion and aliases see them exactly as if they had been built up front.
TEST(Run, ChildrenAttachedByNameAreBuiltWhenReached) {
  // Each builder logs its name here when it is called, so the list shows both which children were
  // built and how often.
  std::vector<std::string> built;
  bool ran = false;
  std::string id;
  // Every call returns a new tree in which nothing has been built yet. The builders and handlers
  // capture the test's locals by reference, which works because the trees do not outlive this
  // test.
  auto make = [&] {
    auto tree = std::make_unique<Command>("vesk", "the test CLI");
    tree->add("zone", {}, [&] {
      built.push_back("zone");
      return Command("zone", "DNS zones")
          .add(Command("get <id>", "Show a zone").exactArgs(1, &id).run([&] { ran = true; }));
    });
    tree->add("projects", {"project"}, [&] {
      built.push_back("projects");
      return Command("projects", "Your projects").run([&] { ran = true; });
    });
    cmdtree::AddHelpAndCompletion(*tree);
    return tree;
  };
  std::ostringstream out, err;

  auto t = make();
  t->execute({"zone", "get", "z1"}, out, err);
  EXPECT_TRUE(ran);
  EXPECT_EQ(id, "z1");
  // Only zone appears: reaching one child must not build its sibling.
  EXPECT_EQ(join(built), "[zone]");
  t->execute({"zone", "get", "z2"}, out, err);  // built once
  EXPECT_EQ(join(built), "[zone]");

  built.clear();
  ran = false;
  // The alias was passed to add together with the name, so "project" finds its entry without
  // calling a builder first. The temporary tree lives until the end of this statement, long enough
  // for the run.
  make()->execute({"project"}, out, err);
  EXPECT_TRUE(ran);
  EXPECT_EQ(join(built), "[projects]");

  built.clear();
  // Listing the commands needs their descriptions, which only the built commands have, so help
  // builds both children in the order they were attached.
  make()->execute({"help"}, out, err);
  EXPECT_NE(out.str().find("  zone        DNS zones\n  projects    Your projects\n"), std::string::npos) << out.str();
  EXPECT_EQ(join(built), "[zone|projects]");

  // These runs share one stream, so the help text has to go before the start of the output can be
  // compared.
  out.str("");
  make()->execute({"__complete", "z"}, out, err);
  EXPECT_EQ(out.str().rfind("zone\tDNS zones\n", 0), 0u) << out.str();

  Command wrong("vesk", "");
  // The name and aliases given to add are what lookups use, so the built command has to agree with
  // them. "zones" does not match "zone", and "d" was not announced for "dns". Both are mistakes in
  // the program, hence a logic_error and not a UsageError, and they show when the child is first
  // reached.
  wrong.add("zone", {}, [] { return Command("zones", "misnamed"); });
  wrong.add("dns", {}, [] { return Command("dns", "aliased where it is built").aliases({"d"}); });
  EXPECT_THROW(wrong.execute({"zone"}, out, err), std::logic_error);
  EXPECT_THROW(wrong.execute({"dns"}, out, err), std::logic_error);
}

// A duration is a sign, then numbers with units that add up: "1m0.5s" is 60 s plus 0.5 s, or 60500
// ms. Digits may be missing on one side of the point but not on both, and a sign may stand only at
// the front, so "1h-2m" is refused. 9999999999h is about 3.6e22 ns, more than 64 bits can count.
TEST(Duration, ParseAndFormat) {
  const struct {
    const char* text;
    std::optional<cmdtree::Duration> want;
  } parse[] = {
      {"0", 0ns},        {"300ms", 300ms},   {"1.5s", 1500ms}, {"5m", 5min},     {"1h30m", 90min},
      {"2h45m", 165min}, {"1.5h", 90min},    {".5s", 500ms},   {"1.s", 1s},      {"10us", 10us},
      {"10µs", 10us},    {"7ns", 7ns},       {"-2s", -2s},     {"+2s", 2s},      {"1m0.5s", 60500ms},
      {"5", std::nullopt}, {"", std::nullopt}, {"s", std::nullopt}, {".s", std::nullopt}, {"1x", std::nullopt},
      {"1h-2m", std::nullopt}, {"9999999999h", std::nullopt},
  };
  for (const auto& c : parse) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cmdtree::ParseDuration(c.text), c.want);
  }
  // From one second up, the smaller units follow the largest one even when zero, so 1h gives
  // "1h0m0s"; hours are not turned into days, so 26 stays 26. Below a second a single unit is
  // chosen: 1500us gives "1.5ms". A negative value has one sign in front of the whole text.
  const struct {
    cmdtree::Duration d;
    const char* text;
  } format[] = {
      {0ns, "0s"},          {5min, "5m0s"},  {90s, "1m30s"},   {45s, "45s"},  {1h, "1h0m0s"},
      {1500ms, "1.5s"},     {300ms, "300ms"}, {1500us, "1.5ms"}, {2us, "2µs"}, {7ns, "7ns"},
      {-90s, "-1m30s"},     {26h + 3s, "26h0m3s"},
  };
  for (const auto& c : format) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cmdtree::FormatDuration(c.d), c.text);
  }
}

}  // namespace
