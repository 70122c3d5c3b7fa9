#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "json/stream.hpp"

using veskjson::Value;

TEST(Json, RoundTripsThroughWriter) {
  const std::string longhandTiny = "0." + std::string(400, '0') + "1";
  const struct { const char* name; const char* in; const char* compact; } cases[] = {
      {"keys sorted", R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {"repeated key keeps last", R"({"a":1,"a":2})", R"({"a":2})"},
      {"big integer becomes nearest double", "9007199254740993", "9007199254740992"},
      {"tiny exponent", "0.0000001", "1e-7"},
      {"large exponent", "1e21", "1e+21"},
      {"just below exponent", "123456789012345678901", "123456789012345680000"},
      {"fraction", "2.5", "2.5"},
      {"negative zero", "-0.0", "-0"},
      {"html kept", R"("<a&b>")", R"("<a&b>")"},
      {"escapes", R"("\u0001\n\t\"\\")", R"("\u0001\n\t\"\\")"},
      {"line separator escaped", "\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"empty containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
      {"uint64 beyond int64", "18446744073709551615", "18446744073709552000"},
      {"beyond uint64", "1e400", ""},
      {"below the smallest double", "1e-400", "0"},
      {"below the smallest double, capital E", "1E-400", "0"},
      {"below the smallest double, negative", "-2.5E-999", "-0"},
      {"below the smallest double, written out", longhandTiny.c_str(), "0"},
      {"beyond the largest double, capital E", "-1E+400", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!*c.compact) {
      EXPECT_THROW(veskjson::Write(veskjson::Parse(c.in)), veskjson::WriteError);
      continue;
    }
    EXPECT_EQ(veskjson::Write(veskjson::Parse(c.in)), c.compact);
  }
}

TEST(Json, IndentAndHTMLEscape) {
  Value v = veskjson::Parse(R"({"x":[1,{"y":"<&>"}],"e":[]})");
  EXPECT_EQ(veskjson::Write(v, {2, false}), "{\n  \"e\": [],\n  \"x\": [\n    1,\n    {\n      \"y\": \"<&>\"\n    }\n  ]\n}");
  EXPECT_EQ(veskjson::Write(v, {0, true}), R"({"e":[],"x":[1,{"y":"\u003c\u0026\u003e"}]})");
}

// Plain text is passed over in wide steps; a byte that needs escaping must be caught
// wherever it stands in the step, and next to others.
TEST(Json, EscapesAtEveryPositionOfLongText) {
  const struct {
    const char* name;
    std::string raw;
    std::string plain, html;  // how it is written without and with HTML escaping
  } cases[] = {
      {"quote", "\"", "\\\"", "\\\""},
      {"backslash", "\\", "\\\\", "\\\\"},
      {"newline", "\n", "\\n", "\\n"},
      {"control", "\x1f", "\\u001f", "\\u001f"},
      {"NUL", std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"space and DEL stay", " \x7f", " \x7f", " \x7f"},
      {"angle brackets and ampersand", "<&>", "<&>", "\\u003c\\u0026\\u003e"},
      {"two-byte character", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"line separator", "\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"invalid byte", "\xff", "\\ufffd", "\\ufffd"},
      {"cut sequence", "\xe2\x80", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 17; ++at) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
      const std::string before(at, 'a'), after(17 - at, 'z');
      const Value v(before + c.raw + after);
      EXPECT_EQ(veskjson::Write(v), "\"" + before + c.plain + after + "\"");
      EXPECT_EQ(veskjson::Write(v, {0, true}), "\"" + before + c.html + after + "\"");
    }
  }
}

TEST(Json, MalformedInputFailsCleanly) {
  const char* cases[] = {"", "   ", "{", "[1,]", "{\"a\" 1}", "tru", "1 2", "\"abc", "{\"a\":1}}"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_THROW(veskjson::Parse(c), veskjson::ParseError);
  }
  std::string deep(100000, '[');
  EXPECT_THROW(veskjson::Parse(deep), veskjson::ParseError);
  std::string ok(veskjson::kMaxDepth, '[');
  ok += std::string(veskjson::kMaxDepth, ']');
  EXPECT_NO_THROW(veskjson::Parse(ok));
}

TEST(Json, FirstByteThatIsNotUTF8) {
  const struct {
    const char* name;
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"empty", "", std::string::npos},
      {"ASCII and beyond", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x91", std::string::npos},
      {"Latin-1", "caf\xe9", 3},
      {"cut inside a character", "ab\xe2\x9c", 2},
      {"a lone continuation byte", "\x80", 0},
      {"an overlong form", "x\xc0\xaf", 1},
      {"a surrogate half", "ok\xed\xa0\x80", 2},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(veskjson::InvalidUTF8Offset(c.text), c.offset);
  }
}

TEST(Json, DefaultTextForm) {
  EXPECT_EQ(veskjson::FormatDefault(veskjson::Parse(R"({"b":[1,"x",null],"a":true})")), "map[a:true b:[1 x <nil>]]");
  EXPECT_EQ(veskjson::FormatDefault(Value(1e21)), "1e+21");
  EXPECT_EQ(veskjson::FormatDefault(Value(123456789.0)), "123456789");
  EXPECT_EQ(veskjson::FormatDefault(Value(0.00001)), "1e-05");
  EXPECT_EQ(veskjson::Quote("a\"b\\\n\x01"), R"("a\"b\\\n\x01")");
}

TEST(Json, PlainNumbersNeverUseExponent) {
  EXPECT_EQ(veskjson::FormatPlainNumber(0.0000001), "0.0000001");
  EXPECT_EQ(veskjson::FormatPlainNumber(1e21), "1000000000000000000000");
}

// Mutated documents either parse (and then survive a write/read round trip) or fail
// with ParseError: never a crash or another exception.
TEST(Json, MutatedInputNeverCrashes) {
  const std::string seed =
      R"({"servers":[{"id":"a1","name":"web \u00e9","n":-1.5e3,"ok":true,"tags":[null,"x",{"k":[]}]}],"next":"m"})";
  const char alphabet[] = "{}[]\",:\\u0123456789eE+-.tfnrulsa \n\x01\xc3\xa9\xff";
  uint32_t rng = 12345;
  auto next = [&rng] {
    rng = rng * 1664525u + 1013904223u;
    return rng >> 8;
  };
  for (int i = 0; i < 5000; ++i) {
    std::string doc = seed;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < edits; ++k) {
      const std::size_t at = next() % (doc.size() + 1);
      const char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0: doc.insert(doc.begin() + static_cast<long>(at), c); break;
        case 1: if (at < doc.size()) doc.erase(at, 1); break;
        default: if (at < doc.size()) doc[at] = c;
      }
    }
    try {
      const Value v = veskjson::Parse(doc);
      EXPECT_EQ(veskjson::Parse(veskjson::Write(v)), v) << doc;
    } catch (const veskjson::ParseError&) {
    } catch (const veskjson::WriteError&) {
      // A mutation can make a number overflow to infinity, which JSON cannot carry.
    }
  }
}

