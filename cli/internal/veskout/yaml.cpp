// The YAML writer: block style, four-space indentation, mapping keys in natural
// order, and every scalar written so that a reader gets back exactly the value it
// came from (a text never turns into a number, a boolean or null).
#include "veskout/veskout.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"
#include "veskout/internal.hpp"

namespace veskout {

namespace {

using veskjson::Array;
using veskjson::Kind;
using veskjson::Object;

// Implicit keys longer than this must be written in the explicit "? key" form.
constexpr std::size_t kMaxImplicitKey = 1024;
// A document is handed to the stream in pieces of about this size.
constexpr std::size_t kSpill = 64u << 10;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a reader could take for something other than content: controls, DEL,
// the C1 block (NEL among them), the line and paragraph separators (line breaks to
// YAML 1.1 readers) and the byte-order mark.
bool unprintable(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

// True when every character of s is valid UTF-8 and printable; tabs and line feeds
// are allowed only when asked for.
bool allPrintable(std::string_view s, bool allowTab, bool allowNewline) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = veskjson::DecodeUTF8(s, i, cp);
    if (n == 0) return false;
    if (unprintable(cp) && !(allowTab && cp == '\t') && !(allowNewline && cp == '\n')) return false;
    i += n;
  }
  return true;
}

// Words that YAML 1.1 or 1.2 readers resolve to booleans or null, compared without
// regard to case, and the 1.1 merge and value keys.
bool specialWord(std::string_view s) {
  if (s == "<<" || s == "=") return true;
  if (s.size() > 5) return false;
  const std::string lower = vesktext::Lower(s);
  static constexpr std::string_view kWords[] = {"null", "~", "true", "false", "yes", "no", "on", "off", "y", "n"};
  return std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords);
}

// digits[_digits][.digits][e[+-]digits], the decimal integers and floats of both
// YAML versions (1.1 allows "_" between digits) with a little to spare.
bool decimalNumber(std::string_view t) {
  if (t.empty() || !(isDigit(t[0]) || t[0] == '.')) return false;
  std::size_t i = 0;
  bool digits = false;
  while (i < t.size() && (isDigit(t[i]) || t[i] == '_')) digits |= isDigit(t[i++]);
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && (isDigit(t[i]) || t[i] == '_')) digits |= isDigit(t[i++]);
  }
  if (!digits) return i == t.size();
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == start) return false;
  }
  return i == t.size();
}

// A date at the start (YYYY-M-D): YAML 1.1 readers turn such texts into timestamps.
bool datePrefix(std::string_view s) {
  std::size_t i = 0;
  auto run = [&](std::size_t lo, std::size_t hi) {
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i]) && i - start < hi) ++i;
    return i - start >= lo;
  };
  if (!run(4, 4) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!run(1, 2) || i >= s.size() || s[i] != '-') return false;
  ++i;
  return run(1, 2);
}

// Texts a YAML 1.1 or 1.2 reader would take for a number (or a timestamp). Errs on
// the side of quoting: a needless pair of quotes costs nothing.
bool numberLike(std::string_view s) {
  if (datePrefix(s)) return true;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  if (t.size() == 4 && t[0] == '.') {
    const std::string lower = vesktext::Lower(t);
    if (lower == ".inf" || lower == ".nan") return true;
  }
  if (t.size() > 2 && t[0] == '0' && std::string_view("xXoObB").find(t[1]) != std::string_view::npos) {
    return std::all_of(t.begin() + 2, t.end(), [](char c) {
      return c == '_' || vesktext::HexDigit(c) >= 0;
    });
  }
  // Base-60 numbers of YAML 1.1 (1:30 is ninety).
  if (isDigit(t[0]) && t.find(':') != std::string_view::npos) {
    return std::all_of(t.begin(), t.end(), [](char c) { return isDigit(c) || c == '_' || c == ':' || c == '.'; });
  }
  return decimalNumber(t);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool plainSafe(std::string_view s) {
  // Most texts in one pass: a letter first and longer than any special word, so never
  // a number, a boolean or null; then printable ASCII is safe unless it holds ": " or
  // " #" or ends in a blank or a colon.
  if (s.size() > 5 && (s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z') {
    bool ascii = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c < 0x20 || c >= 0x7F) {
        ascii = false;
        break;
      }
      if ((c == ':' || c == ' ') && i + 1 < s.size() && s[i + 1] == (c == ':' ? ' ' : '#')) return false;
    }
    if (ascii) return !isBlank(s.back()) && s.back() != ':';
  }
  if (s.empty() || isBlank(s.front()) || isBlank(s.back())) return false;
  if (!allPrintable(s, false, false)) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  // ": " starts a mapping value, " #" a comment, and a final ":" reads as an empty mapping.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos || s.back() == ':') return false;
  // "..." at the start of a line ends a document.
  if (s.substr(0, 3) == "...") return false;
  return !specialWord(s) && !numberLike(s);
}

