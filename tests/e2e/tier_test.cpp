// The tier catalogue through the real binary.
#include <string>

#include "sim_fixture.hpp"

using e2e::Json;
using e2e::Member;
using veskjson::Value;

// Checks that the tier catalogue is printed as the whole document in JSON, with its default beside
// the tiers array, and as the rows of that array alone in a table.
class Tier : public e2e::SimTest {};

TEST_F(Tier, ListUnwrapsTheRowsOnATableOnly) {
  auto r = vesk({"tier", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value doc = Json(r.out);
  ASSERT_TRUE(doc.isObject());
  EXPECT_EQ(doc.getString("default"), "discovery");
  EXPECT_EQ(Member(doc, "tiers").isArray(), true);

  r = vesk({"tier", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out)[0], "BLOCK") << r.out;
  EXPECT_NE(r.out.find("  Standard  "), std::string::npos) << r.out;
  // The search covers cells as well as headers, so no row may contain this word.
  EXPECT_EQ(r.out.find("default"), std::string::npos) << "the catalogue's other members stay out of the table";
}
