// Declaring commands and flags, walking the command line, parsing flags and
// running the chosen command.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <utility>

#include "cmdtree/impl.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"

namespace cmdtree {

// ---------------------------------------------------------------- tree records

bool Command::Impl::available() const { return !hidden && (runnable() || hasAvailableChildren()); }

// Goes through children(), so the answer builds the direct children first and recurses through
// available(), which builds further levels until one runnable, unhidden command is found. A hidden
// child is dismissed before its own children are built.
bool Command::Impl::hasAvailableChildren() const {
  for (const Command& child : children()) {
    if (child.impl_->available()) return true;
  }
  return false;
}

// Climbs to the root and joins the names on the way back, so a root "a" with child "b" and
// grandchild "c" gives "a b c". Only the parent links are followed, which is why a built child
// must inherit its placeholder's parent.
std::string Command::Impl::path() const {
  if (!parent) return name;
  std::string p = parent->path();
  p += ' ';
  p += name;
  return p;
}

namespace {

// Swaps a placeholder's record for the real one the first time the child is needed. Once replaced,
// the record has no build function and later calls return at once. The Command stays where it is
// in its parent's list, but a pointer to the placeholder's Impl is dead after this.
void buildChild(Command& child) {
  std::unique_ptr<Command::Impl>& impl = Command::Impl::slot(child);
  if (!impl->build) return;
  Command made = impl->build();
  std::unique_ptr<Command::Impl>& madeImpl = Command::Impl::slot(made);
  // The placeholder's name and aliases have already served for lookup and for the parent's column
  // width, so the built command may not bring different ones. Breaking this is a programming
  // error, hence logic_error and not UsageError.
  if (madeImpl->name != impl->name || !madeImpl->aliases.empty()) {
    throw std::logic_error("the command attached as \"" + impl->name + "\" was built as \"" + madeImpl->name +
                           "\" or with aliases of its own");
  }
  madeImpl->aliases = std::move(impl->aliases);
  madeImpl->parent = impl->parent;
  // Moving the pointer leaves the built Impl at its address, so the parent links that its own
  // children took while it was being built stay valid.
  impl = std::move(madeImpl);
}

}  // namespace

// Builds the whole direct level before handing it out, so callers that list or suggest commands
// see real help texts and hidden marks. A lookup of one word goes through findChild instead, which
// is cheaper.
std::vector<Command>& Command::Impl::children() const {
  for (Command& child : attached) buildChild(child);
  return attached;
}

// Matches on the name and aliases that a placeholder already carries and builds the matching child
// alone, so walking down a path constructs one command per level. The comparison is exact, and the
// first child attached wins when two answer to the same word.
Command* Command::Impl::findChild(std::string_view word) {
  for (Command& child : attached) {
    const Impl& ci = *child.impl_;
    bool named = ci.name == word;
    for (const std::string& alias : ci.aliases) named = named || alias == word;
    if (named) {
      buildChild(child);
      return &child;
    }
  }
  return nullptr;
}

HelpFlag::HelpFlag(const Command::Impl& c) {
  flag.spec.name = "help";
  flag.spec.shorthand = 'h';
  flag.spec.help = "help for " + c.name;
  flag.kind = FlagKind::Bool;
  // The target lies inside this same object, so a HelpFlag has to stay in place while its flag is
  // in use. A new one is made for each execute or parse, which keeps a request for help from
  // carrying over to the next run.
  flag.target = &value;
}

namespace {

// The pointer returned points into the vector and is lost when another flag is added, so flags are
// declared before anything is looked up.
Flag* findLong(std::vector<Flag>& flags, std::string_view name) {
  for (Flag& f : flags) {
    if (f.spec.name == name) return &f;
  }
  return nullptr;
}

Flag* findShort(std::vector<Flag>& flags, char shorthand) {
  for (Flag& f : flags) {
    if (f.spec.shorthand == shorthand) return &f;
  }
  return nullptr;
}

}  // namespace

// The command's local flags come first, then the persistent ones from the command itself up to the
// root, so the nearest declaration hides one further up. The built-in help is tried last and gives
// way to a declared flag of that name. A null help leaves the built-in one unknown.
Flag* LookupLong(Command::Impl& c, std::string_view name, HelpFlag* help) {
  if (Flag* f = findLong(c.flags, name)) return f;
  for (Command::Impl* p = &c; p; p = p->parent) {
    if (Flag* f = findLong(p->persistent, name)) return f;
  }
  if (help && name == "help") return &help->flag;
  return nullptr;
}

// Same order as LookupLong. A command that declares its own -h therefore keeps the letter, and
// help is then reached as --help.
Flag* LookupShort(Command::Impl& c, char shorthand, HelpFlag* help) {
  if (Flag* f = findShort(c.flags, shorthand)) return f;
  for (Command::Impl* p = &c; p; p = p->parent) {
    if (Flag* f = findShort(p->persistent, shorthand)) return f;
  }
  if (help && shorthand == 'h') return &help->flag;
  return nullptr;
}

// Clears the marks of one command and not the target values, so callers repeat it for each
// ancestor. The marks decide whether a list still holds its default, whether a required flag was
// given and what changed() answers, so a leftover one would falsify the next run.
void ResetChanged(Command::Impl& c) {
  for (Flag& f : c.flags) f.changed = false;
  for (Flag& f : c.persistent) f.changed = false;
}

// ---------------------------------------------------------------- declaring

Command::Command(std::string use, std::string shortHelp) : impl_(std::make_unique<Impl>()) {
  // The name is the first word of the usage line: "create NAME" gives "create", and a line without
  // a space is taken whole. This must happen before use is moved from.
  impl_->name = use.substr(0, use.find(' '));
  impl_->use = std::move(use);
  impl_->shortHelp = std::move(shortHelp);
}
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;

Command& Command::longHelp(std::string text) & {
  impl_->longHelp = std::move(text);
  return *this;
}
Command& Command::example(std::string text) & {
  impl_->example = std::move(text);
  return *this;
}
Command& Command::aliases(std::vector<std::string> names) & {
  impl_->aliases = std::move(names);
  return *this;
}
Command& Command::hidden() & {
  impl_->hidden = true;
  return *this;
}
Command& Command::environment(std::string name, std::string meaning) & {
  impl_->environment.emplace_back(std::move(name), std::move(meaning));
  return *this;
}
Command& Command::exitCode(int code, std::string meaning) & {
  impl_->exitCodes.emplace_back(code, std::move(meaning));
  return *this;
}

Command& Command::noArgs() & { return exactArgs(0); }
Command& Command::exactArgs(int n) & {
  impl_->argsRule = Impl::ArgsRule::Exact;
  impl_->argsMin = impl_->argsMax = n;
  return *this;
}
Command& Command::maxArgs(int n) & {
  impl_->argsRule = Impl::ArgsRule::Max;
  impl_->argsMin = 0;
  impl_->argsMax = n;
  return *this;
}
Command& Command::rangeArgs(int min, int max) & {
  impl_->argsRule = Impl::ArgsRule::Range;
  impl_->argsMin = min;
  impl_->argsMax = max;
  return *this;
}
Command& Command::minArgs(int n) & {
  impl_->argsRule = Impl::ArgsRule::Min;
  impl_->argsMin = n;
  // -1 marks the absence of an upper bound; validateArgs does not read argsMax under the Min rule.
  impl_->argsMax = -1;
  return *this;
}
Command& Command::bindArgs(std::vector<std::string>* args) & {
  // Keeps the pointer only. execute overwrites the vector with the positional arguments before the
  // pre-run hook and the handler, so it must outlive the command; parse leaves it alone.
  impl_->argsTarget = args;
  return *this;
}
// Sets the same rule as exactArgs(n) and also names a string that execute fills with the first
// positional argument. With no positional argument the string keeps what it held.
Command& Command::exactArgs(int n, std::string* first) & {
  impl_->firstArg = first;
  return exactArgs(n);
}

namespace {

// Records a flag with the target's current value as its default. An optional target
// is emptied once its default is recorded: it then holds a value only when its flag is
// given, which is what "sent only when given" needs even where help names a default.
void addFlag(std::vector<Flag>& to, FlagKind kind, void* target, FlagSpec&& spec) {
  // The target must hold its default by now and must outlive the tree, as later parses write
  // through the pointer. The kind has to match the target's real type, because the casts here and
  // in setValue rest on nothing else.
  Flag& f = to.emplace_back();
  f.spec = std::move(spec);
  f.kind = kind;
  f.target = target;
  switch (kind) {
    case FlagKind::Text: f.defText = *static_cast<std::string*>(target); break;
    case FlagKind::Int: f.defNum = *static_cast<int64_t*>(target); break;
    case FlagKind::Float: f.defFloat = *static_cast<double*>(target); break;
    // Booleans and durations share defNum with integers: a boolean is kept as 0 or 1, a duration
    // as its tick count.
    case FlagKind::Bool: f.defNum = *static_cast<bool*>(target) ? 1 : 0; break;
    case FlagKind::Dur: f.defNum = static_cast<Duration*>(target)->count(); break;
    case FlagKind::List: f.defList = *static_cast<std::vector<std::string>*>(target); break;
    case FlagKind::OptText: {
      const auto& t = *static_cast<std::optional<std::string>*>(target);
      f.hasDefault = t.has_value();
      if (t) f.defText = *t;
      *static_cast<std::optional<std::string>*>(target) = std::nullopt;
      break;
    }
    case FlagKind::OptInt: {
      const auto& t = *static_cast<std::optional<int64_t>*>(target);
      // An optional holding 20 records hasDefault true and defNum 20, an empty one records false
      // and 0. hasDefault is thus what tells a default of 0 from having no default.
      f.hasDefault = t.has_value();
      f.defNum = t.value_or(0);
      *static_cast<std::optional<int64_t>*>(target) = std::nullopt;
      break;
    }
    case FlagKind::OptBool: {
      const auto& t = *static_cast<std::optional<bool>*>(target);
      f.hasDefault = t.has_value();
      f.defNum = t.value_or(false) ? 1 : 0;
      *static_cast<std::optional<bool>*>(target) = std::nullopt;
      break;
    }
  }
}

// Fills in the three common fields and leaves the rest, such as the shorthand, noOptDefault and
// the completion hook, as FlagSpec sets them. A flag that needs one of those is declared with a
// full FlagSpec.
FlagSpec shortSpec(std::string&& name, std::string&& help, FlagOpt opts) {
  FlagSpec spec;
  spec.name = std::move(name);
  spec.help = std::move(help);
  spec.opts = opts;
  return spec;
}

}  // namespace

// The overloads exist to tie each pointer type to its FlagKind, after which the type is known by
// the kind alone. A new kind needs an overload here and a case in both addFlag and setValue.
Command& Command::flag(std::string* target, FlagSpec spec) & {
  addFlag(impl_->flags, FlagKind::Text, target, std::move(spec));
  return *this;
}
Command& Command::flag(int64_t* target, FlagSpec spec) & {
  addFlag(impl_->flags, FlagKind::Int, target, std::move(spec));
  return *this;
}
Command& Command::flag(double* target, FlagSpec spec) & {
  addFlag(impl_->flags, FlagKind::Float, target, std::move(spec));
  return *this;
}
Command& Command::flag(bool* target, FlagSpec spec) & {
  addFlag(impl_->flags, FlagKind::Bool, target, std::move(spec));
  return *this;
}
Command& Command::flag(std::vector<std::string>* target, FlagSpec spec) & {
  addFlag(impl_->flags, FlagKind::List, target, std::move(spec));
  return *this;
}
Command& Command::flag(Duration* target, FlagSpec spec) & {
  addFlag(impl_->flags, FlagKind::Dur, target, std::move(spec));
  return *this;
}
Command& Command::flag(std::optional<std::string>* target, FlagSpec spec) & {
  addFlag(impl_->flags, FlagKind::OptText, target, std::move(spec));
  return *this;
}
Command& Command::flag(std::optional<int64_t>* target, FlagSpec spec) & {
  addFlag(impl_->flags, FlagKind::OptInt, target, std::move(spec));
  return *this;
}
Command& Command::flag(std::optional<bool>* target, FlagSpec spec) & {
  addFlag(impl_->flags, FlagKind::OptBool, target, std::move(spec));
  return *this;
}

// The forms taking a name and help build a FlagSpec and pass it on; the target's type picks the
// overload that records the flag.
Command& Command::flag(std::string* target, std::string name, std::string help, FlagOpt opts) & {
  return flag(target, shortSpec(std::move(name), std::move(help), opts));
}
Command& Command::flag(int64_t* target, std::string name, std::string help, FlagOpt opts) & {
  return flag(target, shortSpec(std::move(name), std::move(help), opts));
}
Command& Command::flag(double* target, std::string name, std::string help, FlagOpt opts) & {
  return flag(target, shortSpec(std::move(name), std::move(help), opts));
}
Command& Command::flag(bool* target, std::string name, std::string help, FlagOpt opts) & {
  return flag(target, shortSpec(std::move(name), std::move(help), opts));
}
Command& Command::flag(std::vector<std::string>* target, std::string name, std::string help, FlagOpt opts) & {
  return flag(target, shortSpec(std::move(name), std::move(help), opts));
}
Command& Command::flag(Duration* target, std::string name, std::string help, FlagOpt opts) & {
  return flag(target, shortSpec(std::move(name), std::move(help), opts));
}
Command& Command::flag(std::optional<std::string>* target, std::string name, std::string help, FlagOpt opts) & {
  return flag(target, shortSpec(std::move(name), std::move(help), opts));
}
Command& Command::flag(std::optional<int64_t>* target, std::string name, std::string help, FlagOpt opts) & {
  return flag(target, shortSpec(std::move(name), std::move(help), opts));
}
Command& Command::flag(std::optional<bool>* target, std::string name, std::string help, FlagOpt opts) & {
  return flag(target, shortSpec(std::move(name), std::move(help), opts));
}

// Persistent flags go into a list of their own, which the lookups search on the way up to the
// root. They therefore work on this command and on the commands below it, while those in flags
// belong to this command alone.
Command& Command::persistentFlag(std::string* target, FlagSpec spec) & {
  addFlag(impl_->persistent, FlagKind::Text, target, std::move(spec));
  return *this;
}
Command& Command::persistentFlag(int64_t* target, FlagSpec spec) & {
  addFlag(impl_->persistent, FlagKind::Int, target, std::move(spec));
  return *this;
}
Command& Command::persistentFlag(bool* target, FlagSpec spec) & {
  addFlag(impl_->persistent, FlagKind::Bool, target, std::move(spec));
  return *this;
}
Command& Command::persistentFlag(std::vector<std::string>* target, FlagSpec spec) & {
  addFlag(impl_->persistent, FlagKind::List, target, std::move(spec));
  return *this;
}
Command& Command::persistentFlag(Duration* target, FlagSpec spec) & {
  addFlag(impl_->persistent, FlagKind::Dur, target, std::move(spec));
  return *this;
}

Command& Command::run(std::function<void()> handler) & {
  impl_->handler = std::move(handler);
  return *this;
}
// If both forms of handler are set, execute calls this one and leaves the plain one out.
Command& Command::run(std::function<void(const Command&)> handler) & {
  impl_->handlerWithCommand = std::move(handler);
  return *this;
}
// execute runs just the nearest hook on the way from the chosen command to the root. A hook set on
// a subcommand thus replaces its ancestors' hooks, and must itself do whatever it still needs of
// their work.
Command& Command::persistentPreRun(std::function<void()> hook) & {
  impl_->preRun = std::move(hook);
  return *this;
}
Command& Command::completeArgs(CompletionHook hook) & {
  impl_->completeArgs = std::move(hook);
  return *this;
}

// The flag must already be declared on this very command, since ancestors are not searched. A
// wrong name or order shows up as a logic_error while the tree is being built.
Command& Command::completeFlag(std::string_view flagName, CompletionHook hook) & {
  Flag* f = findLong(impl_->flags, flagName);
  if (!f) f = findLong(impl_->persistent, flagName);
  if (!f) throw std::logic_error("completeFlag: no flag --" + std::string(flagName) + " on " + impl_->name);
  f->spec.complete = std::move(hook);
  return *this;
}

// The hook owns the list and returns a copy on every call. It ignores the request, so narrowing
// the candidates to what has been typed is left to the caller.
CompletionHook Values(std::vector<Candidate> values) {
  return [values = std::move(values)](const CompletionRequest&) { return values; };
}

// Gives a hook that is set but offers nothing, which is distinct from a flag with no hook.
CompletionHook FreeText() { return Values({}); }

// Names are stored unchecked and resolved when the command runs, through changed(). A group may
// therefore include flags inherited from an ancestor.
Command& Command::mutuallyExclusive(std::vector<std::string> flagNames) & {
  impl_->exclusiveGroups.push_back(std::move(flagNames));
  return *this;
}

Command& Command::add(Command child) & {
  // The link goes to the parent's heap-held Impl, not to the Command, so it stays good when the
  // parent Command is moved, for instance as its own parent's list grows.
  child.impl_->parent = impl_.get();
  // Has to read the child before it is moved into the list below. A placeholder's name is enough
  // here, so the width is known without building anything.
  if (child.impl_->name.size() > impl_->maxChildNameLen) impl_->maxChildNameLen = child.impl_->name.size();
  impl_->attached.push_back(std::move(child));
  return *this;
}

// Attaches a command by name and aliases alone and puts off its construction until findChild or
// children() needs it. build must return a command of the same name with no aliases, or buildChild
// throws. The name should be one word, because the constructor cuts it at the first space.
Command& Command::add(std::string name, std::vector<std::string> aliases, std::function<Command()> build) & {
  Command placeholder(name, "");
  placeholder.impl_->aliases = std::move(aliases);
  placeholder.impl_->build = std::move(build);
  return add(std::move(placeholder));
}

// Also finds flags inherited from ancestors. An unknown name answers false, as does "help" unless
// a command declares such a flag, because the built-in one is not passed in.
bool Command::changed(std::string_view flagName) const {
  const Flag* f = LookupLong(*impl_, flagName, nullptr);
  return f && f->changed;
}

const std::string& Command::name() const { return impl_->name; }
std::string Command::commandPath() const { return impl_->path(); }

// ---------------------------------------------------------------- values

namespace {

std::string flagDisplayName(const Flag& f) {
  std::string n;
  if (f.spec.shorthand) {
    n += '-';
    n += f.spec.shorthand;
    n += ", ";
  }
  n += "--";
  n += f.spec.name;
  return n;
}

// Being noreturn, it lets the parsers call it in the middle of an expression's work and carry on
// as if the value were good; parseBool even ends with it in place of a return.
[[noreturn]] void invalidValue(const Flag& f, std::string_view value, std::string_view why) {
  std::string msg = "invalid argument ";
  msg += Quote(value);
  msg += " for ";
  msg += Quote(flagDisplayName(f));
  msg += " flag: ";
  msg += why;
  throw UsageError(msg);
}

std::string parsingFailure(std::string_view value, std::string_view why) {
  std::string msg = "parsing ";
  msg += Quote(value);
  msg += ": ";
  msg += why;
  return msg;
}

// Accepts decimal digits after at most one sign. Blanks, digit separators and base prefixes count
// as invalid syntax.
int64_t parseInt(const Flag& f, std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) invalidValue(f, v, parsingFailure(v, "invalid syntax"));
  // Accumulate as a magnitude so that the most negative value still fits.
  uint64_t magnitude = 0;
  // The magnitude may reach 9223372036854775808 for a negative number but 9223372036854775807 for
  // a positive one.
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') invalidValue(f, v, parsingFailure(v, "invalid syntax"));
    // Overflow is noted, not thrown, so the remaining characters are still checked: twenty nines
    // followed by "x" are reported as invalid syntax, not as out of range.
    if (!overflow) {
      const uint64_t d = uint64_t(ch - '0');
      // Tests magnitude * 10 + d > limit without computing it, since the product itself could
      // wrap. With 922337203685477580 read so far and the positive limit, a 7 gives a bound of
      // 922337203685477580 and fits, while an 8 gives 922337203685477579 and overflows.
      if (magnitude > (limit - d) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + d;
      }
    }
  }
  if (overflow) invalidValue(f, v, parsingFailure(v, "value out of range"));
  // The negation is done unsigned, where it is well defined even for 2^63; negating that as
  // int64_t would overflow.
  return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

double parseFloat(const Flag& f, std::string_view v) {
  std::string_view text = v;
  // One optional sign; from_chars itself takes only "-".
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Once a leading "+" is dropped, a second sign would reach from_chars, which accepts a "-". This
  // refuses "++1" and "+-1", and a lone "+" as empty.
  if (text.empty() || text[0] == '+' || (text[0] == '-' && v[0] == '+')) {
    invalidValue(f, v, parsingFailure(v, "invalid syntax"));
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // A partial read ("1.5x") is no number.
  if (end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    invalidValue(f, v, parsingFailure(v, "invalid syntax"));
  }
  // from_chars reports the same error for too large and too small and leaves d unset, so strtod
  // settles which it was: 1e400 becomes infinity and is refused, 1e-400 becomes 0 and is kept.
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero (or a subnormal); only too large is refused.
    const double rounded = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(rounded)) invalidValue(f, v, parsingFailure(v, "value out of range"));
    return rounded;
  }
  return d;
}

