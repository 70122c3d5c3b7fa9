// Help text, the duration text form and quoting.
#include <algorithm>
#include <charconv>

#include "cmdtree/impl.hpp"

namespace cmdtree {

// ---------------------------------------------------------------- quoting

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\a': q += "\\a"; break;
      case '\b': q += "\\b"; break;
      case '\f': q += "\\f"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      case '\v': q += "\\v"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          q += "\\x";
          q += kHex[ch >> 4];
          q += kHex[ch & 15];
        } else {
          q += char(ch);
        }
    }
  }
  q += '"';
  return q;
}

// ---------------------------------------------------------------- durations

namespace {

constexpr int64_t kMicrosecond = 1000;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;

// Writes the low prec digits of v as a fraction (trailing zeros and a bare "."
// left out) in front of pos; returns v without those digits.
uint64_t formatFraction(std::string& buf, size_t& pos, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--pos] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--pos] = '.';
  return v;
}

void formatInt(std::string& buf, size_t& pos, uint64_t v) {
  if (v == 0) {
    buf[--pos] = '0';
    return;
  }
  while (v > 0) {
    buf[--pos] = char('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::string buf(32, ' ');
  size_t pos = buf.size();
  const int64_t n = d.count();
  uint64_t u = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
  if (u < uint64_t(kSecond)) {
    // Below a second: one unit (ns, µs or ms), with a fraction.
    int prec = 0;
    buf[--pos] = 's';
    if (u == 0) return "0s";
    if (u < uint64_t(kMicrosecond)) {
      buf[--pos] = 'n';
    } else if (u < uint64_t(kMillisecond)) {
      prec = 3;
      buf[--pos] = '\xb5';  // "µ" is two bytes
      buf[--pos] = '\xc2';
    } else {
      prec = 6;
      buf[--pos] = 'm';
    }
    u = formatFraction(buf, pos, u, prec);
    formatInt(buf, pos, u);
  } else {
    buf[--pos] = 's';
    u = formatFraction(buf, pos, u, 9);
    formatInt(buf, pos, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--pos] = 'm';
      formatInt(buf, pos, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--pos] = 'h';
        formatInt(buf, pos, u);
      }
    }
  }
  if (n < 0) buf[--pos] = '-';
  return buf.substr(pos);
}

std::optional<Duration> ParseDuration(std::string_view s) {
  constexpr uint64_t kMax = uint64_t(1) << 63;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kMax / 10) return std::nullopt;
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what fits are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (overflow) continue;
        if (frac > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + uint64_t(s[i] - '0');
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return std::nullopt;
    // The unit runs up to the next number.
    for (i = 0; i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9'); ++i) {
    }
    if (i == 0) return std::nullopt;
    const std::string_view unitName = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (unitName == "ns") {
      unit = 1;
    } else if (unitName == "us" || unitName == "\xc2\xb5s" || unitName == "\xce\xbcs") {
      unit = uint64_t(kMicrosecond);
    } else if (unitName == "ms") {
      unit = uint64_t(kMillisecond);
    } else if (unitName == "s") {
      unit = uint64_t(kSecond);
    } else if (unitName == "m") {
      unit = 60 * uint64_t(kSecond);
    } else if (unitName == "h") {
      unit = 3600 * uint64_t(kSecond);
    } else {
      return std::nullopt;
    }
    if (v > kMax / unit) return std::nullopt;
    v *= unit;
    if (frac > 0) {
      v += uint64_t(double(frac) * (double(unit) / scale));
      if (v > kMax) return std::nullopt;
    }
    total += v;
    if (total > kMax) return std::nullopt;
  }
  if (negative) return Duration(int64_t(0 - total));
  if (total > kMax - 1) return std::nullopt;
  return Duration(int64_t(total));
}

// ---------------------------------------------------------------- flag lines

