// The HTTP trace through the real binary: on standard error with VESK_DEBUG=http,
// the results on standard output unchanged, and nothing at all without it.
#include <filesystem>

#include "sim_fixture.hpp"

using veskjson::Object;

namespace {

// Runs an instance listing with and without VESK_DEBUG and compares the two output streams. The
// trace must leave the results untouched, hide the credential and the token, and cover exchanges
// that fail as well as those that succeed.
class Trace : public e2e::SimTest {};

TEST_F(Trace, EachExchangeOnStandardError) {
  seed("servers", Object{{"name", "web-1"}});
  const auto plain = vesk({"compute", "instance", "list", "-o", "json"});
  ASSERT_EQ(plain.exit, 0) << plain.err;
  EXPECT_EQ(plain.err, "") << "no trace without the variable";

  // The variable is a comma-separated list: case and surrounding spaces do not matter, and other
  // entries may stand beside http.
  for (const char* setting : {"http", "HTTP", " other, http "}) {
    SCOPED_TRACE(setting);
    // A cached token would spare the run its token exchange, and the grant_type and access_token
    // checks below would find nothing.
    std::filesystem::remove_all(home() + "/.vesk/token-cache");
    const auto r = vesk({"compute", "instance", "list", "-o", "json"}, 2, {{"VESK_DEBUG", setting}});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    const std::string list = "vesk: http: > GET " + sim().apiURL() + "/v1/openstack/compute/v2.1/servers/detail?limit=500\n";
    EXPECT_NE(r.err.find(list), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vesk: http:   Authorization: [redacted]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vesk: http: < 200 OK ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"name\":\"web-1\""), std::string::npos) << "bodies are shown: " << r.err;
    // The token exchange is traced with its credential and the token redacted.
    EXPECT_NE(r.err.find("grant_type=client_credentials"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"access_token\":\"[redacted]\""), std::string::npos) << r.err;
    // The run uses the key of tier 2, so this is the secret that really took part in the exchange.
    EXPECT_EQ(r.err.find(sim().seeded().keys.at(2).clientSecret), std::string::npos) << r.err;
    // Each newline except the final one must be followed by the 12-character prefix, so a body
    // spread over several lines needs it on every line.
    for (std::size_t at = 0; (at = r.err.find('\n', at)) != std::string::npos && at + 1 < r.err.size(); ++at) {
      EXPECT_EQ(r.err.compare(at + 1, 12, "vesk: http: "), 0) << "every line is a trace line: " << r.err.substr(at + 1, 80);
    }
  }
  const auto off = vesk({"compute", "instance", "list", "-o", "json"}, 2, {{"VESK_DEBUG", "other"}});
  EXPECT_EQ(off.err, "");
}

TEST_F(Trace, FailuresAreTracedToo) {
  // With times 0 the reset stays in force, however many attempts the command makes.
  fault(Object{{"method", "GET"}, {"path", "/v1/openstack/compute/v2.1/servers/detail"}, {"reset", true}, {"times", 0}});
  const auto r = vesk({"compute", "instance", "list", "-o", "json"}, 2, {{"VESK_DEBUG", "http"}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("vesk: http: < failed after "), std::string::npos) << r.err;
  // The report is the last line, after the trace.
  const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  // The search for the last line starts at size - 2 to step over the final newline. It must parse
  // as JSON by itself, so no trace may follow the report.
  EXPECT_EQ(e2e::Member(e2e::Member(e2e::Json(last), "error"), "code"), veskjson::Value("connection_error")) << r.err;
}

}  // namespace