bool parseBool(const Flag& f, std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  invalidValue(f, v, parsingFailure(v, "invalid syntax"));
}

// Comma-separated values; a field in double quotes may hold commas, "" is a quote.
void splitValues(std::string_view v, std::vector<std::string>& out) {
  // An empty value adds no field at all. As setValue has already cleared the default, giving a
  // list flag an empty value is the way to empty the list.
  if (v.empty()) return;
  size_t i = 0;
  while (true) {
    std::string field;
    // A quote is special only at the start of a field: a,"b,c",d gives a then b,c then d, while
    // quotes further in are kept as ordinary characters. A quoted field that is not closed runs to
    // the end of the value.
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size()) {
        if (v[i] == '"') {
          if (i + 1 < v.size() && v[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          // The closing quote ends the quoting, not the field. Whatever stands before the next
          // comma is appended, so "a"b gives ab.
          ++i;
          break;
        }
        field += v[i++];
      }
      while (i < v.size() && v[i] != ',') field += v[i++];
    } else {
      const size_t comma = v.find(',', i);
      const size_t end = comma == std::string_view::npos ? v.size() : comma;
      field.assign(v.substr(i, end - i));
      i = end;
    }
    out.push_back(std::move(field));
    if (i >= v.size()) return;
    ++i;  // the comma
    // A comma at the very end opens one more, empty field: "a," gives a and an empty string.
    if (i == v.size()) {
      out.emplace_back();
      return;
    }
  }
}