bool naturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie, j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i, ++j;
  }
  // Equal apart from leading zeros ("a01" and "a1"): fall back to byte order so
  // that distinct keys never compare equal.
  if (i == a.size() && j == b.size()) return a < b;
  return i == a.size();
}

namespace {

void doubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t n = veskjson::DecodeUTF8(s, i, cp);
    if (n == 0) {
      // YAML text is Unicode: a byte that is not UTF-8 has no faithful form.
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (cp < 0x80 && unprintable(cp)) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else if (unprintable(cp)) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

// Text with line breaks as a literal block, when the block can carry it exactly:
// printable, no line starting or ending with a blank other than leading spaces, and
// at least one character besides the line breaks.
struct LiteralPlan {
  bool ok = false;
  bool needsIndicator = false;
};

LiteralPlan planLiteral(std::string_view s) {
  LiteralPlan plan;
  if (s.find('\n') == std::string_view::npos || !allPrintable(s, true, true)) return plan;
  std::string_view body = s;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.empty()) return plan;
  bool firstContent = true;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    if (!line.empty()) {
      if (isBlank(line.back()) || line.front() == '\t') return plan;
      if (firstContent) plan.needsIndicator = line.front() == ' ';
      firstContent = false;
    }
    start = end + 1;
  }
  plan.ok = true;
  return plan;
}

class Writer {
 public:
  std::string out;
  // Where out goes whenever a sequence item starts past kSpill bytes; none: all of it stays in out.
  std::ostream* sink = nullptr;

  void spill() {
    if (!sink || out.size() < kSpill) return;
    sink->write(out.data(), static_cast<std::streamsize>(out.size()));
    out.clear();
  }

  void document(const Value& v) {
    if (isCollection(v)) {
      block(v, 0, false);
    } else {
      scalar(v, 2, 0);
    }
  }

  void mapping(const std::vector<std::pair<std::string_view, const Value*>>& entries, int col, bool inlineFirst) {
    bool first = true;
    for (const auto& [key, value] : entries) {
      entry(key, plainSafe(key), *value, col, first && inlineFirst);
      first = false;
    }
  }

 private:
  static bool isCollection(const Value& v) {
    return (v.isObject() && !v.asObject().empty()) || (v.isArray() && !v.asArray().empty());
  }

  void pad(int col) { out.append(static_cast<std::size_t>(col), ' '); }

  void entry(std::string_view key, bool plain, const Value& value, int col, bool inlineFirst) {
    if (!inlineFirst) pad(col);
    std::string quoted;
    std::string_view k = key;
    if (!plain) {
      doubleQuoted(quoted, key);
      k = quoted;
    }
    if (k.size() > kMaxImplicitKey) {
      out += "? ";
      out += k;
      out += '\n';
      pad(col);
    } else {
      out += k;
    }
    out += ':';
    if (isCollection(value)) {
      out += '\n';
      block(value, col + 4, false);
    } else {
      out += ' ';
      scalar(value, col + 4, 4);
    }
  }

  // What the writer needs to know of a key, remembered by where its text lives: the
  // objects of a parsed list share their keys, so each is looked at once.
  struct KeyFacts {
    const char* text = nullptr;
    std::size_t size = 0;
    bool plain = false;
    bool digits = false;
  };
  const KeyFacts& facts(const veskjson::Key& key) {
    const std::string_view k = key.view();
    KeyFacts& f = keyFacts_[(reinterpret_cast<std::uintptr_t>(k.data()) >> 3) % keyFacts_.size()];
    if (f.text != k.data() || f.size != k.size()) {
      f.text = k.data();
      f.size = k.size();
      f.plain = plainSafe(k);
      f.digits = std::any_of(k.begin(), k.end(), isDigit);
    }
    return f;
  }
  std::array<KeyFacts, 256> keyFacts_{};