namespace {

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

const char* typeWord(const Flag& f) {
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

// A list default as comma-separated values, quoting the ones that need it.
std::string joinValues(const std::vector<std::string>& values) {
  std::string s;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ',';
    const std::string& v = values[i];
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

// " (default ...)" for a default that is not the type's zero value.
std::string defaultSuffix(const Flag& f) {
  if (!f.hasDefault) return {};
  switch (f.kind) {
    case FlagKind::Text:
    case FlagKind::OptText:
      return f.defText.empty() ? std::string() : " (default " + Quote(f.defText) + ")";
    case FlagKind::Int:
    case FlagKind::OptInt:
      return f.defNum == 0 ? std::string() : " (default " + std::to_string(f.defNum) + ")";
    case FlagKind::Float: {
      if (f.defFloat == 0) return {};
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, f.defFloat);
      return " (default " + std::string(buf, r.ptr) + ")";
    }
    case FlagKind::Bool:
    case FlagKind::OptBool: return f.defNum == 0 ? std::string() : " (default true)";
    case FlagKind::Dur:
      return f.defNum == 0 ? std::string() : " (default " + FormatDuration(Duration(f.defNum)) + ")";
    case FlagKind::List:
      return f.defList.empty() ? std::string() : " (default [" + joinValues(f.defList) + "])";
  }
  return {};
}

// The flag lines of one block, sorted by name, with the help texts aligned three
// blanks after the longest name column. A word in backquotes in the help text
// names the value in the name column instead of the type.
std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->spec.name < b->spec.name; });
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->spec.opts & Hidden) continue;
    Line line;
    if (f->spec.shorthand) {
      line.head = "  -";
      line.head += f->spec.shorthand;
      line.head += ", --";
    } else {
      line.head = "      --";
    }
    line.head += f->spec.name;
    // Help texts are printed as written: a back-quoted word stays a quotation.
    line.usage = f->spec.help;
    const std::string varName = typeWord(*f);
    if (!varName.empty()) {
      line.head += ' ';
      line.head += varName;
    }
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
  const std::string continuation = "\n" + std::string(width + 3, ' ');
  for (const Line& line : lines) {
    out += line.head;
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

bool shadowed(const std::vector<const Flag*>& seen, const Flag& f) {
  for (const Flag* s : seen) {
    if (s->spec.name == f.spec.name) return true;
  }
  return false;
}

}  // namespace

std::string UsageText(const Command::Impl& c) {
  const bool listsChildren = c.hasAvailableChildren();
  const std::string path = c.path();
  std::string s = "Usage:";
  if (c.runnable()) {
    s += "\n  ";
    if (c.parent) {
      s += c.parent->path();
      s += ' ';
    }
    s += c.use;
    if (c.use.find("[flags]") == std::string::npos) s += " [flags]";
  }
  if (listsChildren) s += "\n  " + path + " [command]";
  if (!c.aliases.empty()) {
    s += "\n\nAliases:\n  " + c.name;
    for (const std::string& alias : c.aliases) s += ", " + alias;
  }
  if (!c.example.empty()) s += "\n\nExamples:\n" + c.example;
  if (listsChildren) {
    s += "\n\nAvailable Commands:";
    const size_t pad = std::max<size_t>(11, c.maxChildNameLen);
    for (const Command& child : c.children) {
      const Command::Impl& ci = Command::Impl::of(child);
      if (!ci.available()) continue;
      s += "\n  ";
      s += ci.name;
      s.append(pad - std::min(pad, ci.name.size()) + 1, ' ');
      s += ci.shortHelp;
    }
  }

  // Local: the command's own flags, persistent ones included, and the help flag.
  std::vector<const Flag*> local;
  for (const Flag& f : c.flags) local.push_back(&f);
  for (const Flag& f : c.persistent) local.push_back(&f);
  auto& self = const_cast<Command::Impl&>(c);
  HelpFlag help(c);
  if (!LookupLong(self, "help", nullptr)) {
    if (LookupShort(self, 'h', nullptr)) help.flag.spec.shorthand = 0;
    local.push_back(&help.flag);
  }
  std::vector<const Flag*> inherited;
  std::vector<const Flag*> seen = local;
  for (const Command::Impl* p = c.parent; p; p = p->parent) {
    for (const Flag& f : p->persistent) {
      if (shadowed(seen, f)) continue;
      inherited.push_back(&f);
      seen.push_back(&f);
    }
  }
  const std::string localText = flagUsages(local);
  const std::string inheritedText = flagUsages(inherited);
  if (!localText.empty()) s += "\n\nFlags:\n" + std::string(trimRight(localText));
  if (!inheritedText.empty()) s += "\n\nGlobal Flags:\n" + std::string(trimRight(inheritedText));
  if (listsChildren) s += "\n\nUse \"" + path + " [command] --help\" for more information about a command.";
  s += '\n';
  return s;
}

std::string HelpText(const Command::Impl& c) {
  std::string s;
  const std::string_view top = trimRight(c.longHelp.empty() ? c.shortHelp : c.longHelp);
  if (!top.empty()) {
    s += top;
    s += "\n\n";
  }
  if (c.runnable() || !c.children.empty()) s += UsageText(c);
  return s;
}

}  // namespace cmdtree