// Parsing comes before assignment, so a refused value throws with the target and the changed mark
// as they were. When a flag with a single value is repeated, the last one stays.
void setValue(Flag& f, std::string_view v) {
  switch (f.kind) {
    case FlagKind::Text: static_cast<std::string*>(f.target)->assign(v); break;
    case FlagKind::OptText: *static_cast<std::optional<std::string>*>(f.target) = std::string(v); break;
    case FlagKind::Int: *static_cast<int64_t*>(f.target) = parseInt(f, v); break;
    case FlagKind::OptInt: *static_cast<std::optional<int64_t>*>(f.target) = parseInt(f, v); break;
    case FlagKind::Float: *static_cast<double*>(f.target) = parseFloat(f, v); break;
    case FlagKind::Bool: *static_cast<bool*>(f.target) = parseBool(f, v); break;
    case FlagKind::OptBool: *static_cast<std::optional<bool>*>(f.target) = parseBool(f, v); break;
    case FlagKind::Dur: {
      std::optional<Duration> d = ParseDuration(v);
      if (!d) invalidValue(f, v, "invalid duration " + Quote(v));
      *static_cast<Duration*>(f.target) = *d;
      break;
    }
    case FlagKind::List: {
      auto& list = *static_cast<std::vector<std::string>*>(f.target);
      if (!f.changed) list.clear();  // the first occurrence replaces the default
      // A Verbatim flag adds exactly one element per occurrence, with commas and quotes kept and
      // an empty value stored as an empty element.
      if (f.spec.opts & Verbatim) {
        list.emplace_back(v);
      } else {
        splitValues(v, list);
      }
      break;
    }
  }
  // Must stay after the switch, because the List case reads the old mark to tell the first
  // occurrence from later ones.
  f.changed = true;
}

}  // namespace

