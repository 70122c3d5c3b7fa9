/*
 * Runs readInput over a table of streams with a cap of 8 bytes, checking either the text returned
 * or the exit status, code and message of the CliError thrown.
 */
#include "cmd/core/input.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/core/app.hpp"

TEST(Input, ReadsWholeUpToTheCapAndNamesWhyItStopped) {
  const struct {
    const char* name;
    std::string input;
    bool broken;
    std::string tooLarge;
    std::string want;   // what was read, when it succeeds
    std::string error;  // else the failure's message
  } cases[] = {
      {"empty", "", false, "", "", ""},
      {"exactly the cap", std::string(8, 'x'), false, "", std::string(8, 'x'), ""},
      {"over the cap, in the command's words", std::string(9, 'x'), false, "the input is too large", "",
       "read stdin: the input is too large"},
      {"over the cap, in the system's words", std::string(9, 'x'), false, "", "", "read stdin: file too large"},
      {"a failing stream", "abc", true, "the input is too large", "", "read stdin: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    // With badbit set beforehand the read fails although "abc" is under the cap, so the too-large
    // words must not appear.
    if (c.broken) in.setstate(std::ios::badbit);
    try {
      EXPECT_EQ(veskcmd::readInput(in, 8, "read stdin", c.tooLarge), c.want);
      // Reached only when nothing was thrown: a case that expects a failure message is caught
      // here.
      EXPECT_EQ(c.error, "");
    } catch (const veskcmd::CliError& e) {
      EXPECT_EQ(e.exit(), 1);
      EXPECT_EQ(e.payload().code, "error");
      EXPECT_EQ(e.payload().message, c.error);
    }
  }
}
