// Help text.
#include <algorithm>
#include <charconv>

#include "cmdtree/impl.hpp"
#include "text/text.hpp"

namespace cmdtree {

// ---------------------------------------------------------------- flag lines

namespace {

// A list default as comma-separated values, quoting the ones that need it.
std::string joinValues(const std::vector<std::string>& values) {
  std::string s;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ',';
    const std::string& v = values[i];
    // A value holding a comma, quote or line break, or starting with a blank or tab, would be
    // misread in a comma-separated list. So a,b becomes "a,b", and inner quotes are doubled below.
    // An empty value stays bare, so a list holding just one empty string shows as [].
    const bool quote = v.find_first_of(",\"\r\n") != std::string::npos ||
                       (!v.empty() && (v[0] == ' ' || v[0] == '\t')) || v == "\\.";
    if (!quote) {
      s += v;
      continue;
    }
    s += '"';
    for (char ch : v) {
      if (ch == '"') s += '"';
      s += ch;
    }
    s += '"';
  }
  return s;
}

// The default as declared, in the form help shows it; empty for the type's zero value.
std::string declaredDefault(const Flag& f) {
  if (!f.hasDefault) return {};
  switch (f.kind) {
    case FlagKind::Text:
    case FlagKind::OptText: return f.defText.empty() ? std::string() : Quote(f.defText);
    case FlagKind::Int:
    case FlagKind::OptInt: return f.defNum == 0 ? std::string() : std::to_string(f.defNum);
    case FlagKind::Float: {
      if (f.defFloat == 0) return {};
      char buf[32];
      // Writes the shortest digits that read back as the same number, so 0.5 stays 0.5. No
      // terminator is written, hence the string built up to r.ptr.
      const auto r = std::to_chars(buf, buf + sizeof buf, f.defFloat);
      return std::string(buf, r.ptr);
    }
    case FlagKind::Bool:
    case FlagKind::OptBool: return f.defNum == 0 ? std::string() : "true";
    case FlagKind::Dur: return f.defNum == 0 ? std::string() : FormatDuration(Duration(f.defNum));
    case FlagKind::List: return f.defList.empty() ? std::string() : "[" + joinValues(f.defList) + "]";
  }
  return {};
}

// " (default ...)" for a default that is not the type's zero value.
std::string defaultSuffix(const Flag& f) {
  const std::string text = DefaultText(f);
  return text.empty() ? text : " (default " + text + ")";
}

// The flag lines of one block, sorted by name, with the help texts aligned three
// blanks after the longest name column. A word in backquotes in the help text
// names the value in the name column instead of the type.
std::string flagUsages(std::vector<const Flag*> flags) {
  // Sorts the by-value copy of the pointers; the caller's block keeps its order.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->spec.name < b->spec.name; });
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Skipped before the width is measured, so a long hidden name does not widen the column.
    if (f->spec.opts & Hidden) continue;
    Line line;
    if (f->spec.shorthand) {
      line.head = "  -";
      line.head += f->spec.shorthand;
      line.head += ", --";
    } else {
      // Six blanks take the place of "  -o, ", so long names line up with or without a shorthand.
      line.head = "      --";
    }
    line.head += f->spec.name;
    // Help texts are printed as written: a back-quoted word stays a quotation.
    line.usage = f->spec.help;
    const std::string varName = TypeWord(*f);
    if (!varName.empty()) {
      line.head += ' ';
      line.head += varName;
    }
    // Shows what the bare flag means, as in --api-key string[="@env"]. A boolean whose bare value
    // is "true" gets no suffix; one with another value does.
    if (f->spec.noOptDefault) {
      const std::string& v = *f->spec.noOptDefault;
      if (f->kind == FlagKind::Text || f->kind == FlagKind::OptText) {
        line.head += "[=\"" + v + "\"]";
      } else if (!f->isBool() || v != "true") {
        line.head += "[=" + v + "]";
      }
    }
    width = std::max(width, line.head.size());
    line.usage += defaultSuffix(*f);
    lines.push_back(std::move(line));
  }
  std::string out;
  // Further lines of a help text start under its first. With a longest head of 31 characters they
  // are indented by 34 blanks.
  const std::string continuation = "\n" + std::string(width + 3, ' ');
  for (const Line& line : lines) {
    out += line.head;
    // width is the maximum over these same heads, so the subtraction cannot go below zero.
    out.append(width - line.head.size() + 3, ' ');
    for (char ch : line.usage) {
      if (ch == '\n') {
        out += continuation;
      } else {
        out += ch;
      }
    }
    out += '\n';
  }
  return out;
}