// ---------------------------------------------------------------- suggestions

namespace {

// Edits (insert, delete, replace, swap of two neighbours) that turn a into b. Words
// longer than anything a command or flag is named are not compared at all.
size_t editDistance(std::string_view a, std::string_view b) {
  constexpr size_t kFar = 100;
  // Caps the table at 65 by 65 cells whatever is typed; the distance returned instead is far above
  // the two edits that closeness accepts.
  if (a.size() > 64 || b.size() > 64) return kFar;
  // d[i][j] is the number of edits between the first i characters of a and the first j of b. The
  // first row and column are pure insertions or deletions, and the answer ends up in the last
  // cell.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Counts a swap of neighbours as one edit: "stauts" is 1 away from "status", where replacing
      // both letters would cost 2. The bounds on i and j keep the look two cells back inside the
      // table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// How far a typed word is from a known one, when it is close enough to be offered:
// the start of the known word (nearest of all: "--time" means --timeout, not --name),
// or at most two edits apart.
std::optional<size_t> closeness(std::string_view typed, std::string_view known) {
  // An empty word is a prefix of everything and would otherwise bring up every known name.
  if (typed.empty()) return std::nullopt;
  const std::string t = vesktext::Lower(typed), k = vesktext::Lower(known);
  if (k.starts_with(t)) return 0;
  const size_t d = editDistance(t, k);
  if (d <= 2) return d;
  return std::nullopt;
}

// The known words close to a typed one, nearest first (ties in the order given). Each
// entry is the word to show and the names that may match it (a command's aliases).
std::vector<std::string> closest(std::string_view typed,
                                 const std::vector<std::pair<std::string, std::vector<std::string>>>& known) {
  std::vector<std::pair<size_t, std::string>> found;
  for (const auto& entry : known) {
    std::optional<size_t> best = closeness(typed, entry.first);
    for (const std::string& alias : entry.second) {
      const std::optional<size_t> a = closeness(typed, alias);
      // An alias can bring its command closer but is not shown itself: whoever mistypes an alias
      // is offered the command's name.
      if (a && (!best || *a < *best)) best = a;
    }
    if (best) found.emplace_back(*best, entry.first);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// "a", "a or b", "a, b or c".
std::string orList(const std::vector<std::string>& words) {
  std::string s;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) s += i + 1 == words.size() ? " or " : ", ";
    s += words[i];
  }
  return s;
}

std::string unknownCommand(const Command::Impl& c, std::string_view word) {
  std::string msg = "unknown command " + Quote(word) + " for " + Quote(c.path());
  std::vector<std::pair<std::string, std::vector<std::string>>> known;
  // This builds all the children of c, a cost paid only once the word is known to be wrong. Hidden
  // commands, and groups with nothing available in them, are not offered.
  for (const Command& child : c.children()) {
    const Command::Impl& ci = Command::Impl::of(child);
    if (ci.available()) known.emplace_back(ci.name, ci.aliases);
  }
  std::vector<std::string> near = closest(word, known);
  if (near.empty()) return msg;
  for (std::string& n : near) n = Quote(n);
  return msg + " \xE2\x80\x94 did you mean " + orList(near) + "?";
}

std::string unknownFlag(const Command::Impl& c, std::string_view name, HelpFlag& help) {
  std::string msg = "unknown flag: --" + std::string(name);
  const FlagBlocks listed = ListedFlags(c, help);
  std::vector<std::pair<std::string, std::vector<std::string>>> known;
  for (const auto* block : {&listed.local, &listed.inherited}) {
    for (const Flag* f : *block) {
      if (!(f->spec.opts & Hidden)) known.emplace_back("--" + f->spec.name, std::vector<std::string>{});
    }
  }
  // Both sides carry the dashes, which adds nothing to the distance and lets the suggestion be
  // shown just as it would be typed.
  const std::vector<std::string> near = closest("--" + std::string(name), known);
  if (near.empty()) return msg;
  return msg + " (did you mean " + orList(near) + "?)";
}

}  // namespace

// ---------------------------------------------------------------- walking

Walk FindCommand(Command& root, const std::vector<std::string>& args) {
  Walk w;
  w.command = &root;
  w.commandWord.assign(args.size(), false);
  bool descending = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    Command::Impl& c = Command::Impl::of(*w.command);
    // Words after "--" are plain arguments, so they neither descend the tree nor count as stray.
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      // Step over a flag's value so that it is not taken for a command name.
      if (a[1] == '-') {
        if (a.find('=') == std::string::npos) {
          // Looked up on the command reached so far. A flag declared by a subcommand must
          // therefore come after that subcommand's name, or its value is taken for a word here.
          const Flag* f = LookupLong(c, std::string_view(a).substr(2), nullptr);
          if (f && f->takesNextWord()) ++i;
        }
        continue;
      }
      for (size_t j = 1; j < a.size(); ++j) {
        // Follows a run of short flags as parseShort will read it. In "-yo json", with y a
        // boolean, o ends the run and json is stepped over; in "-ojson" or "-o=json" the value is
        // in the same word and nothing more is skipped.
        if (j + 1 < a.size() && a[j + 1] == '=') break;
        const Flag* f = LookupShort(c, a[j], nullptr);
        if (!f) break;
        if (!f->takesNextWord()) continue;
        if (j + 1 == a.size()) ++i;
        break;
      }
      continue;
    }
    if (descending) {
      if (Command* child = c.findChild(a)) {
        w.command = child;
        w.commandWord[i] = true;
        w.calledAs = a;
        // Such a command receives the rest of the line untouched, so the walk stops before looking
        // at any of it, even at "--".
        if (Command::Impl::of(*child).rawArgs) {
          w.rawFrom = i + 1;
          return w;
        }
        continue;
      }
      // The first word that names no child ends the descent for good, so a later argument that
      // happens to equal a subcommand's name remains an argument.
      descending = false;
    }
    w.strayWords.push_back(a);
  }
  return w;
}