  // A non-empty mapping or sequence whose first line starts at col (or, when
  // inlineFirst, right where the output stands, after a "- ").
  void block(const Value& v, int col, bool inlineFirst) {
    if (v.isObject()) {
      const veskjson::Object& obj = v.asObject();
      // Byte order, which objects keep, is natural order unless a key holds digits.
      bool digits = false;
      for (const auto& m : obj) digits = digits || facts(m.first).digits;
      if (!digits) {
        bool first = true;
        for (const auto& m : obj) {
          entry(m.first.view(), facts(m.first).plain, m.second, col, first && inlineFirst);
          first = false;
        }
        return;
      }
      std::vector<std::pair<std::string_view, const Value*>> entries;
      entries.reserve(obj.size());
      for (const auto& [k, e] : obj) entries.emplace_back(k, &e);
      const auto natural = [](const auto& a, const auto& b) { return naturalLess(a.first, b.first); };
      if (!std::is_sorted(entries.begin(), entries.end(), natural)) std::stable_sort(entries.begin(), entries.end(), natural);
      mapping(entries, col, inlineFirst);
      return;
    }
    bool first = true;
    for (const Value& e : v.asArray()) {
      spill();
      if (!(first && inlineFirst)) pad(col);
      first = false;
      out += "- ";
      // Content after "- " sits two columns right of the dash, so a mapping's keys
      // line up under its first key.
      if (isCollection(e)) {
        block(e, col + 2, true);
      } else {
        scalar(e, col + 2, 2);
      }
    }
  }

  // A scalar (or empty collection) on the current line, then the line break.
  // Literal block lines go to contentCol; indicator is contentCol relative to the
  // parent's indentation, 0 at the top level, where no indicator is written.
  void scalar(const Value& v, int contentCol, int indicator) {
    switch (v.kind()) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += v.asBool() ? "true" : "false"; break;
      case Kind::Number: number(v.asNumber()); break;
      case Kind::Array: out += "[]"; break;
      case Kind::Object: out += "{}"; break;
      case Kind::String: {
        const std::string_view s = v.asString();
        if (plainSafe(s)) {
          out += s;
          break;
        }
        const LiteralPlan plan = planLiteral(s);
        if (plan.ok && !(plan.needsIndicator && indicator == 0)) {
          literal(s, contentCol, plan.needsIndicator ? indicator : 0);
          return;
        }
        doubleQuoted(out, s);
        break;
      }
    }
    out += '\n';
  }

  void literal(std::string_view s, int col, int indicator) {
    std::string_view body = s;
    std::size_t trailing = 0;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1), ++trailing;
    out += '|';
    if (indicator) out += static_cast<char>('0' + indicator);
    if (trailing == 0) out += '-';
    if (trailing > 1) out += '+';
    out += '\n';
    std::size_t start = 0;
    while (start <= body.size()) {
      std::size_t end = body.find('\n', start);
      if (end == std::string_view::npos) end = body.size();
      if (end > start) {
        pad(col);
        out.append(body.substr(start, end - start));
      }
      out += '\n';
      start = end + 1;
    }
    // Keep chomping: the line breaks after the last line are written as empty lines.
    if (trailing > 1) out.append(trailing - 1, '\n');
  }

  void number(double d) {
    if (std::isnan(d)) {
      out += ".nan";
    } else if (std::isinf(d)) {
      out += d > 0 ? ".inf" : "-.inf";
    } else if (d == 0 && std::signbit(d)) {
      out += "-0.0";
    } else if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      char buf[24];
      out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d)).ptr - buf));
    } else {
      std::string s = veskjson::FormatJSONNumber(d);
      // 1e+21 is a float to YAML 1.2 but a text to 1.1 readers; 1.0e+21 is a float to both.
      const std::size_t e = s.find('e');
      if (e != std::string::npos && s.find('.') == std::string::npos) s.insert(e, ".0");
      out += s;
    }
  }
};

}  // namespace

std::string WriteYAML(const Value& v) {
  Writer w;
  w.document(v);
  return std::move(w.out);
}

void writeYAML(std::ostream& out, const Value& v) {
  Writer w;
  w.sink = &out;
  w.out.reserve(kSpill + (kSpill >> 2));
  w.document(v);
  out.write(w.out.data(), static_cast<std::streamsize>(w.out.size()));
}

std::string writeYAMLMapping(const std::vector<std::pair<std::string_view, const Value*>>& entries) {
  if (entries.empty()) return "{}\n";
  Writer w;
  w.mapping(entries, 0, false);
  return std::move(w.out);
}

}  // namespace veskout