// Compares long names only; two flags sharing just a shorthand do not shadow each other here.
bool shadowed(const std::vector<const Flag*>& seen, const Flag& f) {
  for (const Flag* s : seen) {
    if (s->spec.name == f.spec.name) return true;
  }
  return false;
}

}  // namespace

// Optional kinds use the word of their plain kind. An empty result makes flagUsages print no value
// word after the name.
std::string TypeWord(const Flag& f) {
  switch (f.kind) {
    case FlagKind::Text:
    case FlagKind::OptText: return "string";
    case FlagKind::Int:
    case FlagKind::OptInt: return "int";
    case FlagKind::Float: return "float";
    case FlagKind::Bool:
    case FlagKind::OptBool: return "";
    case FlagKind::Dur: return "duration";
    case FlagKind::List: return (f.spec.opts & Verbatim) ? "stringArray" : "strings";
  }
  return "";
}

// Compares whole words between underscores, raising ASCII letters to upper case first, so entries
// in kWords must be upper case. VESK_API_TOKEN matches on its third word; VESK_TOKENIZER does not
// match, and neither would APIKEY.
bool CredentialVariable(std::string_view name) {
  static constexpr std::string_view kWords[] = {"TOKEN", "KEY", "SECRET", "PASSWORD", "PASSPHRASE", "CREDENTIAL",
                                                "CREDENTIALS"};
  while (!name.empty()) {
    const size_t underscore = name.find('_');
    const std::string_view word = name.substr(0, underscore);
    for (std::string_view w : kWords) {
      const bool same = word.size() == w.size() && std::equal(word.begin(), word.end(), w.begin(), [](char a, char b) {
                          return (a >= 'a' && a <= 'z' ? char(a - 'a' + 'A') : a) == b;
                        });
      if (same) return true;
    }
    // The last word has no underscore after it. Emptying name ends the loop; npos + 1 would wrap
    // to 0 and test the same word forever.
    name = underscore == std::string_view::npos ? std::string_view() : name.substr(underscore + 1);
  }
  return false;
}

// Goes by the variable's name, not by the flag's. A flag without a default to show stays empty
// even when its variable names a credential.
std::string DefaultText(const Flag& f) {
  const std::string text = declaredDefault(f);
  // A default read from a variable holding a credential is named, never shown: help
  // pages end up in CI logs, tickets and screenshots.
  if (!text.empty() && !f.spec.env.empty() && CredentialVariable(f.spec.env)) return "$" + f.spec.env;
  return text;
}

// A command that both runs and lists children gets two lines, one with neither gets none. The
// first line joins the parent's path to the use text, which carries the argument names, as in
// "vesk compute instance resize <id> [flags]".
std::vector<std::string> UsageLines(const Command::Impl& c) {
  std::vector<std::string> lines;
  if (c.runnable()) {
    std::string line;
    if (c.parent) line = c.parent->path() + ' ';
    line += c.use;
    // A use text that places [flags] itself keeps it where it is.
    if (c.use.find("[flags]") == std::string::npos) line += " [flags]";
    lines.push_back(std::move(line));
  }
  if (c.hasAvailableChildren()) lines.push_back(c.path() + " [command]");
  return lines;
}