namespace {

// Both methods take the index of a flag argument and return the index of the last argument they
// used, which is one further when the value was a word of its own. In lenient mode a value missing
// at the end of the line is recorded in pendingFlag instead of being an error.
struct FlagParser {
  Command::Impl& c;
  const std::vector<std::string>& args;
  HelpFlag& help;
  bool lenient;
  Parsed& p;

  // "--name", "--name=value", "--name value".
  size_t parseLong(size_t i) {
    const std::string& a = args[i];
    const std::string_view body = std::string_view(a).substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') throw UsageError("bad flag syntax: " + a);
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    Flag* f = LookupLong(c, name, &help);
    // In lenient mode ParseFlags swallows the error, so the costly search for similar names is
    // spared.
    if (!f) throw UsageError(lenient ? std::string() : unknownFlag(c, name, help));
    if (eq != std::string_view::npos) {
      // A boolean does not take the next word: in "--yes false" the second word is an argument,
      // and switching the flag off is written "--yes=false".
      setValue(*f, body.substr(eq + 1));
    } else if (f->isBool()) {
      setValue(*f, "true");
    } else if (f->spec.noOptDefault) {
      setValue(*f, *f->spec.noOptDefault);
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like, even "--" or another flag. FindCommand must
      // step over the same word, so takesNextWord() has to agree with this chain of cases.
      setValue(*f, args[++i]);
    } else if (lenient) {
      p.pendingFlag = f;
    } else {
      throw UsageError("flag needs an argument: " + a);
    }
    return i;
  }

