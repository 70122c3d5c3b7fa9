// The YAML writer: exact output for chosen values, and proof through an
// independent parser that every output reads back as the value written.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "text/text.hpp"
#include "veskout/internal.hpp"
#include "veskout/veskout.hpp"

namespace veskout {
namespace {

using veskjson::Array;
using veskjson::Object;

Value parse(const char* json) { return veskjson::Parse(json); }

// Each expected text also fixes layout and key order. The input keys a10, a2, A come out as A, a2,
// a10. A key inside a sequence item starts two columns after its dash, while a collection nested
// under a key is indented four columns from that key, so "ports" sits at column 6 and its items at
// column 10.
TEST(WriteYAML, NestedDocuments) {
  const struct {
    const char* name;
    Value value;
    const char* want;
  } cases[] = {
      {"mappings and sequences at every depth",
       parse(R"({"name":"web","tags":["a","b"],"meta":{"a10":1,"a2":2,"A":null},
                 "servers":[{"id":"s1","ports":[80,443],"empty":{}},{"id":"s2","list":[]}],
                 "matrix":[[1,2],[]],"note":"line1\nline2\n"})"),
       "matrix:\n"
       "    - - 1\n"
       "      - 2\n"
       "    - []\n"
       "meta:\n"
       "    A: null\n"
       "    a2: 2\n"
       "    a10: 1\n"
       "name: web\n"
       "note: |\n"
       "    line1\n"
       "    line2\n"
       "servers:\n"
       "    - empty: {}\n"
       "      id: s1\n"
       "      ports:\n"
       "          - 80\n"
       "          - 443\n"
       "    - id: s2\n"
       "      list: []\n"
       "tags:\n"
       "    - a\n"
       "    - b\n"},
      {"top-level sequence of mappings with nested blocks",
       parse(R"([{"k":{"deep":[{"x":true}]},"script":"set -e\n  indented\nrun"},"plain"])"),
       "- k:\n"
       "      deep:\n"
       "          - x: true\n"
       "  script: |-\n"
       "      set -e\n"
       "        indented\n"
       "      run\n"
       "- plain\n"},
      {"texts that would read as something else are quoted, keys too",
       parse(R"({"bool":"yes","colon":"a: b","ctrl":"a\u0001b","dash":"- x","empty":"","exp":"1e3","hash":"#x",
                 "hex":"0x1F","inf":".inf","ip":"10.0.0.1","lead":" a","null":"~","num":"123","plain":"hello world",
                 "tab":"a\tb","uni":"größe","url":"http://x:8080/a#b","":"empty key","1":"digit key"})"),
       "\"\": empty key\n"
       "\"1\": digit key\n"
       "bool: \"yes\"\n"
       "colon: \"a: b\"\n"
       "ctrl: \"a\\x01b\"\n"
       "dash: \"- x\"\n"
       "empty: \"\"\n"
       "exp: \"1e3\"\n"
       "hash: \"#x\"\n"
       "hex: \"0x1F\"\n"
       "inf: \".inf\"\n"
       "ip: 10.0.0.1\n"
       "lead: \" a\"\n"
       "\"null\": \"~\"\n"
       "num: \"123\"\n"
       "plain: hello world\n"
       "tab: \"a\\tb\"\n"
       "uni: größe\n"
       "url: http://x:8080/a#b\n"},
      {"empty collections", Object{}, "{}\n"},
      {"empty sequence", Array{}, "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteYAML(c.value), c.want);
  }
}

// A string stays plain only if neither a YAML 1.2 nor a YAML 1.1 reader would take it for
// something else: "on" and "10:30" are quoted although 1.2 reads them as text. Literal blocks at
// the top level are indented by two columns, and the chomping sign records the final breaks: "|-"
// for none, "|" for one, "|+" for more.
TEST(WriteYAML, Scalars) {
  const struct {
    const char* name;
    Value value;
    const char* want;
  } cases[] = {
      {"null", Value(), "null\n"},
      {"true", Value(true), "true\n"},
      {"integer", Value(42), "42\n"},
      {"negative", Value(-7), "-7\n"},
      {"fraction", Value(2.5), "2.5\n"},
      {"large integral", Value(1e20), "100000000000000000000\n"},
      {"exponent keeps a point for YAML 1.1 readers", Value(1e21), "1.0e+21\n"},
      {"small", Value(1.5e-7), "1.5e-7\n"},
      {"negative zero", Value(-0.0), "-0.0\n"},
      {"infinity", Value(-INFINITY), "-.inf\n"},
      {"not a number", Value(NAN), ".nan\n"},
      {"plain text", Value("web-01"), "web-01\n"},
      {"1.1 boolean word", Value("on"), "\"on\"\n"},
      {"1.1 boolean letter", Value("N"), "\"N\"\n"},
      {"boolean in odd case", Value("tRUE"), "\"tRUE\"\n"},
      {"null word", Value("Null"), "\"Null\"\n"},
      {"merge key", Value("<<"), "\"<<\"\n"},
      {"1.1 integer with underscores", Value("1_000"), "\"1_000\"\n"},
      {"1.1 base 60", Value("10:30"), "\"10:30\"\n"},
      {"binary", Value("0b101"), "\"0b101\"\n"},
      {"octal", Value("0o17"), "\"0o17\"\n"},
      {"signed", Value("+1"), "\"+1\"\n"},
      {"point first", Value(".5"), "\".5\"\n"},
      {"date", Value("2024-01-02"), "\"2024-01-02\"\n"},
      {"version stays plain", Value("1.2.3"), "1.2.3\n"},
      {"document end", Value("..."), "\"...\"\n"},
      {"final colon", Value("a:"), "\"a:\"\n"},
      {"inner colon", Value("a:b"), "a:b\n"},
      {"comment", Value("a #b"), "\"a #b\"\n"},
      {"inner hash", Value("a#b"), "a#b\n"},
      {"trailing blank", Value("a "), "\"a \"\n"},
      {"quotes inside", Value("it's \"x\""), "it's \"x\"\n"},
      {"backslash", Value("'a\\b'"), "\"'a\\\\b'\"\n"},
      {"line separator", Value("a\u2028b"), "\"a\\u2028b\"\n"},
      {"next line", Value("a\u0085b"), "\"a\\u0085b\"\n"},
      {"byte order mark", Value("\ufeffa"), "\"\\ufeffa\"\n"},
      {"invalid UTF-8", Value("a\xff"), "\"a\\ufffd\"\n"},
      {"control characters", Value(std::string("\0\x1b\x7f", 3)), "\"\\0\\e\\x7f\"\n"},
      {"literal block, no final break", Value("a\nb"), "|-\n  a\n  b\n"},
      {"literal block, one final break", Value("a\n"), "|\n  a\n"},
      {"literal block, more final breaks", Value("a\n\n"), "|+\n  a\n\n"},
      {"literal block, leading empty line", Value("\na"), "|-\n\n  a\n"},
      {"literal block, empty middle line", Value("a\n\nb"), "|-\n  a\n\n  b\n"},
      {"only line breaks", Value("\n\n"), "\"\\n\\n\"\n"},
      {"trailing blank on a line", Value("a \nb"), "\"a \\nb\"\n"},
      {"carriage return", Value("a\r\nb"), "\"a\\r\\nb\"\n"},
      {"leading blank at the top needs quotes", Value(" a\nb"), "\" a\\nb\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteYAML(c.value), c.want);
  }
}

TEST(WriteYAML, IndentationIndicatorWhenTheFirstLineStartsWithABlank) {
  // The 4 states the block's indentation. Without it a reader would infer five columns from the
  // first line, which is four of indentation plus the text's own blank, and "b" at four columns
  // would then fall outside the block.
  EXPECT_EQ(WriteYAML(Object{{"k", " a\nb"}}), "k: |4-\n     a\n    b\n");
  // The empty first line doesn't settle the indentation, so the indicator depends on the first
  // line with text: two columns of indentation plus the two blanks of "  a" give the four columns
  // expected.
  EXPECT_EQ(WriteYAML(Array{Value("\n  a\n")}), "- |2\n\n    a\n");
}

// YAML lets a key written as "key: value" span at most 1024 characters. The 1100 used here exceed
// that, so the key needs the "? " form, with its value introduced by a colon on a line of its own.
TEST(WriteYAML, LongKeysUseTheExplicitForm) {
  const std::string key(1100, 'k');
  Object o;
  o.set(key, Value(Object{{"a", 1}}));
  EXPECT_EQ(WriteYAML(o), "? " + key + "\n:\n    a: 1\n");
}

// Leading zeros count only when everything else ties: "a01" sorts before "a1", yet "a1" sorts
// before "a01b" because the runs are equal in value and the first text ends there. "/" and ":" are
// the neighbours of the digits in ASCII and check that a digit against a non-digit is still
// ordered by character.
TEST(NaturalLess, DigitRunsCompareByValue) {
  const struct {
    const char* a;
    const char* b;
  } ascending[] = {
      {"a2", "a10"}, {"a", "a1"}, {"1", "a"}, {"A", "a"}, {"x9y", "x10a"}, {"v1.9", "v1.10"},
      {"a01", "a1"}, {"a1", "a01b"}, {"a", "b"}, {"99", "100"}, {"a0009", "a10"}, {"/", "0"},
      {"9", ":"}, {"", "0"},
  };
  for (const auto& c : ascending) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_TRUE(naturalLess(c.a, c.b));
    EXPECT_FALSE(naturalLess(c.b, c.a));
  }
  // Equal texts must not be less than each other. The key check in same() relies on this
  // strictness to catch a repeated key.
  EXPECT_FALSE(naturalLess("a10", "a10"));
}

// What a YAML 1.2 core-schema reader makes of a plain scalar.
enum class Plain { Null, Bool, Number, Text };

// Leaves i on the first character that ok refuses, so the caller can go on parsing from there. The
// result is false when not even one character matched.
bool digitsAt(const std::string& s, std::size_t& i, bool (*ok)(char)) {
  const std::size_t start = i;
  while (i < s.size() && ok(s[i])) ++i;
  return i > start;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return vesktext::HexDigit(c) >= 0; }

// Follows the core schema's number forms from left to right and accepts only if the whole text is
// used up. "1." and ".5" pass because digits on one side of the point are enough; "1e" fails for
// want of exponent digits, and "1.2.3" fails because the second point is left over.
bool coreNumber(const std::string& s) {
  for (const char* special : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
                              ".NaN", ".NAN"})
    if (s == special) return true;
  std::size_t i = 0;
  // Tested before the sign, since these two forms take none: "+0x1" goes down the decimal path,
  // stops at the "x" and is refused. A bare "0x" fails because no digit follows.
  if (s.starts_with("0o") || s.starts_with("0x")) {
    i = 2;
    return digitsAt(s, i, s[1] == 'o' ? oct : hex) && i == s.size();
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const bool whole = digitsAt(s, i, dec);
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digitsAt(s, i, dec);
  }
  if (!whole && !fraction) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digitsAt(s, i, dec)) return false;
  }
  return i == s.size();
}

