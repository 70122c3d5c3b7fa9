// `vesk-sim --print-env`: the lines a newcomer evaluates must point every service
// vesk talks to at the simulator, the factory and billing included.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "sim_fixture.hpp"

using veskjson::Value;

class PrintEnv : public e2e::SimTest {};

TEST_F(PrintEnv, EvaluatedLinesSendEveryServiceToTheSimulator) {
  const std::string bin = e2e::VeskPath();
  // A home without any context, and a shell still pointed elsewhere: the lines must
  // not leave the gateway or the credential to variables set before them. The
  // factory is checked with a dry run first, so that lines pointing it elsewhere send
  // nothing anywhere.
  e2e::TempDir home;
  e2e::WriteFile(home.path() + "/lines", vesksim::EnvText(sim().port(), sim().caFile()));
  e2e::WriteFile(home.path() + "/try", R"sh(eval "$(cat "$HOME/lines")" || exit 9
url=$(vesk cluster create probe --dry-run -o json --query url) || exit 8
case "$url" in "\"$1/factory/"*) ;; *) echo "factory at $url"; exit 7 ;; esac
vesk whoami -o json >/dev/null && vesk cluster list -o json >/dev/null && vesk usage -o json >/dev/null
)sh");
  const std::string command = "env -i HOME='" + home.path() + "' PATH='" + bin.substr(0, bin.rfind('/')) +
                              ":/usr/bin:/bin' VESK_API_URL=https://127.0.0.2:9 VESK_API_TOKEN=a-token-for-elsewhere" +
                              " /bin/sh '" + home.path() + "/try' '" + sim().baseURL() + "' 2>&1";
  FILE* shell = ::popen(command.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, shell)) > 0;) out.append(buf, n);
  const int status = ::pclose(shell);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* path : {"/v1/whoami", "/factory/v1/clusters", "/billing/v1/usage/summary"}) {
    SCOPED_TRACE(path);
    const auto got = requests("GET", path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].get("status"), Value(200));
  }
}
