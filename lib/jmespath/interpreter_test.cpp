// The evaluation budget: queries that multiply what they build end with an error at
// the budget, while real queries over large documents keep working.
#include <gtest/gtest.h>

#include <string>

#include "jmespath/jmespath.hpp"

namespace {

using jmespath::ErrorKind;
using veskjson::Value;

// expression, then "|<step>" n times, then tail: each [@,@] step doubles the result.
std::string doubling(int n, const std::string& step = "[@,@]", const std::string& tail = "") {
  std::string q = "@";
  for (int i = 0; i < n; ++i) q += "|" + step;
  return q + tail;
}

// A list answer of the size real ones have: n servers of a few members each.
Value servers(int n) {
  veskjson::Array a;
  for (int i = 0; i < n; ++i) {
    a.push_back(veskjson::Object{{"id", "srv-" + std::to_string(i)},
                                 {"name", "web-" + std::to_string(i)},
                                 {"status", "ACTIVE"},
                                 {"addresses", veskjson::Object{{"net", veskjson::Array{Value("10.0.0.1")}}}}});
  }
  return Value(std::move(a));
}

std::string errorOf(const std::string& expression, const Value& data, std::size_t budget) {
  try {
    jmespath::Expression::Compile(expression).Search(data, budget);
  } catch (const jmespath::Error& e) {
    return std::string(e.kind() == ErrorKind::TooLarge ? "too large: " : "other: ") + e.what();
  }
  return "(no error)";
}

TEST(Budget, MultiplyingQueriesEndAtIt) {
  const Value doc = veskjson::Parse(R"({"a":"some text","b":[1,2,3]})");
  const std::string past = "too large: the query builds more than 1 MiB (its evaluation limit)";
  const struct { const char* name; std::string expression; } cases[] = {
      {"the result copied out", doubling(40)},
      {"to_string of it", doubling(40, "[@,@]", "|to_string(@)")},
      {"flattened level by level", doubling(40, "[@,@]", "|[][][][][][][][][][][][][][][][][][][][][][][][]")},
      {"joined", doubling(40, "[@,@]", "|[][][][][][][][][][][][][][][][][][][][][][][][]|[*].a|join(',', @)")},
      {"merged", doubling(40, "{x:@,y:@}", "|merge(@, {z:@})")},
      {"a long text joined with itself", doubling(40, "join('', [to_string(@), to_string(@)])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.expression, doc, std::size_t{1} << 20), past);
  }
}

TEST(Budget, TheDefaultStopsTheShortQueryThatTookAllMemory) {
  EXPECT_EQ(errorOf(doubling(40, "[@,@]", "|to_string(@)"), Value(veskjson::Array{}), jmespath::kDefaultBudget),
            "too large: the query builds more than 256 MiB (its evaluation limit)");
}

// Equality over results that share their parts: the same result twice is equal at
// once, and two equal results built apart pay for every pair they visit, so neither
// takes time exponential in the query's length.
TEST(Budget, ComparisonsOfSharedResultsEndAtIt) {
  const Value doc = veskjson::Parse(R"({"a":"some text","b":[1,2,3]})");
  const std::string twice = "[" + doubling(30) + ", " + doubling(30) + "]";
  const std::string past = "too large: the query compares more than 1 MiB (its evaluation limit)";
  const struct { const char* name; std::string expression; std::string outcome; } cases[] = {
      {"the same result twice", doubling(30, "[@,@]", "|[0]==[1]"), "true"},
      {"the same result twice, unequal", doubling(30, "[@,@]", "|[0]!=[1]"), "false"},
      {"equal results built apart", twice + "|[0]==[1]", past},
      {"unequal", twice + "|[0]!=[1]", past},
      {"in contains", twice + "|contains([[0]], [1])", past},
      {"in a filter", "[" + twice + "][?[0]==[1]]", past},
      {"apart, differing at once", "[" + doubling(30) + ", " + doubling(30, "[@,@]", "|[@]") + "]|[0]==[1]", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = veskjson::Write(jmespath::Expression::Compile(c.expression).Search(doc, std::size_t{1} << 20));
    } catch (const jmespath::Error&) {
      got = errorOf(c.expression, doc, std::size_t{1} << 20);
    }
    EXPECT_EQ(got, c.outcome);
  }
  // The default budget ends such a query too, within a fraction of a second.
  EXPECT_EQ(errorOf(twice + "|[0]==[1]", doc, jmespath::kDefaultBudget),
            "too large: the query compares more than 256 MiB (its evaluation limit)");
}

// A budget far below the document's size still lets ordinary queries through: the
// document's own size counts, eight times over.
TEST(Budget, LargeDocumentsGetEightTimesTheirSize) {
  const Value doc = servers(5000);
  const std::size_t tiny = 4096;
  EXPECT_EQ(jmespath::Expression::Compile("@").Search(doc, tiny), doc);
  const Value projected = jmespath::Expression::Compile("[*].{id: id, ip: addresses.net[0]}").Search(doc, tiny);
  ASSERT_EQ(projected.asArray().size(), 5000u);
  EXPECT_EQ(projected.asArray()[4999].getString("id"), "srv-4999");
  EXPECT_EQ(jmespath::Expression::Compile("to_string(@)").Search(doc, tiny).asString().size(),
            veskjson::Write(doc).size());
  // Sixteen copies of it are more than eight.
  EXPECT_EQ(errorOf("[@,@]|[@,@]|[@,@]|[@,@]", doc, tiny).rfind("too large: ", 0), 0u);
}

}  // namespace
