// Credentials over plain http: refused before anything is sent unless the URL is a
// loopback address.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.hpp"
#include "json/value.hpp"

namespace {

// The message quotes the URL as the command would request it, path and query included, so a row
// that uses this also pins how the URL is put together. The issuer rows expect the bare issuer.
std::string refusal(const std::string& url) {
  return "plain http to \"" + url +
         "\" would send credentials unencrypted — use https (plain http is only for loopback addresses)";
}

}  // namespace

TEST(PlainHTTP, CredentialsGoUnencryptedOnlyToLoopback) {
  // A documentation address: never contacted, the commands fail before sending.
  const std::string remote = "http://192.0.2.1";
  // Port 1 on loopback: nothing listens there, so the connection is refused.
  const std::string loopback = "http://127.0.0.1:1";
  // Exit 2 with code usage marks a refusal made before sending; the loopback row gets past that
  // check and fails on the connection itself, with exit 1. Two rows give a base URL ending in a
  // slash: the gateway one still expects a single slash before v1, and the issuer is quoted
  // without its slash.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit;
    std::string code;
    std::string message;  // empty: not checked
  } cases[] = {
      {"a token to a remote gateway", {"whoami", "--api-url", remote, "--token", "t"}, {}, 2, "usage",
       refusal(remote + "/v1/whoami")},
      {"a token to a remote gateway list", {"compute", "instance", "list", "--api-url", remote + "/", "--token", "t"},
       {}, 2, "usage", refusal(remote + "/v1/openstack/compute/v2.1/servers/detail?limit=500")},
      {"an API key to a remote issuer", {"whoami", "--issuer", remote}, {{"VESK_API_KEY", "id:secret"}}, 2, "usage",
       refusal(remote)},
      {"an API key login", {"login", "--api-key", "id:secret", "--issuer", remote + "/"}, {}, 2, "usage",
       refusal(remote)},
      {"a device login", {"login", "--device", "--issuer", remote}, {}, 2, "usage", refusal(remote)},
      {"a token to a loopback gateway is sent", {"whoami", "--api-url", loopback, "--token", "t"}, {}, 1,
       "connection_error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir home;
    e2e::Run r;
    r.args = c.args;
    // Added after the row's own arguments so that the failure on stderr is JSON and can be parsed
    // below.
    r.args.insert(r.args.end(), {"-o", "json"});
    r.env = c.env;
    r.home = home.path();
    r.stdinDevNull = true;
    // Bounds a run that does try the remote address and waits for an answer.
    r.timeout = std::chrono::seconds(10);
    const e2e::Result res = e2e::RunVesk(r);
    EXPECT_EQ(res.exit, c.exit) << res.err;
    const veskjson::Value err = veskjson::Parse(res.err);
    EXPECT_EQ(err.get("error")->getString("code"), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(err.get("error")->getString("message"), c.message);
    }
    // A failure leaves stdout empty; the report goes to stderr alone.
    EXPECT_EQ(res.out, "");
  }
}