// The stream writer gives the same bytes as the text writer, across the seams of its
// buffer (documents and single texts longer than it, escapes at every offset), and
// writes nothing at all for a document JSON cannot carry.
TEST(Json, StreamWriterMatchesTextWriter) {
  veskjson::Array many;
  for (int i = 0; i < 3000; ++i) {
    std::string text(static_cast<std::size_t>(i % 37), 'x');
    text.insert(static_cast<std::size_t>(i % 5) * text.size() / 5, i % 2 ? "\"\n\xc3\xa9\x01<" : "\xe2\x80\xa8\xff\\");
    many.push_back(veskjson::Object{{"id", i}, {"text", text}, {"n", -i * 1.5}, {"ok", i % 3 == 0}});
  }
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"a document larger than the buffer", Value(many)},
      {"one text larger than the buffer", Value(std::string(200000, 'a') + "\"" + std::string(70000, 'b'))},
      {"integers at the edges of exactness", veskjson::Parse("[0, -0.0, 1, -1, 9007199254740991, 9007199254740992, "
                                                             "-9007199254740993, 1e15, 123456789012345678]")},
      {"fractions and exponents", veskjson::Parse("[0.1, -2.5, 1e-7, 1e21, 5e-324, 1.7976931348623157e308]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const veskjson::WriteOptions opts : {veskjson::WriteOptions{0, false}, {2, false}, {0, true}}) {
      std::ostringstream out;
      veskjson::WriteTo(out, c.value, opts);
      EXPECT_EQ(out.str(), veskjson::Write(c.value, opts));
    }
  }
  EXPECT_EQ(veskjson::Write(veskjson::Parse("[-0.0, 9007199254740993, 1e15]")), "[-0,9007199254740992,1000000000000000]");

  std::ostringstream out;
  Value bad = many;
  bad.asArray().back().asObject().set("n", std::nan(""));
  EXPECT_THROW(veskjson::WriteTo(out, bad, {2, false}), veskjson::WriteError);
  EXPECT_EQ(out.str(), "");
}
