// The command-tree framework: nested commands, local and persistent flags with
// defaults and shorthands, positional validators, a persistent pre-run hook, help,
// and shell completion that calls back into the binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/duration.hpp"

namespace cmdtree {

// The framework's own failures: unknown command or flag, bad flag value, wrong
// number of positional arguments, missing required flag. The text is what the
// user sees after "error: ".
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writing help or a completion script to the output stream failed (standard output
// closed, a full disk). The text names the reason: "write /dev/stdout: ...".
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Flag options, combinable with |.
enum FlagOpt : unsigned {
  None = 0,
  Required = 1,  // refused with `required flag(s) "name" not set` when not given
  Hidden = 2,    // parsed but not listed in help or completion
  Verbatim = 4,  // repeatable text only: each occurrence is one value, never split at ","
  // The value is a path: completion leaves it to the shell's file names. A value flag
  // without this and without values of its own (FlagSpec::complete) completes nothing.
  Files = 8,
};
inline FlagOpt operator|(FlagOpt a, FlagOpt b) { return FlagOpt(unsigned(a) | unsigned(b)); }

using Duration = std::chrono::nanoseconds;

// The duration text form of help defaults and duration flags.
using vesksys::FormatDuration;
using vesksys::ParseDuration;

// A completion candidate: the value and an optional description.
struct Candidate {
  std::string value;
  std::string description;
};
// What a completion hook sees: the positional arguments already typed and the
// word being completed. Candidates that do not start with toComplete are dropped
// by the framework, so a hook may return its whole list.
struct CompletionRequest {
  std::vector<std::string> args;
  std::string toComplete;
};
// Hooks run after the flags on the line were parsed into their targets and after
// the nearest persistent pre-run hook; any exception makes them offer nothing.
using CompletionHook = std::function<std::vector<Candidate>(const CompletionRequest&)>;
// A hook offering a fixed list of values (formats, protocols, the states of a table).
CompletionHook Values(std::vector<Candidate> values);
// For an argument that takes a new name or free text: nothing to offer, file names least
// of all (an argument without a hook leaves the shell to offer them).
CompletionHook FreeText();

class Command;

// One flag declaration. Build with the helpers on Command (flag, persistentFlag).
struct FlagSpec {
  std::string name{};     // long name without dashes
  char shorthand = 0;     // one letter, 0 for none
  std::string help{};
  FlagOpt opts = None;
  // For flags whose bare form (--api-key with no "=value") means a value of its own:
  // the value used when the flag is given without "=". Only "--name=value" then sets
  // another value; "--name value" leaves value as the next positional argument.
  std::optional<std::string> noOptDefault{};
  CompletionHook complete{};  // values offered for this flag (optional)
  // The environment variable whose value is this flag's default. Reading it is the
  // declaring code's job; the framework names it in generated documentation, and in
  // help in place of the default when the variable holds a credential (a token, key,
  // secret or password), whose value help never shows.
  std::string env{};
};

class Command {
 public:
  // use: the use line ("resize <id>"); its first word is the command's name.
  Command(std::string use, std::string shortHelp);
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  ~Command();

  Command& longHelp(std::string text) &;
  Command& example(std::string text) &;
  Command& aliases(std::vector<std::string> names) &;
  Command& hidden() &;  // not listed in help or completion
  // Documentation only (generated pages, not help): a variable the command reads that
  // mirrors no flag, and what an exit code means. Both hold for every descendant too;
  // a descendant's own entry for the same variable or code takes precedence.
  Command& environment(std::string name, std::string meaning) &;
  Command& exitCode(int code, std::string meaning) &;

  // Positional-argument validators. Without one, any number is accepted.
  Command& noArgs() &;                     // "accepts 0 arg(s), received %d"
  Command& exactArgs(int n) &;             // "accepts %d arg(s), received %d"
  Command& maxArgs(int n) &;               // "accepts at most %d arg(s), received %d"
  Command& rangeArgs(int min, int max) &;  // "accepts between %d and %d arg(s), received %d"
  Command& minArgs(int n) &;               // "requires at least %d arg(s), only received %d"
  // Where the positional arguments are stored before the handler runs.
  Command& bindArgs(std::vector<std::string>* args) &;
  // Convenience: exactArgs(n) storing the first argument (n is normally 1).
  Command& exactArgs(int n, std::string* first) &;

  // Local flags. Defaults are the value the target holds when the flag is declared.
  Command& flag(std::string* target, FlagSpec spec) &;
  Command& flag(int64_t* target, FlagSpec spec) &;
  // Decimal or exponent notation; "inf" and "nan" are numbers too (a caller that needs
  // a finite value checks for it).
  Command& flag(double* target, FlagSpec spec) &;
  Command& flag(bool* target, FlagSpec spec) &;
  // Repeatable: the first occurrence replaces the default, later ones add to it;
  // each value is split at "," unless its FlagSpec has Verbatim.
  Command& flag(std::vector<std::string>* target, FlagSpec spec) &;
  Command& flag(Duration* target, FlagSpec spec) &;  // 300ms, 1.5s, 5m, 1h30m
  // Set only when given on the command line (for fields sent only when given);
  // listed in help with the type of the value they hold. A value the target holds when
  // declared is the default help shows, and the target is emptied: it holds a value
  // only when the flag is given, and the caller applies the default.
  Command& flag(std::optional<std::string>* target, FlagSpec spec) &;
  Command& flag(std::optional<int64_t>* target, FlagSpec spec) &;
  Command& flag(std::optional<bool>* target, FlagSpec spec) &;
  // Short forms for the common case.
  Command& flag(std::string* target, std::string name, std::string help, FlagOpt opts = None) &;
  Command& flag(int64_t* target, std::string name, std::string help, FlagOpt opts = None) &;
  Command& flag(double* target, std::string name, std::string help, FlagOpt opts = None) &;
  Command& flag(bool* target, std::string name, std::string help, FlagOpt opts = None) &;
  Command& flag(std::vector<std::string>* target, std::string name, std::string help, FlagOpt opts = None) &;
  Command& flag(Duration* target, std::string name, std::string help, FlagOpt opts = None) &;
  Command& flag(std::optional<std::string>* target, std::string name, std::string help, FlagOpt opts = None) &;
  Command& flag(std::optional<int64_t>* target, std::string name, std::string help, FlagOpt opts = None) &;
  Command& flag(std::optional<bool>* target, std::string name, std::string help, FlagOpt opts = None) &;

  // Persistent flags: declared here, accepted on this command and every descendant.
  Command& persistentFlag(std::string* target, FlagSpec spec) &;
  Command& persistentFlag(int64_t* target, FlagSpec spec) &;
  Command& persistentFlag(bool* target, FlagSpec spec) &;
  Command& persistentFlag(std::vector<std::string>* target, FlagSpec spec) &;
  Command& persistentFlag(Duration* target, FlagSpec spec) &;

  // The handler. A command without one is a group: run alone it prints its help
  // to standard output and succeeds; a word after it that names none of its
  // subcommands is refused as an unknown command. Handlers report failure by throwing.
  Command& run(std::function<void()> handler) &;
  // The same, for a handler that asks its own command (changed()) while it runs.
  Command& run(std::function<void(const Command&)> handler) &;
  // Runs after flags are parsed and positional arguments checked, before required
  // flags are checked and before the handler; the nearest ancestor's hook wins.
  // The framework's own commands (help, completion) do not run it.
  Command& persistentPreRun(std::function<void()> hook) &;
  // Values offered for positional arguments in shell completion.
  Command& completeArgs(CompletionHook hook) &;
  // Values offered for a flag declared before on this command (local or persistent).
  // Throws std::logic_error when there is none of that name.
  Command& completeFlag(std::string_view flagName, CompletionHook hook) &;

  // Flags of which at most one may be given; refused with the framework's usage error
  // at the required-flag check.
  Command& mutuallyExclusive(std::vector<std::string> flagNames) &;
  Command&& mutuallyExclusive(std::vector<std::string> flagNames) && {
    return std::move(mutuallyExclusive(std::move(flagNames)));
  }

  // Attaches a child (in order). Returns *this.
  Command& add(Command child) &;
  // Attaches a child known by its name and aliases until the command line, help or
  // completion needs more of it; build() then makes it (with that name and no aliases
  // of its own). A run walks one branch of a large tree, so it builds only that branch.
  Command& add(std::string name, std::vector<std::string> aliases, std::function<Command()> build) &;

  // The same builders on a temporary, so that a chain can be returned or passed
  // to add() as it stands: return Command("x", "...").flag(...).run(...);
  Command&& longHelp(std::string text) && { return std::move(longHelp(std::move(text))); }
  Command&& example(std::string text) && { return std::move(example(std::move(text))); }
  Command&& aliases(std::vector<std::string> names) && { return std::move(aliases(std::move(names))); }
  Command&& hidden() && { return std::move(hidden()); }
  Command&& environment(std::string name, std::string meaning) && {
    return std::move(environment(std::move(name), std::move(meaning)));
  }
  Command&& exitCode(int code, std::string meaning) && { return std::move(exitCode(code, std::move(meaning))); }
  Command&& noArgs() && { return std::move(noArgs()); }
  Command&& exactArgs(int n) && { return std::move(exactArgs(n)); }
  Command&& maxArgs(int n) && { return std::move(maxArgs(n)); }
  Command&& rangeArgs(int min, int max) && { return std::move(rangeArgs(min, max)); }
  Command&& minArgs(int n) && { return std::move(minArgs(n)); }
  Command&& bindArgs(std::vector<std::string>* args) && { return std::move(bindArgs(args)); }
  Command&& exactArgs(int n, std::string* first) && { return std::move(exactArgs(n, first)); }
  Command&& flag(std::string* target, FlagSpec spec) && { return std::move(flag(target, std::move(spec))); }
  Command&& flag(int64_t* target, FlagSpec spec) && { return std::move(flag(target, std::move(spec))); }
  Command&& flag(double* target, FlagSpec spec) && { return std::move(flag(target, std::move(spec))); }
  Command&& flag(bool* target, FlagSpec spec) && { return std::move(flag(target, std::move(spec))); }
  Command&& flag(std::vector<std::string>* target, FlagSpec spec) && {
    return std::move(flag(target, std::move(spec)));
  }
  Command&& flag(Duration* target, FlagSpec spec) && { return std::move(flag(target, std::move(spec))); }
  Command&& flag(std::optional<std::string>* target, FlagSpec spec) && {
    return std::move(flag(target, std::move(spec)));
  }
  Command&& flag(std::optional<int64_t>* target, FlagSpec spec) && {
    return std::move(flag(target, std::move(spec)));
  }
  Command&& flag(std::optional<bool>* target, FlagSpec spec) && {
    return std::move(flag(target, std::move(spec)));
  }
  Command&& flag(std::string* target, std::string name, std::string help, FlagOpt opts = None) && {
    return std::move(flag(target, std::move(name), std::move(help), opts));
  }
  Command&& flag(int64_t* target, std::string name, std::string help, FlagOpt opts = None) && {
    return std::move(flag(target, std::move(name), std::move(help), opts));
  }
  Command&& flag(double* target, std::string name, std::string help, FlagOpt opts = None) && {
    return std::move(flag(target, std::move(name), std::move(help), opts));
  }
  Command&& flag(bool* target, std::string name, std::string help, FlagOpt opts = None) && {
    return std::move(flag(target, std::move(name), std::move(help), opts));
  }
  Command&& flag(std::vector<std::string>* target, std::string name, std::string help, FlagOpt opts = None) && {
    return std::move(flag(target, std::move(name), std::move(help), opts));
  }
  Command&& flag(Duration* target, std::string name, std::string help, FlagOpt opts = None) && {
    return std::move(flag(target, std::move(name), std::move(help), opts));
  }
  Command&& flag(std::optional<std::string>* target, std::string name, std::string help, FlagOpt opts = None) && {
    return std::move(flag(target, std::move(name), std::move(help), opts));
  }
  Command&& flag(std::optional<int64_t>* target, std::string name, std::string help, FlagOpt opts = None) && {
    return std::move(flag(target, std::move(name), std::move(help), opts));
  }
  Command&& flag(std::optional<bool>* target, std::string name, std::string help, FlagOpt opts = None) && {
    return std::move(flag(target, std::move(name), std::move(help), opts));
  }
  Command&& persistentFlag(std::string* target, FlagSpec spec) && {
    return std::move(persistentFlag(target, std::move(spec)));
  }
  Command&& persistentFlag(int64_t* target, FlagSpec spec) && {
    return std::move(persistentFlag(target, std::move(spec)));
  }
  Command&& persistentFlag(bool* target, FlagSpec spec) && {
    return std::move(persistentFlag(target, std::move(spec)));
  }
  Command&& persistentFlag(std::vector<std::string>* target, FlagSpec spec) && {
    return std::move(persistentFlag(target, std::move(spec)));
  }
  Command&& persistentFlag(Duration* target, FlagSpec spec) && {
    return std::move(persistentFlag(target, std::move(spec)));
  }
  Command&& run(std::function<void()> handler) && { return std::move(run(std::move(handler))); }
  Command&& run(std::function<void(const Command&)> handler) && { return std::move(run(std::move(handler))); }
  Command&& persistentPreRun(std::function<void()> hook) && {
    return std::move(persistentPreRun(std::move(hook)));
  }
  Command&& completeArgs(CompletionHook hook) && { return std::move(completeArgs(std::move(hook))); }
  Command&& completeFlag(std::string_view flagName, CompletionHook hook) && {
    return std::move(completeFlag(flagName, std::move(hook)));
  }
  Command&& add(Command child) && { return std::move(add(std::move(child))); }

  // Whether the named flag (long name) was given on the command line of the current
  // run, on this command or as a persistent flag of an ancestor.
  bool changed(std::string_view flagName) const;

  const std::string& name() const;
  std::string commandPath() const;  // "vesk compute instance list"

  // Parses and runs. args excludes the program name. Help goes to out; nothing is
  // written to err by the framework itself on failure (the caller reports).
  // Throws UsageError for the framework's failures and lets a handler's or hook's
  // exception pass through unchanged.
  void execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  // Parses as execute does and applies the checks of the command the line names (its
  // flags and their values, the number of positional arguments, required and exclusive
  // flags), but runs no hook and no handler. Returns that command; a word left after a
  // group shows as the group being returned. Flag targets are set as a run sets them.
  // Throws UsageError.
  const Command& parse(const std::vector<std::string>& args);

  struct Impl;

 private:
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Adds the framework's `completion` command (bash, zsh, fish, powershell) and `help`
// command, in that order, and the hidden `__complete` command (alias
// `__completeNoDesc`) the scripts call back into. Call once on the root after all children
// are attached.
void AddHelpAndCompletion(Command& root);

}  // namespace cmdtree
