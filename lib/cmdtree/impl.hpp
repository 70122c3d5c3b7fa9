// Internals shared by the framework's translation units: the stored command and
// flag records, the command-line walk and the help writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmdtree/command.hpp"
#include "json/value.hpp"

namespace cmdtree {

enum class FlagKind : uint8_t { Text, Int, Float, Bool, List, Dur, OptText, OptInt, OptBool };

// A declared flag: its FlagSpec, where its value goes and the default as declared
// (kept for help, since parsing overwrites the target).
struct Flag {
  FlagSpec spec;
  FlagKind kind = FlagKind::Text;
  bool hasDefault = true;  // false for an optional target that was empty
  bool changed = false;    // given on the command line in the current run
  void* target = nullptr;
  int64_t defNum = 0;  // Int, Bool (0/1), Dur (nanoseconds)
  double defFloat = 0;  // Float
  std::string defText;
  std::vector<std::string> defList;

  bool isBool() const { return kind == FlagKind::Bool || kind == FlagKind::OptBool; }
  bool isList() const { return kind == FlagKind::List; }
  // Whether "--name value" takes the next word as the value.
  bool takesNextWord() const { return !isBool() && !spec.noOptDefault; }
};

// What the framework's own commands receive instead of a plain handler.
struct RunContext {
  Command& root;
  const std::vector<std::string>& args;
  std::string_view calledAs;  // the name or alias the command was called by
  std::ostream& out;
  std::ostream& err;
};
using InternalHandler = std::function<void(RunContext&)>;

struct Command::Impl {
  std::string use;
  std::string name;
  std::string shortHelp;
  std::string longHelp;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;
  std::vector<std::pair<std::string, std::string>> environment;  // documentation only
  std::vector<std::pair<int, std::string>> exitCodes;            // documentation only
  // The framework's own commands: no persistent pre-run; rawArgs ones receive
  // the rest of the line unparsed (flags included).
  bool internal = false;
  bool rawArgs = false;

  enum class ArgsRule : uint8_t { Any, Exact, Max, Range, Min };
  ArgsRule argsRule = ArgsRule::Any;
  int argsMin = 0;
  int argsMax = -1;
  std::vector<std::string>* argsTarget = nullptr;
  std::string* firstArg = nullptr;

  std::vector<Flag> flags;       // local
  std::vector<Flag> persistent;  // declared here, inherited below
  std::vector<std::vector<std::string>> exclusiveGroups;  // flags that may not be given together

  std::function<void()> handler;
  std::function<void(const Command&)> handlerWithCommand;
  InternalHandler internalHandler;
  std::function<void()> preRun;
  CompletionHook completeArgs;

  // Children in order. One attached by name only (build set) is built the first time
  // more than its name is needed: a run walks one branch, so it builds only that one.
  mutable std::vector<Command> attached;
  std::function<Command()> build;
  Impl* parent = nullptr;
  size_t maxChildNameLen = 0;

  static Impl& of(Command& c) { return *c.impl_; }
  static const Impl& of(const Command& c) { return *c.impl_; }
  static std::unique_ptr<Impl>& slot(Command& c) { return c.impl_; }

  bool runnable() const { return handler || handlerWithCommand || internalHandler; }
  // Listed in help and completion: not hidden, and either runnable or holding
  // listed children itself.
  bool available() const;
  bool hasAvailableChildren() const;
  std::string path() const;
  // The children, every one built.
  std::vector<Command>& children() const;
  // The child named or aliased word (built), or nullptr.
  Command* findChild(std::string_view word);
};

// The help flag every command carries (unless it declares its own "help"/"h").
struct HelpFlag {
  bool value = false;
  Flag flag;
  explicit HelpFlag(const Command::Impl& c);
};

// Looks a flag up as the command sees it: its local flags, its persistent flags,
// then the persistent flags of its ancestors, nearest first; then the help flag.
Flag* LookupLong(Command::Impl& c, std::string_view name, HelpFlag* help);
Flag* LookupShort(Command::Impl& c, char shorthand, HelpFlag* help);

// The result of walking the command line.
struct Walk {
  Command* command = nullptr;
  std::vector<bool> commandWord;  // args[i] named a command on the way down
  size_t rawFrom = 0;             // for rawArgs commands: where their arguments start
  std::string_view calledAs;      // the word that named the command found last
  std::vector<std::string> strayWords;  // non-flag words left before "--"
};
Walk FindCommand(Command& root, const std::vector<std::string>& args);

struct Parsed {
  std::vector<std::string> positional;
  bool help = false;
  bool afterDash = false;
  Flag* pendingFlag = nullptr;  // lenient mode: the last word is a flag awaiting its value
};
// Parses the flags of the walked command into their targets. In lenient mode
// (completion) malformed words are skipped instead of refused.
Parsed ParseFlags(Command::Impl& c, const std::vector<std::string>& args,
                  const std::vector<bool>& skip, HelpFlag& help, bool lenient);
void ResetChanged(Command::Impl& c);

// Writes text to the output stream and flushes it; throws OutputError when the stream
// fails (help and completion scripts must not vanish into a closed or full output).
void WriteOut(std::ostream& out, const std::string& text);

// The help text of a command and its usage part (from "Usage:" on).
std::string HelpText(const Command::Impl& c);
std::string UsageText(const Command::Impl& c);
// The lines under "Usage:": the command with its use line, and "<path> [command]"
// for a command that lists children.
std::vector<std::string> UsageLines(const Command::Impl& c);
// How help names a flag's value ("string", "int", "duration", ...; empty for booleans)
// and its default (empty when help shows none: the type's zero value, or unset). A
// default taken from a variable that holds a credential shows as the variable's name
// ("$VESK_API_TOKEN"), never as its value.
std::string TypeWord(const Flag& f);
std::string DefaultText(const Flag& f);
// Whether a variable's name says it holds a credential: one of its words (parted at
// "_", any case) is TOKEN, KEY, SECRET, PASSWORD, PASSPHRASE or CREDENTIAL(S).
bool CredentialVariable(std::string_view name);
// The flags help lists for a command: its own (persistent ones and the help flag
// included), then those inherited from ancestors that no nearer flag shadows.
struct FlagBlocks {
  std::vector<const Flag*> local;
  std::vector<const Flag*> inherited;
};
FlagBlocks ListedFlags(const Command::Impl& c, HelpFlag& help);

// Text quoted in double quotes with backslash escapes.
using veskjson::Quote;

}  // namespace cmdtree