  // "-o value", "-ovalue", "-o=value", and letters of booleans run together ("-yh").
  size_t parseShort(size_t i) {
    const std::string& a = args[i];
    std::string_view letters = std::string_view(a).substr(1);
    // Eats the run from the left until a flag takes the remainder: "-yojson" sets the boolean y,
    // then gives json to o.
    while (!letters.empty()) {
      const char ch = letters[0];
      Flag* f = LookupShort(c, ch, &help);
      if (!f) {
        throw UsageError("unknown shorthand flag: '" + std::string(1, ch) + "' in -" + std::string(letters));
      }
      const std::string_view rest = letters.substr(1);
      if (letters.size() > 2 && letters[1] == '=') {
        setValue(*f, letters.substr(2));
        letters = {};
      } else if (f->isBool()) {
        setValue(*f, "true");
        letters = rest;
      } else if (f->spec.noOptDefault) {
        setValue(*f, *f->spec.noOptDefault);
        letters = rest;
      } else if (!rest.empty()) {
        setValue(*f, rest);
        letters = {};
      } else if (i + 1 < args.size()) {
        setValue(*f, args[++i]);
        letters = {};
      } else if (lenient) {
        p.pendingFlag = f;
        letters = {};
      } else {
        throw UsageError("flag needs an argument: '" + std::string(1, ch) + "' in -" + std::string(letters));
      }
    }
    return i;
  }
};

}  // namespace