// Case matters here, as in the core schema: "True" is a boolean but "tRUE" is text. Words such as
// "yes" are text as well, which is why same() also asks the parser's more lenient conversions.
Plain resolve(const std::string& s) {
  for (const char* w : {"", "~", "null", "Null", "NULL"})
    if (s == w) return Plain::Null;
  for (const char* w : {"true", "True", "TRUE", "false", "False", "FALSE"})
    if (s == w) return Plain::Bool;
  return coreNumber(s) ? Plain::Number : Plain::Text;
}

// Used to build failure messages, so a value that Write refuses must not throw out of the check;
// FormatDefault then supplies the text.
std::string show(const Value& v) {
  try {
    return veskjson::Write(v);
  } catch (const veskjson::WriteError&) {
    return veskjson::FormatDefault(v);
  }
}

// Checks that node holds exactly v; at names the place for the failure message.
::testing::AssertionResult same(const YAML::Node& node, const Value& v, const std::string& at) {
  auto fail = [&](const std::string& why) {
    return ::testing::AssertionFailure() << at << ": " << why << " (want " << show(v) << ")";
  };
  // yaml-cpp tags an untagged plain scalar "?" and a quoted or block one "!". This is the only
  // trace of the quoting left after parsing, and it tells the number 123 from the string "123".
  const bool plain = node.Tag() == "?";
  switch (v.kind()) {
    case veskjson::Kind::Null:
      if (!node.IsNull()) return fail("not null");
      return ::testing::AssertionSuccess();
    case veskjson::Kind::Bool:
      if (!node.IsScalar() || !plain || resolve(node.Scalar()) != Plain::Bool) return fail("not a plain boolean");
      if (node.as<bool>() != v.asBool()) return fail("boolean " + node.Scalar());
      return ::testing::AssertionSuccess();
    case veskjson::Kind::Number: {
      if (!node.IsScalar() || !plain || resolve(node.Scalar()) != Plain::Number)
        return fail("not a plain number: " + node.Scalar());
      const double got = node.as<double>(), want = v.asNumber();
      // NaN never equals itself, so it needs its own test. The comparison also treats 0 and -0.0
      // as equal; the sign of zero is pinned by the exact text in the Scalars test.
      if (!(got == want || (std::isnan(got) && std::isnan(want)))) return fail("number " + node.Scalar());
      return ::testing::AssertionSuccess();
    }
    case veskjson::Kind::String: {
      if (!node.IsScalar()) return fail("not a scalar");
      if (node.Scalar() != v.asString()) return fail("text " + veskjson::Quote(node.Scalar()));
      if (plain) {
        // Besides the core schema, nothing a lenient reader takes for a boolean or a
        // number may stay plain.
        bool b;
        double d;
        if (resolve(node.Scalar()) != Plain::Text || YAML::convert<bool>::decode(node, b) ||
            YAML::convert<double>::decode(node, d))
          return fail("plain text that reads as another type");
      }
      return ::testing::AssertionSuccess();
    }
    case veskjson::Kind::Array: {
      const Array& a = v.asArray();
      if (!node.IsSequence() || node.size() != a.size()) return fail("not a sequence of " + std::to_string(a.size()));
      for (std::size_t i = 0; i < a.size(); ++i) {
        auto r = same(node[i], a[i], at + "[" + std::to_string(i) + "]");
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    case veskjson::Kind::Object: {
      const Object& o = v.asObject();
      // Equal sizes, together with strictly ascending keys that must each exist in o, prove that
      // no member is missing, without a second loop over o.
      if (!node.IsMap() || node.size() != o.size()) return fail("not a mapping of " + std::to_string(o.size()));
      std::string previous;
      bool first = true;
      for (const auto& entry : node) {
        const Value key(entry.first.Scalar());
        // The expected key is made from the node's own text, so the text comparison can't fail for
        // a scalar key. What this call really checks is that a key reading as null, a boolean or a
        // number was quoted.
        auto r = same(entry.first, key, at + " key");
        if (!r) return r;
        // The first key has no predecessor. Without the guard a mapping that starts with the empty
        // key would fail, because previous is empty too and naturalLess is strict.
        if (!first && !naturalLess(previous, key.asString())) return fail("key order at " + veskjson::Quote(previous));
        first = false;
        previous = key.asString();
        const Value* member = o.find(key.asString());
        if (member == nullptr) return fail("unexpected key " + veskjson::Quote(key.asString()));
        r = same(entry.second, *member, at + "." + key.asString());
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
  }
  return fail("unknown kind");
}

::testing::AssertionResult readsBack(const Value& v) {
  const std::string text = WriteYAML(v);
  YAML::Node node;
  // A parse error becomes an ordinary test failure, so the message can show both the value and the
  // YAML that was refused.
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return ::testing::AssertionFailure() << "parse error " << e.what() << " for " << show(v) << " in\n" << text;
  }
  auto r = same(node, v, "$");
  if (!r) r << " in\n" << text;
  return r;
}

// Entries here and in kPieces must be valid UTF-8: the writer turns an invalid byte into U+FFFD,
// as the Scalars test shows, so such a text could not read back unchanged.
const char* const kTricky[] = {
    "123", "yes", "No", "~", "", " a", "a: b", "- x", "#x", "0x1F", "1e3", ".inf", "-.INF", ".NaN", "a\n", "a\nb",
    "a\n\n", " lead\nx", "x\n  indented\n", "\n\nx", "\n", "tab\there", "\tlead\nx", "x\n\ty", "ctrl\x01", "\x7f",
    "ünïcødé", "日本語", "😀", "a #b", "a:", "? q", "-", "---", "...", "<<", "=", "null", "NULL", "True", "off", "Y",
    "n", "1_000", "10:30", "0o17", "0b11", "+1", "-1", ".5", "1.", "2024-01-02", "2001-12-14t21:59:43.10-05:00",
    "1.2.3", "10.0.0.1", "'q'", "\"q\"", "%p", "@a", "`b", "|", "> x", "!tag", "&a", "*a", "[a]", "{a}", ",a", "a,b",
    "trail ", "\r\n", "line \nx", "x\n ", "\u0085", "\u2028", "\ufeffbom", "a\u00a0b", "a\\b", "k: v\n- item\n",
    "--- |\n", "#!\n#", "a\n...\nb", "a\n---\nb", "   \n  x", "0", "-0", "1e+21", "0x", "1e", "inf", "nan",
};

// The line break is listed twice to double its chance, which makes multi-line texts more frequent.
const char* const kPieces[] = {
    "a", "Z", "0", "7", " ", "  ", ":", ": ", "#", " #", "-", "?", "'", "\"", "\\", "\n", "\n", "\t", "\r", "ü", "日本",
    "😀", "\x01", "\x1b", "\x7f", "\u0085", "\u2028", ".", ",", "[", "]", "{", "}", "|", ">", "%", "@", "`", "&", "*",
    "!", "~", "e", "x", "_", "+", "yes", "null", "1e3", "0x", "1", "...", "---",
};

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  Value value(int depth) {
    // Kinds 0 to 3 are scalars. From depth 4 on only those can be drawn, so the recursion ends
    // with at most four collections inside one another.
    const int kind = pick(depth >= 4 ? 4 : 7);
    switch (kind) {
      case 0: return Value();
      case 1: return Value(pick(2) == 0);
      case 2: return Value(number());
      case 3: return Value(text());
      case 4:
      case 5: {
        Array a;
        for (int n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Object o;
        for (int n = pick(5); n > 0; --n) o.set(text(), value(depth + 1));
        return o;
      }
    }
  }

  std::string text() {
    // Two draws in five take a whole entry from kTricky; the others join zero to eight pieces, so
    // the empty string can come from here as well.
    if (pick(5) < 2) return kTricky[pick(std::size(kTricky))];
    std::string s;
    for (int n = pick(9); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  double number() {
    static const double kSpecial[] = {0, -0.0, 1, -1, 2.5, 1e21, 1e-7, 123456789.125, 5e-324, 1.7976931348623157e308,
                                      9007199254740993.0, 0.1, 1e20, -1e-300, INFINITY, -INFINITY, NAN};
    switch (pick(3)) {
      case 0: return kSpecial[pick(std::size(kSpecial))];
      case 1: return std::uniform_int_distribution<int>(-100000, 100000)(rng_);
      default: {
        double d;
        do {
          // Random bits reach every exponent, unlike a uniform range, which would hardly ever give
          // tiny numbers. Patterns that mean infinity or NaN are drawn again, as kSpecial already
          // covers them.
          const uint64_t bits = std::uniform_int_distribution<uint64_t>()(rng_);
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return d;
      }
    }
  }

 private:
  // Returns 0 to n - 1. n must be at least 1, because the distribution requires its lower bound
  // not to exceed its upper one.
  int pick(std::size_t n) { return std::uniform_int_distribution<int>(0, static_cast<int>(n) - 1)(rng_); }
  std::mt19937 rng_;
};

TEST(WriteYAMLRoundTrip, TrickyTextsInEveryPosition) {
  for (const char* t : kTricky) {
    const std::string s = t;
    SCOPED_TRACE(veskjson::Quote(s));
    // The position can change the form chosen: a text whose first line starts with a blank is
    // quoted at the top level but becomes a block with an indentation indicator under a key. Hence
    // each text is tried alone, as a member, as a key, and in nested sequences and mappings.
    EXPECT_TRUE(readsBack(Value(s)));
    EXPECT_TRUE(readsBack(Object{{"k", s}}));
    EXPECT_TRUE(readsBack(Object{{s, s}}));
    EXPECT_TRUE(readsBack(Array{Value(s), Value(Array{Value(s)})}));
    EXPECT_TRUE(readsBack(Array{Value(Object{{s, Value(Object{{s, s}})}, {"z", Array{Value(s)}}})}));
  }
}

TEST(WriteYAMLRoundTrip, LongKey) {
  Object o;
  o.set(std::string(1100, 'k'), Value(Object{{"a", Array{Value("x\ny")}}}));
  // At 1202 characters this key is over the limit for the short form, and its ": " also rules out
  // writing it plain.
  o.set(std::string(600, 'y') + ": " + std::string(600, 'z'), Value(1));
  EXPECT_TRUE(readsBack(Array{Value(o)}));
}

TEST(WriteYAMLRoundTrip, RandomValues) {
  // The fixed seed repeats the same values on every run with the same standard library, so the
  // index in the failure message is enough to find a value again.
  Gen gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    const Value v = gen.value(0);
    ASSERT_TRUE(readsBack(v)) << "value #" << i;
  }
}

TEST(WriteYAMLRoundTrip, RecordKeepsFieldOrder) {
  const Record record = {
      {"z_key", "zkey", Value("yes"), false},
      {"a_key", "akey", Value(""), true},
      {"m_key", "mkey", parse(R"({"b":[1],"a":"x\ny"})"), false},
  };
  std::ostringstream out;
  RenderRecord(out, "yaml", record);
  const YAML::Node node = YAML::Load(out.str());
  ASSERT_TRUE(node.IsMap());
  // The order is compared by hand because same() would demand sorted keys, and zkey before akey is
  // deliberately unsorted.
  std::vector<std::string> keys;
  for (const auto& e : node) keys.push_back(e.first.Scalar());
  EXPECT_EQ(keys, (std::vector<std::string>{"zkey", "akey", "mkey"}));
  EXPECT_TRUE(same(node["zkey"], Value("yes"), "zkey"));
  EXPECT_TRUE(same(node["akey"], Value(""), "akey"));
  // Only the record's own fields keep their order. Inside a field's value same() still expects
  // sorted keys, here a before b.
  EXPECT_TRUE(same(node["mkey"], record[2].value, "mkey"));
}

}  // namespace
}  // namespace veskout
