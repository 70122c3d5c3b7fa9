// Text from the platform and the issuer on a terminal: tables, error lines and the
// login listener's report show control characters as escapes; output whose purpose
// is the exact bytes stays exact.
#include "sim_fixture.hpp"

using e2e::EndsWith;
using veskjson::Array;
using veskjson::Object;

namespace {

class TerminalText : public e2e::SimTest {};

// Would retitle the terminal window, then clear the screen.
const std::string kHostile = "web\x1b]0;pwned\x07\x1b[2J";
const std::string kShown = "web\\u001b]0;pwned\\u0007\\u001b[2J";

TEST_F(TerminalText, TablesAndErrorLinesShowControlsAsEscapes) {
  const std::string servers = e2e::kOpenStack + "compute/v2.1/servers";
  fault(Object{{"method", "GET"}, {"path", servers + "/detail"}, {"status", 200},
               {"json", Object{{"servers", Array{Object{{"id", "s1"}, {"name", kHostile}, {"status", "ACTIVE"}}}}}}});
  fault(Object{{"method", "GET"}, {"path", servers + "/s2"}, {"status", 404}, {"json", Object{{"detail", kHostile}}}});
  fault(Object{{"method", "POST"}, {"path", servers + "/s1/action"}, {"status", 200},
               {"json", Object{{"output", "boot " + kHostile + "\n"}}}});

  const e2e::Result list = vesk({"compute", "instance", "list", "-o", "table"});
  ASSERT_EQ(list.exit, 0) << list.err;
  EXPECT_NE(list.out.find(kShown), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos);

  const e2e::Result get = vesk({"compute", "instance", "get", "s2", "-o", "table"});
  EXPECT_EQ(get.exit, 1);
  EXPECT_EQ(get.err, "error: not_found: " + kShown + "\n");

  // A console log is the guest's own bytes.
  const e2e::Result log = vesk({"compute", "instance", "console-log", "s1", "-o", "table"});
  ASSERT_EQ(log.exit, 0) << log.err;
  EXPECT_EQ(log.out, "boot " + kHostile + "\n");
}

// Completion prints ids and names from the platform for the shell to show: a newline
// in an id must not add a candidate of its own, nor an escape reach the terminal.
TEST_F(TerminalText, CompletionLeavesOutControlsAndEscapesDescriptions) {
  const std::string servers = e2e::kOpenStack + "compute/v2.1/servers";
  fault(Object{{"method", "GET"}, {"path", servers + "/detail"}, {"status", 200},
               {"json", Object{{"servers", Array{Object{{"id", "s1"}, {"name", kHostile}},
                                                 Object{{"id", "s2\n--fake"}, {"name", "db"}},
                                                 Object{{"id", "s3\x1b[2J"}, {"name", "cache"}},
                                                 Object{{"name", "nameonly\x1b[31m"}},
                                                 Object{{"id", "s4"}, {"name", "line\nbreak"}}}}}},
               {"times", 0}});
  for (const char* callback : {"__complete", "__completeNoDesc"}) {
    SCOPED_TRACE(callback);
    const e2e::Result r = vesk({callback, "compute", "instance", "get", ""});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, std::string(callback) == "__complete" ? "s1\t" + kShown + "\ns4\tline\\u000abreak\n:4\n"
                                                           : "s1\ns4\n:4\n");
  }
}

// Any web page can send the browser to the login listener with an error description
// of its choosing; the report of it must not drive the terminal.
TEST_F(TerminalText, TheLoginListenersErrorReport) {
  e2e::TempDir bin;
  e2e::WriteFile(bin.path() + "/xdg-open",
                 "#!/bin/sh\n"
                 "redirect=$(printf '%s' \"$1\" | sed -n 's/.*[?&]redirect_uri=\\([^&]*\\).*/\\1/p' | "
                 "sed 's/%3A/:/g; s/%2F/\\//g')\n"
                 "exec curl -s \"$redirect/?error=access_denied&error_description=web%1B%5D0%3Bpwned%07%1B%5B2J\" "
                 ">/dev/null 2>&1\n",
                 0755);
  const e2e::Result r = vesk({"login", "-o", "table"}, -1, {{"PATH", bin.path() + ":/usr/bin:/bin"}});
  if (r.err.find("no loopback port free") != std::string::npos) GTEST_SKIP() << "ports 8000 and 18000 are busy";
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(EndsWith(r.err, "error: error: authorization failed: access_denied (" + kShown + ")\n")) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

}  // namespace