Parsed ParseFlags(Command::Impl& c, const std::vector<std::string>& args, const std::vector<bool>& skip,
                  HelpFlag& help, bool lenient) {
  Parsed p;
  FlagParser parser{c, args, help, lenient, p};
  for (size_t i = 0; i < args.size(); ++i) {
    // Skips the words that FindCommand recognised as commands, which may stand between flags.
    if (i < skip.size() && skip[i]) continue;
    const std::string& a = args[i];
    if (p.afterDash) {
      p.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      p.afterDash = true;
      continue;
    }
    // An empty argument and a lone "-" are positional. A negative number such as "-5" is read as a
    // short flag, so it has to follow "--".
    if (a.size() < 2 || a[0] != '-') {
      p.positional.push_back(a);
      continue;
    }
    try {
      i = a[1] == '-' ? parser.parseLong(i) : parser.parseShort(i);
    } catch (const UsageError&) {
      // In lenient mode the bad argument is dropped and reading goes on with the next, since i was
      // not reassigned. Flags set earlier in the same run of letters stay set.
      if (!lenient) throw;
    }
  }
  p.help = help.value;
  return p;
}

// ---------------------------------------------------------------- running

namespace {

// Formats that use two numbers leave the third unread, which printf permits. The buffer suits the
// short fixed texts of validateArgs; anything longer would be cut off.
std::string countMessage(const char* format, int a, int b, int c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

void validateArgs(const Command::Impl& c, size_t count) {
  const int n = int(count);
  using Rule = Command::Impl::ArgsRule;
  switch (c.argsRule) {
    case Rule::Any: return;
    case Rule::Exact:
      if (n != c.argsMin) throw UsageError(countMessage("accepts %d arg(s), received %d", c.argsMin, n));
      return;
    case Rule::Max:
      if (n > c.argsMax) throw UsageError(countMessage("accepts at most %d arg(s), received %d", c.argsMax, n));
      return;
    case Rule::Range:
      if (n < c.argsMin || n > c.argsMax) {
        throw UsageError(
            countMessage("accepts between %d and %d arg(s), received %d", c.argsMin, c.argsMax, n));
      }
      return;
    case Rule::Min:
      if (n < c.argsMin) {
        throw UsageError(countMessage("requires at least %d arg(s), only received %d", c.argsMin, n));
      }
      return;
  }
}

void checkRequired(Command::Impl& c) {
  std::string missing;
  auto collect = [&](const std::vector<Flag>& flags) {
    for (const Flag& f : flags) {
      // Goes by whether the flag was given, not by its value, so an empty string satisfies it.
      // Missing flags are gathered over the command and its ancestors and reported together.
      if ((f.spec.opts & Required) && !f.changed) {
        if (!missing.empty()) missing += ", ";
        missing += Quote(f.spec.name);
      }
    }
  };
  collect(c.flags);
  for (Command::Impl* p = &c; p; p = p->parent) collect(p->persistent);
  if (!missing.empty()) throw UsageError("required flag(s) " + missing + " not set");
}

// Runs with the required-flag check: at most one flag of each group may be given.
void checkExclusive(Command::Impl& c, const Command& cmd) {
  // A flag counts as soon as it is given, even as "--x=false". For a group a, b, c with a and c
  // given, the message names [a b c] and then [a c].
  for (const auto& group : c.exclusiveGroups) {
    std::string names, given;
    int count = 0;
    for (const auto& name : group) {
      names += (names.empty() ? "" : " ") + name;
      if (cmd.changed(name)) {
        given += (given.empty() ? "" : " ") + name;
        ++count;
      }
    }
    if (count > 1) {
      throw UsageError("if any flags in the group [" + names + "] are set none of the others can be; [" + given +
                       "] were all set");
    }
  }
}

}  // namespace

void WriteOut(std::ostream& out, const std::string& text) {
  // A stream need not set errno when it fails; clearing it keeps an older, unrelated error out of
  // the message.
  errno = 0;
  out.write(text.data(), std::streamsize(text.size()));
  // Buffered text may fail only when it is pushed out, for example on a full disk, so the state is
  // tested after the flush.
  out.flush();
  if (out) return;
  const int err = errno;
  throw OutputError("write /dev/stdout: " +
                    (err != 0 ? vesksys::ErrorText(err) : std::string("output stream failed")));
}

void Command::execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Walk w = FindCommand(*this, args);
  Command& cmd = *w.command;
  Impl& c = *cmd.impl_;
  // A word that names no subcommand, after the root or after a group (which takes no
  // arguments of its own), is a typo: printing the group's help and succeeding would
  // let a script believe its command ran.
  const bool group = !c.runnable() || (&cmd == this && c.argsRule == Impl::ArgsRule::Any);
  // Checked before flags are parsed, so a mistyped command is reported ahead of a bad flag and
  // even when --help is given.
  if (group && !c.attached.empty() && !w.strayWords.empty()) {
    throw UsageError(unknownCommand(c, w.strayWords.front()));
  }
  // A raw command gets no flag parsing, help, argument check or pre-run hook from here; its
  // handler deals with the words after its name itself.
  if (c.rawArgs) {
    const std::vector<std::string> rest(args.begin() + std::ptrdiff_t(w.rawFrom), args.end());
    RunContext ctx{*this, rest, w.calledAs, out, err};
    c.internalHandler(ctx);
    return;
  }