// The blocks hold pointers into c, its ancestors and help, so all of them must outlive the result.
// The call may also clear the shorthand of help.
FlagBlocks ListedFlags(const Command::Impl& c, HelpFlag& help) {
  FlagBlocks b;
  for (const Flag& f : c.flags) b.local.push_back(&f);
  for (const Flag& f : c.persistent) b.local.push_back(&f);
  // The lookups take a non-const command because they return flags that can be changed; here their
  // results are only compared with null.
  auto& self = const_cast<Command::Impl&>(c);
  // With nullptr the lookups see declared flags only. A declared "help" replaces the built-in flag
  // altogether, while a declared 'h' under another name only costs it the shorthand.
  if (!LookupLong(self, "help", nullptr)) {
    if (LookupShort(self, 'h', nullptr)) help.flag.spec.shorthand = 0;
    b.local.push_back(&help.flag);
  }
  // Starting from the command's own flags and walking upwards makes the nearest declaration win.
  // Hidden flags are still in the list here, so they shadow too; flagUsages drops them later.
  std::vector<const Flag*> seen = b.local;
  for (const Command::Impl* p = c.parent; p; p = p->parent) {
    for (const Flag& f : p->persistent) {
      if (shadowed(seen, f)) continue;
      b.inherited.push_back(&f);
      seen.push_back(&f);
    }
  }
  return b;
}

std::string UsageText(const Command::Impl& c) {
  const bool listsChildren = c.hasAvailableChildren();
  const std::string path = c.path();
  std::string s = "Usage:";
  for (const std::string& line : UsageLines(c)) s += "\n  " + line;
  if (!c.aliases.empty()) {
    s += "\n\nAliases:\n  " + c.name;
    for (const std::string& alias : c.aliases) s += ", " + alias;
  }
  if (!c.example.empty()) s += "\n\nExamples:\n" + c.example;
  if (listsChildren) {
    s += "\n\nAvailable Commands:";
    // The name column is at least 11 wide plus one blank, so "compute" is followed by five. The
    // min below keeps the unsigned subtraction from wrapping on a longer name.
    const size_t pad = std::max<size_t>(11, c.maxChildNameLen);
    for (const Command& child : c.children()) {
      const Command::Impl& ci = Command::Impl::of(child);
      if (!ci.available()) continue;
      s += "\n  ";
      s += ci.name;
      s.append(pad - std::min(pad, ci.name.size()) + 1, ' ');
      s += ci.shortHelp;
    }
  }

  // Local: the command's own flags, persistent ones included, and the help flag.
  HelpFlag help(c);
  // The blocks may point at help, so it has to live until both texts are built.
  const FlagBlocks flags = ListedFlags(c, help);
  const std::string localText = flagUsages(flags.local);
  const std::string inheritedText = flagUsages(flags.inherited);
  // Each flag line ends in a line break; trimming it lets the next section add exactly one blank
  // line. A block whose flags are all hidden gives empty text and loses its heading.
  if (!localText.empty()) s += "\n\nFlags:\n" + std::string(vesktext::TrimRight(localText));
  if (!inheritedText.empty()) s += "\n\nGlobal Flags:\n" + std::string(vesktext::TrimRight(inheritedText));
  if (listsChildren) s += "\n\nUse \"" + path + " [command] --help\" for more information about a command.";
  s += '\n';
  return s;
}

std::string HelpText(const Command::Impl& c) {
  std::string s;
  const std::string_view top = vesktext::TrimRight(c.longHelp.empty() ? c.shortHelp : c.longHelp);
  if (!top.empty()) {
    s += top;
    s += "\n\n";
  }
  // Asks for attached children, hidden ones included, without building them. A command with
  // neither a handler nor children prints its description alone.
  if (c.runnable() || !c.attached.empty()) s += UsageText(c);
  return s;
}

}  // namespace cmdtree
