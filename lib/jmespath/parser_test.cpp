// Error reporting, nesting limits and behaviour the compliance suite leaves open.
#include <gtest/gtest.h>

#include <string>

#include "jmespath/jmespath.hpp"

namespace {

using jmespath::ErrorKind;
using veskjson::Value;

// Positions are zero-based byte offsets. In "foo[?]" the stray ']' is at 5, "foo." ends at 4,
// which is its length, and an unterminated raw string is reported where its quote opens. Unknown
// function and arity errors carry no position.
TEST(Errors, CompileErrorsNameKindAndPosition) {
  const struct {
    const char* expression;
    ErrorKind kind;
    // Compared with the whole of what(), so rewording a message in the parser breaks its case
    // here.
    const char* message;
  } cases[] = {
      {"foo[?]", ErrorKind::Syntax, "syntax error at position 5: unexpected token ']'"},
      {"foo.", ErrorKind::Syntax, "syntax error at position 4: unexpected end of expression"},
      {"a ? b", ErrorKind::Syntax, "syntax error at position 2: unexpected character '?'"},
      {"foo\xE2\x82\xAC", ErrorKind::Syntax, "syntax error at position 3: unexpected character '\xE2\x82\xAC'"},
      {"a = b", ErrorKind::Syntax, "syntax error at position 2: unexpected character '=' (did you mean '=='?)"},
      {"name == 'web", ErrorKind::Syntax, "syntax error at position 8: unterminated raw string"},
      {"\"to_string\"(@)", ErrorKind::Syntax, "syntax error at position 11: a function name cannot be quoted"},
      {"(foo)(@)", ErrorKind::Syntax, "syntax error at position 5: unexpected token '('"},
      {"length(@,)", ErrorKind::Syntax, "syntax error at position 9: unexpected token ')'"},
      {"a || nope(@)", ErrorKind::UnknownFunction, "unknown function: nope()"},
      {"length(a, b)", ErrorKind::InvalidArity, "invalid arity: length() takes 1 argument, got 2"},
      {"merge()", ErrorKind::InvalidArity, "invalid arity: merge() takes at least 1 argument, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    try {
      jmespath::Expression::Compile(c.expression);
      // Reached only if Compile() did not throw. ADD_FAILURE records the failure and lets the loop
      // go on to the next case.
      ADD_FAILURE() << "compiled";
    } catch (const jmespath::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // The std::string makes this a comparison of text. Two const char* operands would be
      // compared by address.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The backticks are well formed but the JSON between them is not, and a literal of nothing but
// spaces counts as broken too. The error must come from Compile(), before there is any data to
// search.
TEST(Errors, BrokenJSONLiteralIsSyntaxError) {
  for (const char* expr : {"`[1, 2`", "`{\"a\": }`", "`   `"}) {
    SCOPED_TRACE(expr);
    try {
      jmespath::Expression::Compile(expr);
      ADD_FAILURE() << "compiled";
    } catch (const jmespath::Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Syntax);
      // Searching backwards from index 0 can match only at the very start, so a result of 0 means
      // the message has this prefix. The JSON parser's own wording after it is left open.
      EXPECT_EQ(std::string(e.what()).rfind("syntax error at position 0: ", 0), 0u) << e.what();
    }
  }
}

// The expression compiles, since only the data shows that the array mixes a number with a string.
// The message counts arguments from 1.
TEST(Errors, RuntimeTypeErrorNamesArgumentAndTypes) {
  try {
    jmespath::Search("sum(@)", veskjson::Parse(R"([1, "a"])"));
    ADD_FAILURE() << "evaluated";
  } catch (const jmespath::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidType);
    EXPECT_EQ(std::string(e.what()),
              "invalid type for argument 1 of sum(): expected array[number], got array of mixed types");
  }
}

// Hostile nesting must end in a syntax error, never in a stack overflow.
TEST(Nesting, DeepInputIsRefused) {
  const std::size_t n = 100000;
  // The first four shapes open a level per character or operator. The last two, chains of "||" and
  // of "[*].a", look flat but have to hit the same limit.
  const std::string inputs[] = {
      std::string(n, '(') + "a" + std::string(n, ')'),
      std::string(n, '[') + "a" + std::string(n, ']'),
      std::string(n, '!') + "a",
      [&] {
        // The space keeps the operators apart: without it two neighbours would read as the "&&"
        // token.
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "& ";
        return s + "a";
      }(),
      [&] {
        std::string s = "a";
        for (std::size_t i = 0; i < n; ++i) s += " || a";
        return s;
      }(),
      [&] {
        std::string s = "a";
        for (std::size_t i = 0; i < n; ++i) s += "[*].a";
        return s;
      }(),
  };
  for (const auto& expr : inputs) {
    // These expressions run to over 100000 characters, so the trace shows just the first 20,
    // enough to tell the shapes apart.
    SCOPED_TRACE(expr.substr(0, 20));
    try {
      jmespath::Expression::Compile(expr);
      ADD_FAILURE() << "compiled";
    } catch (const jmespath::Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Syntax);
      EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << e.what();
    }
  }
}

// Nesting just inside the limit still evaluates: the limit also bounds the evaluator's stack.
TEST(Nesting, DeepButAllowedExpressionsEvaluate) {
  // The expected value of the "!" case depends on whether this is even, so it is computed from n
  // below.
  const int n = 120;
  // Repeats open and close n times around a single inner. With n = 2, "not_null(" and ")" around
  // "a" give "not_null(not_null(a))".
  auto wrap = [&](const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  const Value data = veskjson::Parse(R"({"a": [1]})");
  EXPECT_EQ(jmespath::Search(wrap("not_null(", "a", ")"), data), *data.get("a"));
  // The innermost list [a] has one element, so its length is 1. The next level measures [1], which
  // is 1 again, and so on outwards.
  EXPECT_EQ(jmespath::Search(wrap("length([", "a", "])"), data), Value(1));
  EXPECT_EQ(jmespath::Search(wrap("{k: ", "a", "}.k"), data), *data.get("a"));
  // The non-empty array is truthy and 120 negations cancel out in pairs, giving true.
  EXPECT_EQ(jmespath::Search(wrap("!", "a", ""), data), Value(n % 2 == 0));
}

// Long flat chains are not nesting: they compile and evaluate.
TEST(Nesting, LongPathsAndPipelinesWork) {
  // The starting path resolves to 1. The first ".b" asks a number for a member and yields null,
  // and the remaining steps keep it null, while " | @" hands its input on unchanged.
  const Value data = veskjson::Parse(R"({"a": {"a": {"a": [[[1]]]}}})");
  std::string path = "a.a.a[0][0][0]";
  std::string pipeline = "a";
  for (int i = 0; i < 20000; ++i) {
    path += ".b";
    pipeline += " | @";
  }
  EXPECT_EQ(jmespath::Search(path, data), Value());
  EXPECT_EQ(jmespath::Search(pipeline, data), *data.get("a"));
}

TEST(Search, Behaviour) {
  const Value data = veskjson::Parse(R"({
    "x": [{"a": 1, "b": 2}, {"a": 3, "b": 4}, {"a": 2, "b": 6}],
    "words": ["\u00e9t\u00e9", "zoo", "apple", "\ud83d\ude00"],
    "nested": [[1, [2]], [[3]], 4]
  })");
  // The wanted results are JSON text, parsed before comparing, so spacing and member order in them
  // do not matter. For sort_by(x, &a)[::-1].b, ordering by a gives b as 2, 6, 4, and reversing
  // gives 4, 6, 2. The string cases count and reverse code points, not bytes: the emoji has length
  // 1.
  const struct {
    const char* expression;
    const char* want;
  } cases[] = {
      {"x[?[a, b] == `[1, 2]`].a", "[1]"},
      {"contains(x[*].a, `3`)", "true"},
      {"sort_by(x, &a)[::-1].b", "[4, 6, 2]"},
      {"x[*].[a, b] == `[[1, 2], [3, 4], [2, 6]]`", "true"},
      {"nested[][]", "[1, 2, 3, 4]"},
      {"max_by(x, &b).a", "2"},
      {"sort(words)", "[\"apple\", \"zoo\", \"\u00e9t\u00e9\", \"\U0001F600\"]"},
      {"words[].length(@)", "[3, 3, 5, 1]"},
      {"reverse(words[0])", "\"\u00e9t\u00e9\""},
      {"reverse('a\u00e9\U0001F600')", "\"\U0001F600\u00e9a\""},
      {"to_number('1e400')", "null"},
      {"to_number(' 1')", "null"},
      {"to_number('-2.5e1')", "-25"},
      {"to_string(x[0])", "\"{\\\"a\\\":1,\\\"b\\\":2}\""},
      {"`foo`", "\"foo\""},
      {"{first: x[0].a, rest: x[1:].a}", "{\"first\": 1, \"rest\": [3, 2]}"},
      {"x[-1].b", "6"},
      {"x[?a > `1`] | length(@)", "2"},
      // Objects built by {...} before they are materialised.
      {"{b: x[0].b, a: x[0].a} == x[0]", "true"},
      {"{a: `null`} == {b: `null`}", "false"},
      {"{k: `1`, k: `2`}", "{\"k\": 2}"},
      {"keys({b: `1`, a: `2`})", "[\"a\", \"b\"]"},
      {"{b: `1`, a: `2`}.*", "[2, 1]"},
      {"{b: `1`, a: `2`} | [a, b, length(@), values(@)]", "[2, 1, 2, [2, 1]]"},
      {"merge(x[0], {a: `9`, c: x[1]})", "{\"a\": 9, \"b\": 2, \"c\": {\"a\": 3, \"b\": 4}}"},
      {"to_string({b: `1`, a: x[:1].a})", "\"{\\\"a\\\":[1],\\\"b\\\":1}\""},
      {"contains([{a: `1`}], x[0] | {a: a})", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(jmespath::Search(c.expression, data), veskjson::Parse(c.want));
  }
}

// One compiled expression serves three different inputs, so nothing from one search may leak into
// the next. A filter with no match gives an empty array, but a filter applied to an object gives
// null.
TEST(Search, CompiledExpressionIsReusable) {
  const auto expr = jmespath::Expression::Compile("[?status == 'ACTIVE'].name");
  EXPECT_EQ(expr.Search(veskjson::Parse(R"([{"status": "ACTIVE", "name": "a"}])")), veskjson::Parse(R"(["a"])"));
  EXPECT_EQ(expr.Search(veskjson::Parse(R"([{"status": "ERROR", "name": "b"}])")), veskjson::Parse("[]"));
  EXPECT_EQ(expr.Search(veskjson::Parse(R"({"status": "ACTIVE"})")), Value());
}

}  // namespace

// Random token soup either compiles or fails with a jmespath::Error, and whatever
// compiles evaluates to a value or a jmespath::Error: never a crash.
TEST(Fuzz, TokenSoupNeverCrashes) {
  const char* tokens[] = {"foo", "bar", ".", "[", "]", "*", "?", "==", "!=", "<", ">=", "&&", "||", "!", "|", "@",
                          "&", "(", ")", "{", "}", ":", ",", "'x'", "`1`", "`\"s\"`", "\"q\"", "-1", "0", "2",
                          "length", "sort_by", "max_by", "keys", "[]", "[?", "to_string", "join", "' '"};
  const veskjson::Value data = veskjson::Parse(
      R"({"foo":[{"bar":1,"x":"a"},{"bar":2,"x":"b"}],"bar":{"foo":[3,2,1]},"x":"s"})");
  // A fixed seed makes the run repeat the same expressions, so a failure can be reproduced.
  uint32_t rng = 777;
  auto next = [&rng] {
    // Unsigned arithmetic wraps modulo 2^32, as the generator needs. The low bits of such a
    // sequence repeat after short periods, so the lowest eight are dropped before the modulo below
    // uses the result.
    rng = rng * 1664525u + 1013904223u;
    return rng >> 8;
  };
  for (int i = 0; i < 5000; ++i) {
    std::string expr;
    const int n = 1 + static_cast<int>(next() % 8);
    // Tokens are joined without spaces, so neighbours can fuse: "foo" and "bar" become one name,
    // and two "|" become "||".
    for (int k = 0; k < n; ++k) expr += tokens[next() % (sizeof tokens / sizeof tokens[0])];
    try {
      auto e = jmespath::Expression::Compile(expr);
      // The result is dropped because any value will do. An exception of another type is not
      // caught here and fails the test.
      e.Search(data);
    } catch (const jmespath::Error&) {
    }
  }
}
