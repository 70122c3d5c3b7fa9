// The client-credentials mint against a certified OpenID Connect server instead of the
// simulator's issuer: the npm package oidc-provider, run by tests/oidc/provider.mjs.
// Skips unless node and the package are there (npm install --prefix tests/oidc).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "veskauth/fixture_test.hpp"

namespace {

using namespace authtest;

const std::string kDir = VESK_OIDC_DIR;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The server as a child process, stopped by its pid when the test ends.
class StandardIssuer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists("/usr/bin/node") || !exists(kDir + "/node_modules/oidc-provider/package.json")) {
      GTEST_SKIP() << "node or oidc-provider is not installed (npm install --prefix tests/oidc)";
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Starts the server with these clients; its issuer URL.
  std::string start(const Array& clients) {
    const std::string config = veskjson::Write(Value(Object{{"scope", veskauth::machineScope}, {"clients", clients}}));
    int out[2];
    if (::pipe(out) != 0) return "";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      for (int fd = 3; fd < 256; ++fd) ::close(fd);
      const std::string script = kDir + "/provider.mjs";
      ::execl("/usr/bin/node", "node", script.c_str(), config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1 && ::read(out[0], &ch, 1) == 1) {
      line += ch;
    }
    ::close(out[0]);
    if (line.rfind("ready ", 0) != 0) return "";
    return "http://127.0.0.1:" + line.substr(6, line.size() - 7);
  }

  pid_t pid_ = -1;
  TempHome home_;
  veskconfig::Store store_{home_.path()};
};

// Secrets that form encoding changes are accepted as the client holds them; sent raw
// they were refused ("invalid_client").
TEST_F(StandardIssuer, AcceptsTheMintsBasicCredentials) {
  const std::vector<std::string> secrets = {"Q7x+Lm/9Tq2w==", "a:b%41 c", "plain-secret_01"};
  Array clients;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    clients.push_back(Object{{"id", "client-" + std::to_string(i)}, {"secret", secrets[i]}});
  }
  const std::string issuer = start(clients);
  ASSERT_FALSE(issuer.empty()) << "the server did not start";
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    SCOPED_TRACE(secrets[i]);
    EXPECT_FALSE(veskauth::MintClientCredentials(issuer, "", "client-" + std::to_string(i), secrets[i], store_, T0())
                     .empty());
  }
  try {
    veskauth::MintClientCredentials(issuer, "", "client-0", "Q7x+Lm/9Tq2w=", store_, T0(),
                                    veskauth::CachedToken::Skip);
    FAIL() << "a wrong secret was accepted";
  } catch (const veskauth::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("token mint against " + issuer + " → HTTP 401: {\"error\":\"invalid_client\"", 0),
              0u)
        << e.what();
  }
}

}  // namespace
