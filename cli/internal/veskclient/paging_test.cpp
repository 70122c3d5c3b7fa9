#include "veskclient/paging.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"

using veskclient::PeekPage;

namespace {

// What the walk reads from the decoded page: the list's size and its last "id" text.
struct Decoded {
  std::size_t items = 0;
  std::string lastID;
};

Decoded decoded(const std::string& body, std::string_view listKey) {
  // The list as the walk unwraps it: the member under listKey, else the document.
  const veskjson::Value doc = veskjson::Parse(body);
  const veskjson::Value list = doc.get(listKey) ? *doc.get(listKey) : doc;
  Decoded d;
  if (!list.isArray()) return d;
  d.items = list.asArray().size();
  if (d.items) d.lastID = list.asArray().back().getString("id");
  return d;
}

}  // namespace

// The peek at a page's text gives what decoding gives, or nothing: never another id.
TEST(PeekPage, AgreesWithTheDecodedPageOrSaysNothing) {
  const struct {
    const char* name;
    std::string body;
    std::size_t items;
    const char* lastID;  // nullptr: the peek gives no id
  } cases[] = {
      {"a list under its key", R"({"servers": [{"id": "a"}, {"name": "x", "id": "b", "image": {"id": "i"}}], "servers_links": []})", 2, "b"},
      {"a bare array", R"([{"id":"a"},{"id":"b"},{"id":"c"}])", 3, "c"},
      {"the id after nested ids", R"({"servers":[{"id":"a","links":[{"id":"z"}],"meta":{"id":"y"}}]})", 1, "a"},
      {"texts holding brackets and escaped quotes", R"({"servers":[{"n":"]}\"[{","id":"a\u0062"},{"n":"\\","id":"c"}]})", 2, "c"},
      {"a repeated id: the last counts", R"({"servers":[{"id":"a","id":"b"}]})", 1, "b"},
      {"a repeated list key: the last counts", R"({"servers":[{"id":"a"}],"servers":[{"id":"b"},{"id":"c"}]})", 2, "c"},
      {"an empty list", R"({"servers": []})", 0, nullptr},
      {"an id with an escape", R"({"servers":[{"id":"a\"b"}]})", 1, nullptr},
      {"an id that is not text", R"({"servers":[{"id":7}]})", 1, nullptr},
      {"a text id replaced by a number", R"({"servers":[{"id":"a","id":7}]})", 1, nullptr},
      {"a key with an escape may be the id", R"({"servers":[{"id":"a","i\u0064":"b"}]})", 1, nullptr},
      {"a key with an escape may be the list", R"({"servers":[{"id":"a"}],"serv\u0065rs":[]})", 0, nullptr},
      {"the last element is no object", R"({"servers":[{"id":"a"},3]})", 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto peek = PeekPage(c.body, "servers");
    const Decoded want = decoded(c.body, "servers");
    if (c.lastID) {
      ASSERT_TRUE(peek.lastID.has_value());
      EXPECT_EQ(*peek.lastID, c.lastID);
      EXPECT_EQ(*peek.lastID, want.lastID);
      EXPECT_EQ(peek.items, want.items);
    } else {
      EXPECT_FALSE(peek.lastID.has_value()) << *peek.lastID;
    }
    if (peek.lastID || peek.items) EXPECT_EQ(peek.items, c.items);
  }
}

// Text that is not a list, or not JSON at all, gives an empty peek and no exception.
TEST(PeekPage, MalformedOrOtherTextGivesNothing) {
  for (const char* body : {"", "   ", "{", R"({"servers":)", R"({"servers":[{"id":"a"})", R"({"servers":{"id":"a"}})",
                           R"({"other":[{"id":"a"}]})", R"({"servers":[{"id":"a"]})", "[1,,2]", R"("text")", "null",
                           R"({"servers":[{"id":"a}])", "]"}) {
    SCOPED_TRACE(body);
    const auto peek = PeekPage(body, "servers");
    EXPECT_FALSE(peek.lastID.has_value());
  }
}
