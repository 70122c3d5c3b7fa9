// The zone-file reader of the DNS import: logical lines (parentheses joined, comments
// dropped), directives, owners, TTL and class, type and value.
#include "sim/routes/dns_zonefile.hpp"
#include "text/text.hpp"

#include <cctype>

namespace vesksim {

namespace {

// Largest TTL accepted, in seconds: 2^31 - 1. ParseTTL tests against it after each digit and each
// unit, which also keeps its int64_t sums far from overflow.
constexpr int64_t kMaxTTL = 2147483647;
constexpr std::size_t kShownLine = 200;

struct Token {
  std::string text;  // quoted strings keep their quotes and escapes
  // Lets the reader refuse a quoted string where an owner, TTL, class or type is expected.
  bool quoted = false;
};

// One logical line: its tokens, where it started, whether its owner was left blank.
struct Logical {
  int line = 0;
  std::string text;
  // Taken from the first physical line alone; the indentation of continuation lines inside
  // parentheses means nothing.
  bool blankOwner = false;
  std::vector<Token> tokens;
};

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string shown(std::string_view line) {
  std::string s(line.substr(0, kShownLine));
  if (line.size() > kShownLine) s += "...";
  return s;
}

// Splits one physical line into tokens, updating the parenthesis depth; an error text
// when a quote is left open or a parenthesis closes what was never opened.
std::string tokenize(std::string_view line, int& depth, std::vector<Token>& out) {
  // The depth is the caller's and outlives the call, so a parenthesis opened on one physical line
  // can be closed on a later one. Tokens already in out stay there when an error is returned.
  std::size_t i = 0;
  while (i < line.size()) {
    const char ch = line[i];
    if (ch == ';') break;
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      ++i;
    } else if (ch == '(') {
      ++depth;
      ++i;
    } else if (ch == ')') {
      if (--depth < 0) return "a closing parenthesis without an opening one";
      ++i;
    } else if (ch == '"') {
      // b stays on the opening quote so that the token keeps it. The loop below steps over a
      // backslash together with the character after it, so \" does not end the string, and
      // semicolons or parentheses inside quotes are plain text.
      const std::size_t b = i++;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' && i + 1 < line.size() ? 2 : 1;
      if (i >= line.size()) return "a quoted string that is never closed";
      ++i;
      out.push_back({std::string(line.substr(b, i - b)), true});
    } else {
      // A word also ends at a quote or a parenthesis, so "host(" gives the token "host" and then
      // raises the depth. No token is ever empty: a word has at least one character, a quoted
      // string its two quotes. Reader relies on that when it reads text[0].
      const std::size_t b = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != ';' &&
             line[i] != '(' && line[i] != ')' && line[i] != '"') {
        ++i;
      }
      out.push_back({std::string(line.substr(b, i - b)), false});
    }
  }
  return "";
}

bool isClass(const std::string& t) {
  const std::string u = upper(t);
  return u == "IN" || u == "CH" || u == "HS" || u == "CS";
}

