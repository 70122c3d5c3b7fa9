// The kit's message templates.
#include <gtest/gtest.h>

#include "sim/kit.hpp"

namespace {

TEST(Fill, ReplacesNamedPlaceholdersOnly) {
  const struct {
    const char* name;
    const char* tmpl;
    std::string want;
  } cases[] = {
      {"both names", "Volume {id} is '{state}'.", "Volume v1 is 'in-use'."},
      {"a name twice", "{id}/{id}", "v1/v1"},
      {"unknown name and stray braces stay", "{other} {id {} }{", "{other} {id {} }{"},
      {"open brace at the end", "at {", "at {"},
      {"name cut off at the end", "at {id", "at {id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vesksim::Fill(c.tmpl, {{"id", "v1"}, {"state", "in-use"}}), c.want);
  }
  EXPECT_EQ(vesksim::Fill("{a}", {{"a", "{a}"}}), "{a}");
}

// The 422 a body's checks answer: every problem at once, located under "body".
TEST(FieldChecks, GathersEveryProblemIntoOne422) {
  using veskjson::Value;
  const struct {
    const char* name;
    const char* body;
    const char* detail;  // the answer's detail list; empty: no refusal
  } cases[] = {
      {"all well", R"({"name":"a","size":3,"on":true,"tags":["x"],"sub":{"days":7}})", ""},
      {"optional members absent", R"({"name":"a","size":1})", ""},
      {"required members absent", R"({})",
       R"([{"loc":["body","name"],"msg":"Field required","type":"missing"},)"
       R"({"loc":["body","size"],"msg":"Field required","type":"missing"}])"},
      {"wrong types", R"({"name":1,"size":"3","on":"yes","tags":"x","sub":[]})",
       R"([{"loc":["body","name"],"msg":"Input should be a valid string","type":"string_type"},)"
       R"({"loc":["body","size"],"msg":"Input should be a valid integer","type":"int_type"},)"
       R"({"loc":["body","on"],"msg":"Input should be a valid boolean","type":"bool_type"},)"
       R"({"loc":["body","tags"],"msg":"Input should be a valid list","type":"list_type"},)"
       R"({"loc":["body","sub"],"msg":"Input should be a valid dictionary","type":"dict_type"}])"},
      {"ranges, fractions, list elements and nested members",
       R"({"name":"a","size":1e300,"tags":["x",2],"sub":{"days":0.5}})",
       R"([{"loc":["body","size"],"msg":"Input should be less than or equal to 5","type":"less_than_equal"},)"
       R"({"loc":["body","tags",1],"msg":"Input should be a valid string","type":"string_type"},)"
       R"({"loc":["body","sub","days"],"msg":"Input should be a valid integer, got a number with a fractional part","type":"int_from_float"}])"},
      {"below the minimum", R"({"name":"a","size":-1,"sub":{"days":0}})",
       R"([{"loc":["body","size"],"msg":"Input should be greater than or equal to 1","type":"greater_than_equal"},)"
       R"({"loc":["body","sub","days"],"msg":"Input should be greater than or equal to 1","type":"greater_than_equal"}])"},
  };
  vesksim::Router router;
  vesksim::World world(vesksim::Settings{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const veskjson::Object body = veskjson::Parse(c.body).asObject();
    vesksim::FieldChecks checks(body);
    checks.text("name", true);
    checks.integer("size", true, 1, 5);
    checks.boolean("on", false);
    checks.texts("tags", false);
    if (auto sub = checks.object("sub", false)) sub->integer("days", true, 1, 30);
    vesksim::Request req;
    vesksim::Response res;
    vesksim::Call call{req, res, world, router, {}, vesksim::Clock::now()};
    const bool refused = checks.refuse(call);
    EXPECT_EQ(refused, *c.detail != '\0');
    if (refused) {
      EXPECT_EQ(res.status, 422);
      EXPECT_EQ(veskjson::Parse(res.body), Value(veskjson::Object{{"detail", veskjson::Parse(c.detail)}}));
    }
  }
}

}  // namespace

// Removing a resource by its own id: the id lives in the resource the erase destroys.
TEST(Collection, EraseByTheResourcesOwnID) {
  using namespace vesksim;
  Collection col;
  for (const char* id : {"a", "b", "c"}) {
    Resource r;
    r.id = id;
    col.insert(std::move(r));
  }
  Resource* b = col.get("b", Clock::now());
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(col.erase(b->id));
  std::vector<std::string> left;
  for (Resource* r : col.list("", Clock::now())) left.push_back(r->id);
  EXPECT_EQ(left, (std::vector<std::string>{"a", "c"}));
}
