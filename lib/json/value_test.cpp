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

namespace {

// A list large enough for the parser to keep its texts in an arena: objects that share
// their keys, texts of every length up to beyond what an arena piece takes, escapes,
// and a repeated key whose first text is dropped while the document is being built.
std::string arenaDocument() {
  std::string doc = "[";
  for (int i = 0; i < 400; ++i) {
    if (i) doc += ',';
    doc += R"({"id":"server-)" + std::to_string(i) + R"(","status":"ACTIVE","name":"web \u00e9 )" +
           std::string(static_cast<std::size_t>(i * 13 % 5000), 'n') + R"(","dup":"first","dup":"second","tags":["a","",")" + std::to_string(i) +
           R"("],"":)" + std::to_string(i) + "}";
  }
  return doc + "]";
}

}  // namespace

// Values copied or moved out of a parsed document stay whole after the document is
// gone, whichever way they left it; the keys of a document are held once.
TEST(JsonTree, ValuesOutliveTheirDocument) {
  const std::string doc = arenaDocument();
  ASSERT_GT(doc.size(), 64u << 10);
  Value copied, moved;
  veskjson::Object member;
  veskjson::Array texts;
  std::string_view sharedKey;
  {
    Value list = veskjson::Parse(doc);
    veskjson::Array& items = list.asArray();
    ASSERT_EQ(items.size(), 400u);
    // One key block for "status" in every object of the document.
    sharedKey = items[0].asObject().begin()[4].first.view();
    ASSERT_EQ(sharedKey, "status");
    EXPECT_EQ(items[399].asObject().begin()[4].first.data(), sharedKey.data());
    for (const Value& item : items) texts.push_back(*item.get("name"));
    copied = items[7];
    moved = std::move(items[399]);
    for (const auto& [k, v] : items[398].asObject()) member.set(k, v);
    EXPECT_NE(list, veskjson::Parse(doc)) << "one item moved out";
    items[399] = moved;
    EXPECT_EQ(list, veskjson::Parse(doc));
  }
  EXPECT_EQ(copied.getString("id"), "server-7");
  EXPECT_EQ(copied.getString("dup"), "second");
  EXPECT_EQ(moved.getString("id"), "server-399");
  EXPECT_EQ(moved.get("tags")->asArray()[2].asString(), "399");
  EXPECT_EQ(member.find("")->asNumber(), 398);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const veskjson::Text t = texts[i].asString();
    ASSERT_EQ(t.size(), 7 + i * 13 % 5000) << i;
    EXPECT_EQ(t.c_str()[t.size()], '\0') << "texts stay NUL-terminated";
  }
  EXPECT_EQ(veskjson::Write(copied), veskjson::Write(veskjson::Parse(veskjson::Write(copied))));
}

// The array and object blocks behave as the containers they replace, including when an
// element added is one of the array's own and the block has to grow.
TEST(JsonTree, ContainersKeepOrderAndValues) {
  veskjson::Array a;
  for (int i = 0; i < 10; ++i) a.push_back(Value(std::to_string(i)));
  for (int i = 0; i < 20; ++i) a.push_back(a[static_cast<std::size_t>(i)]);
  EXPECT_EQ(a.size(), 30u);
  EXPECT_EQ(a[29].asString(), "9");
  a.erase(a.begin() + 1, a.begin() + 9);
  a.insert(a.begin(), Value(true));
  const veskjson::Array extra{Value(1), Value(nullptr)};
  a.insert(a.begin() + 2, extra.begin(), extra.end());
  EXPECT_EQ(veskjson::Write(Value(veskjson::Array(a.begin(), a.begin() + 6))), R"([true,"0",1,null,"9","0"])");
  a.resize(2);
  EXPECT_EQ(veskjson::Write(Value(a)), R"([true,"0"])");

  veskjson::Object o{{"b", 1}, {"a", "x"}, {"c", veskjson::Object{{"z", 2}}}};
  o["aa"] = Value("y");
  o.set("b", Value(veskjson::Array{}));
  EXPECT_TRUE(o.erase("c"));
  EXPECT_FALSE(o.erase("c"));
  EXPECT_EQ(veskjson::Write(Value(o)), R"({"a":"x","aa":"y","b":[]})");
  veskjson::Object unsorted;
  for (const char* k : {"m", "b", "m", "a"}) unsorted.appendUnsorted(k, Value(k));
  unsorted.appendUnsorted("m", Value(3));
  unsorted.finish();
  EXPECT_EQ(veskjson::Write(Value(unsorted)), R"({"a":"a","b":"b","m":3})");
}

// The text of a temporary value is handed out as a copy, never as a view of what is
// about to go.
TEST(JsonTree, TextOfATemporaryIsACopy) {
  static_assert(std::is_same_v<decltype(veskjson::Parse("\"x\"").asString()), std::string>);
  const Value v("abc");
  static_assert(std::is_same_v<decltype(v.asString()), veskjson::Text>);
  const std::string joined = "<" + v.asString() + ">";
  EXPECT_EQ(joined, "<abc>");
  EXPECT_STREQ(v.asString().c_str(), "abc");
}