  for (Impl* p = &c; p; p = p->parent) ResetChanged(*p);
  HelpFlag help(c);
  Parsed parsed = ParseFlags(c, args, w.commandWord, help, false);
  // Help comes before the argument and required-flag checks, so it can be asked for on an
  // incomplete line. A group without a handler prints its help too.
  if (parsed.help || !c.runnable()) {
    WriteOut(out, HelpText(c));
    return;
  }
  validateArgs(c, parsed.positional.size());
  // Bound before the pre-run hook, so both the hook and the handler can read the arguments.
  if (c.argsTarget) *c.argsTarget = parsed.positional;
  if (c.firstArg && !parsed.positional.empty()) *c.firstArg = parsed.positional.front();
  if (!c.internal) {
    for (Impl* p = &c; p; p = p->parent) {
      if (p->preRun) {
        p->preRun();
        break;
      }
    }
  }
  // These follow the hook, so an error thrown by the hook is the one reported when a required flag
  // is missing as well.
  checkRequired(c);
  checkExclusive(c, cmd);
  // With several handlers set, the internal one wins, then the one that takes the command. The
  // last branch relies on runnable() having held above.
  if (c.internalHandler) {
    RunContext ctx{*this, parsed.positional, w.calledAs, out, err};
    c.internalHandler(ctx);
  } else if (c.handlerWithCommand) {
    c.handlerWithCommand(cmd);
  } else {
    c.handler();
  }
}

// Makes the same checks as execute on flags and argument counts without running hooks or handlers
// or printing. Flag targets are still written, but bound arguments are not, and stray words after
// a group are not reported. The result refers into this tree and lives no longer than it.
const Command& Command::parse(const std::vector<std::string>& args) {
  Walk w = FindCommand(*this, args);
  Impl& c = *w.command->impl_;
  for (Impl* p = &c; p; p = p->parent) ResetChanged(*p);
  HelpFlag help(c);
  const Parsed parsed = ParseFlags(c, args, w.commandWord, help, false);
  if (parsed.help || !c.runnable() || c.rawArgs) return *w.command;
  validateArgs(c, parsed.positional.size());
  checkRequired(c);
  checkExclusive(c, *w.command);
  return *w.command;
}

}  // namespace cmdtree
