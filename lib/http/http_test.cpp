#include "http/http.hpp"

#include <gtest/gtest.h>

namespace {

using veskhttp::Headers;

// Field names are matched without regard to case, and a repeated field counts as one name.
TEST(Headers, NamesMatchWithoutCase) {
  Headers h{{"Content-Type", "text/plain"}, {"X-Trace", "1"}, {"content-type", "application/json"}};
  const std::string* first = veskhttp::FindHeader(h, "CONTENT-TYPE");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "text/plain");
  EXPECT_EQ(veskhttp::FindHeader(h, "Content-Typ"), nullptr);

  veskhttp::SetHeader(h, "content-TYPE", "application/xml");
  EXPECT_EQ(h, (Headers{{"X-Trace", "1"}, {"content-TYPE", "application/xml"}}));

  veskhttp::DelHeader(h, "x-trace");
  EXPECT_EQ(h, (Headers{{"content-TYPE", "application/xml"}}));
}

}  // namespace