bool isTypeWord(const std::string& t) {
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  for (char ch : t) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// An owner or $ORIGIN name against the origin in force: absolute, lower case.
std::string absolute(const std::string& name, const std::string& origin) {
  if (name == "@") return origin;
  const std::string n = vesktext::Lower(name);
  return n.back() == '.' ? n : n + "." + origin;
}

// Carries the state that one line hands to the next: origin, default TTL and last owner. Lines
// must therefore come in file order. A line that fails adds an error and leaves this state
// unchanged.
class Reader {
 public:
  Reader(const std::string& origin, int64_t ttl) : origin_(origin), ttl_(ttl) {}

  void line(const Logical& l, ZoneFile& out) {
    const std::vector<Token>& t = l.tokens;
    if (t.empty()) return;
    auto fail = [&](std::string why) { out.errors.push_back({l.line, shown(l.text), std::move(why)}); };
    std::size_t i = 0;
    // Directives are recognised only in the first column; an indented "$TTL" is read as a record
    // with a blank owner.
    if (!l.blankOwner && !t[0].quoted && t[0].text[0] == '$') return directive(l, fail);
    std::string owner;
    if (l.blankOwner) {
      if (lastOwner_.empty()) return fail("no owner name: the first record must name one");
      owner = lastOwner_;
    } else {
      if (t[0].quoted) return fail("an owner name cannot be quoted");
      owner = absolute(t[0].text, origin_);
      i = 1;
    }
    int64_t ttl = -1;
    bool classSeen = false;
    for (int k = 0; k < 2 && i < t.size() && !t[i].quoted; ++k) {
      if (ttl < 0 && std::isdigit(static_cast<unsigned char>(t[i].text[0]))) {
        ttl = ParseTTL(t[i].text);
        if (ttl < 0) return fail(t[i].text + " is neither a TTL nor a record type");
        ++i;
      } else if (!classSeen && isClass(t[i].text)) {
        if (upper(t[i].text) != "IN") return fail("class " + upper(t[i].text) + " is not served (only IN)");
        classSeen = true;
        ++i;
      }
    }
    if (i >= t.size()) return fail("no record type");
    if (t[i].quoted || !isTypeWord(t[i].text)) return fail(t[i].text + " is not a record type");
    const std::string type = upper(t[i].text);
    ++i;
    if (i >= t.size()) return fail("no value for the " + type + " record");
    std::string value;
    // Tokens are joined with single spaces, so a SOA spread over three lines becomes one value;
    // spaces inside quotes survive because the string is one token.
    for (; i < t.size(); ++i) value += (value.empty() ? "" : " ") + t[i].text;
    // Remembered only once the record is complete, so a blank owner refers to the last record that
    // was read successfully.
    lastOwner_ = owner;
    // -1 marks a missing TTL, so an explicit 0 is kept and not replaced by the default.
    out.records.push_back({l.line, owner, type, value, ttl < 0 ? ttl_ : ttl, origin_});
  }

 private:
  template <typename Fail>
  void directive(const Logical& l, Fail& fail) {
    const std::vector<Token>& t = l.tokens;
    const std::string name = upper(t[0].text);
    if (name == "$ORIGIN") {
      if (t.size() != 2 || t[1].quoted) return fail("$ORIGIN takes one domain name");
      // A relative $ORIGIN builds on the current one: "sub" under "example.com." gives
      // "sub.example.com.".
      origin_ = absolute(t[1].text, origin_);
    } else if (name == "$TTL") {
      const int64_t ttl = t.size() == 2 ? ParseTTL(t[1].text) : -1;
      if (ttl < 0) return fail("$TTL takes one TTL (3600, 1h, 1d)");
      // Affects later records only; those already stored keep the TTL they were given.
      ttl_ = ttl;
    } else if (name == "$INCLUDE") {
      fail("$INCLUDE is not supported: paste the included file's records instead");
    } else if (name == "$GENERATE") {
      fail("$GENERATE is not supported: list the records it would make");
    } else {
      fail("unknown directive " + t[0].text);
    }
  }

  std::string origin_;
  int64_t ttl_;
  std::string lastOwner_;
};

}  // namespace

int64_t ParseTTL(std::string_view s) {
  if (s.empty()) return -1;
  // n collects the digits of the current number, total the finished parts in seconds. For "1h30m",
  // 1 * 3600 gives 3600, then 30 * 60 adds 1800, making 5400.
  int64_t total = 0, n = 0;
  bool digits = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    if (std::isdigit(static_cast<unsigned char>(ch))) {
      n = n * 10 + (ch - '0');
      digits = true;
      if (n > kMaxTTL) return -1;
      continue;
    }
    int64_t unit = 0;
    switch (ch) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 604800; break;
      default: return -1;
    }
    // A unit needs a number directly before it, so "h" and "1hm" are both refused.
    if (!digits) return -1;
    total += n * unit;
    if (total > kMaxTTL) return -1;
    n = 0;
    digits = false;
  }
  // Digits left without a unit count as seconds: "3600" is 3600 and "1h30" is 3630.
  total += n;
  return total > kMaxTTL ? -1 : total;
}

ZoneFile ParseZoneFile(std::string_view text, const std::string& origin, int64_t defaultTTL) {
  ZoneFile out;
  Reader reader(origin, defaultTTL);
  Logical cur;
  int depth = 0;
  int lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view physical = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (depth == 0) {
      // A logical line takes the number of its first physical line, which is the one reported for
      // its record or error.
      cur = Logical{lineNo, std::string(physical), !physical.empty() && (physical[0] == ' ' || physical[0] == '\t'), {}};
    } else {
      cur.text += " ";
      cur.text += physical;
    }
    if (std::string why = tokenize(physical, depth, cur.tokens); !why.empty()) {
      // The broken logical line is dropped and the depth reset, so reading resumes with the next
      // physical line as a new one.
      out.errors.push_back({cur.line, shown(cur.text), why});
      depth = 0;
      cur = Logical{};
      continue;
    }
    if (depth == 0) reader.line(cur, out);
  }
  // The text ended inside parentheses: the collected tokens never reached the reader, so this
  // error is their only trace.
  if (depth > 0) out.errors.push_back({cur.line, shown(cur.text), "a parenthesis that is never closed"});
  return out;
}

}  // namespace vesksim
