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

}  // namespace
