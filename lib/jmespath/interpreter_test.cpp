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
