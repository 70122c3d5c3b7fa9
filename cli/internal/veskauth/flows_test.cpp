// The browser and device logins against the simulated issuer. The test plays the
// browser: it asks the issuer's authorisation endpoint, takes the redirect and
// delivers it to the loopback listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <httplib.h>

#include <fstream>
#include <map>
#include <thread>

#include "veskauth/fixture_test.hpp"
#include "sys/crypto.hpp"
#include "veskapi/http.hpp"
#include "veskauth/internal.hpp"
#include "veskauth/loopback.hpp"

namespace {

using namespace authtest;

// The query parameters of a URL, first value of each name.
std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  const std::size_t q = url.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(url).substr(q + 1);
  // Takes one "name=value" part per round: "a=1&b=2" gives a, then b. Without a further "&" the
  // part runs to the end, and the empty rest stops the loop.
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const std::size_t eq = part.find('=');
    // emplace leaves an existing entry alone, which is what keeps the first value of a repeated
    // name. A part without "=" is stored with an empty value.
    out.emplace(veskapi::QueryUnescape(part.substr(0, eq)),
                eq == std::string_view::npos ? "" : veskapi::QueryUnescape(part.substr(eq + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// A listening socket on 127.0.0.1 that keeps its port busy.
class Occupied {
 public:
  // Port 0 lets the system choose a free port; port() then tells which one it was.
  explicit Occupied(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A port left in TIME_WAIT by an earlier case is free to listen on again.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding alone is not enough: on Linux another socket with SO_REUSEADDR could still bind the
    // same port as long as neither listens.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;  // someone else holds it: busy all the same
      port_ = port;
      return;
    }
    // Reads back the address really bound, which is the only way to learn the number chosen for
    // port 0.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Occupied() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nobody listens on right now.
int freePort() {
  // Occupied gets a port from the system and its destructor releases it on return, after the
  // number has been read. Nothing reserves the port from then on.
  Occupied o(0);
  return o.port();
}

// Status 0 means no call was made yet, and -1 that no HTTP answer came; the body then holds the
// client's error text.
struct Page {
  int status = 0;
  std::string contentType;
  std::string body;
};

// GET on the loopback listener, as the browser follows the redirect.
Page callLoopback(int port, const std::string& target) {
  // The address is given in numbers because "localhost" may resolve to ::1 first. The time limits
  // below keep a silent listener from hanging the test.
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  c.set_url_encode(false);  // send the target as the redirect gave it
  auto r = c.Get(target.c_str());
  if (!r) return {-1, "", httplib::to_string(r.error())};
  return {r->status, r->get_header_value("Content-Type"), r->body};
}

// The port and target of a redirect to http://localhost:PORT?query.
std::pair<int, std::string> loopbackTarget(const std::string& location) {
  const std::string prefix = "http://localhost:";
  // Anything but a redirect to localhost gives port 0 and an empty target.
  if (location.rfind(prefix, 0) != 0) return {0, ""};
  const std::size_t end = location.find_first_of("/?", prefix.size());
  const int port = std::stoi(location.substr(prefix.size(), end - prefix.size()));
  std::string target = end == std::string::npos ? "/" : location.substr(end);
  if (target[0] == '?') target = "/" + target;
  return {port, target};
}

// The opener runs on the login's own thread, and the login serves callbacks only after the opener
// has returned. The callback is therefore delivered from browser_, as waiting for its answer
// inside the opener would block the login. That thread writes page_ and location_, so a test reads
// them only after joining it.
class BrowserTest : public SimTest {
 protected:
  ~BrowserTest() override {
    // Destroying a thread that is still joinable ends the whole program, for instance after a
    // failed assertion that skipped the join. Joining here also keeps the members alive until the
    // thread has stopped writing them.
    if (browser_.joinable()) browser_.join();
  }

  // Options whose opener plays the browser in the background: it asks the issuer's
  // authorisation endpoint without following the redirect, lets rewrite alter the
  // redirect's target, and delivers it to the listener.
  veskauth::BrowserOptions playing(std::function<std::string(std::string)> rewrite = {}) {
    veskauth::BrowserOptions o;
    // Port 0 takes whatever the system has free, so these cases do not depend on fixed ports.
    o.ports = {0};
    // Real seconds: the wait for the callback does not follow the fake clock.
    o.limit = std::chrono::seconds(20);
    // rewrite is captured by value because the opener is called after this function has returned.
    o.open = [this, rewrite](const std::string& url) {
      opened_ = url;
      browser_ = std::thread([this, url, rewrite] {
        httplib::SSLClient c("127.0.0.1", sim_->port());
        c.set_ca_cert_path(ca().c_str());
        c.enable_server_certificate_verification(true);
        c.set_read_timeout(5, 0);
        c.set_url_encode(false);
        // The client already knows host and port, so the base URL is cut off and only path and
        // query are sent.
        auto r = c.Get(url.substr(sim_->baseURL().size()).c_str());
        // Without an answer no callback is delivered, and the login ends at its limit.
        if (!r) return;
        // httplib does not follow redirects unless told to, so the Location header can be read and
        // delivered by hand.
        location_ = r->get_header_value("Location");
        auto [port, target] = loopbackTarget(location_);
        if (rewrite) target = rewrite(target);
        page_ = callLoopback(port, target);
      });
    };
    return o;
  }

  // Options whose opener sends its own callback to the listener, with the state
  // of the authorisation URL available to it.
  veskauth::BrowserOptions calling(std::function<std::string(const std::string& state)> target) {
    veskauth::BrowserOptions o;
    o.ports = {0};
    o.limit = std::chrono::seconds(20);
    o.open = [this, target](const std::string& url) {
      opened_ = url;
      auto q = queryOf(url);
      // The options asked for port 0, so the real port can only be taken from the redirect_uri in
      // the URL.
      const int port = loopbackTarget(q["redirect_uri"]).first;
      // The target is computed here, on the login's thread, and only the finished text goes to the
      // browser thread.
      browser_ = std::thread([this, port, t = target(q["state"])] { page_ = callLoopback(port, t); });
    };
    return o;
  }

  // Runs a login that is expected to fail and returns its message. The join makes page_ readable
  // for the caller and leaves browser_ free for the next case of a loop.
  std::string loginError(const veskauth::BrowserOptions& o) {
    try {
      veskauth::LoginPKCE(issuer(), ca(), {}, clock_.clock(), o);
    } catch (const std::exception& e) {
      if (browser_.joinable()) browser_.join();
      return e.what();
    }
    // No expected message equals this text, so a login that succeeds by mistake shows up as a
    // mismatch.
    return "<no error>";
  }

  FakeClock clock_;
  std::thread browser_;
  std::string opened_, location_;
  Page page_;
};

// Sizes follow from Base64 without padding: 48 bytes give 64 characters, 32 give 43 and 24 give
// 32. The allowed alphabet leaves out "+", "/" and "=", which would need escaping in a URL. Last,
// a second call must give different values.
TEST(PKCE, VerifierChallengeAndState) {
  const auto [verifier, challenge] = veskauth::pkcePair();
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge, vesksys::Base64URL(vesksys::Sha256(verifier)));
  const std::string state = veskauth::randomState();
  EXPECT_EQ(state.size(), 32u);
  for (const std::string& s : {verifier, challenge, state}) {
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << s;
  }
  EXPECT_NE(veskauth::pkcePair().first, verifier);
  EXPECT_NE(veskauth::randomState(), state);
}

// Follows one login from the URL to the token request and checks that both ends agree on redirect,
// code and verifier.
TEST_F(BrowserTest, CodeIsExchangedWithTheSameRedirectAndVerifier) {
  std::string shown;
  const veskconfig::Auth a =
      veskauth::LoginPKCE(issuer(), ca(), [&](const std::string& url) { shown = url; }, clock_.clock(), playing());
  // page_ and location_ belong to the browser thread until this join.
  browser_.join();
  EXPECT_EQ(a.type, "pkce");
  EXPECT_FALSE(a.accessToken.empty());
  EXPECT_FALSE(a.refreshToken.empty());
  EXPECT_FALSE(a.idToken.empty());
  // This flow never sleeps on the fake clock, so the expiry is exactly the start time plus the
  // token's 3600 seconds.
  EXPECT_EQ(a.expiry.instant(), Instant(T0() + std::chrono::seconds(3600)));
  EXPECT_EQ(shown, opened_) << "the callback sees the URL before the browser opens";

  EXPECT_EQ(page_.status, 200);
  EXPECT_EQ(page_.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page_.body.find("<h3>vesk login complete</h3>"), std::string::npos) << page_.body;
  EXPECT_NE(page_.body.find("<p>You can close this tab and return to the terminal.</p>"), std::string::npos);

  // The authorisation URL: the discovered endpoint and every parameter, in name order.
  const std::string endpoint = issuer() + "/oauth/v2/authorize?";
  // rfind with position 0 is a prefix test. It is an assertion because the loop below cuts the
  // prefix off and relies on its being there.
  ASSERT_EQ(shown.rfind(endpoint, 0), 0u) << shown;
  std::vector<std::string> names;
  // Collects the names only, in the order they appear; the map from queryOf would sort them and
  // hide a wrong order.
  for (std::string_view rest = std::string_view(shown).substr(endpoint.size()); !rest.empty();) {
    const std::size_t amp = rest.find('&');
    names.emplace_back(rest.substr(0, rest.find('=')));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "redirect_uri",
                                             "response_type", "scope", "state"}));
  auto q = queryOf(shown);
  EXPECT_EQ(q["client_id"], veskauth::cliClientID);
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["scope"], veskauth::userScope);
  EXPECT_EQ(q["redirect_uri"].rfind("http://localhost:", 0), 0u);
  EXPECT_EQ(q["redirect_uri"].find('/', 7), std::string::npos) << "no path";

  const Array exchanges = requests("POST", "/oauth/v2/token");
  // An assertion, since the checks below index the first request.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(form(exchanges[0], "grant_type"), "authorization_code");
  EXPECT_EQ(form(exchanges[0], "redirect_uri"), q["redirect_uri"]);
  EXPECT_EQ(form(exchanges[0], "client_id"), veskauth::cliClientID);
  // The same computation the issuer makes: hashing the verifier that was sent must give the
  // challenge from the URL.
  EXPECT_EQ(vesksys::Base64URL(vesksys::Sha256(form(exchanges[0], "code_verifier"))), q["code_challenge"]);
  EXPECT_EQ(form(exchanges[0], "code"), queryOf(location_)["code"]);
  // The client identifies itself by client_id in the form alone, with no credentials in a header.
  EXPECT_EQ(header(exchanges[0], "authorization"), "");
}

TEST_F(BrowserTest, BusyFirstPortFallsBackToTheNext) {
  // Held until the test ends. As it is taken before freePort runs, the system cannot hand out the
  // same number twice.
  Occupied busy(0);
  const int next = freePort();
  auto o = playing();
  o.ports = {busy.port(), next};
  veskauth::LoginPKCE(issuer(), ca(), {}, clock_.clock(), o);
  browser_.join();
  // The redirect must name the port that was really opened, both in the URL and in the exchange.
  const std::string redirect = "http://localhost:" + std::to_string(next);
  EXPECT_EQ(queryOf(opened_)["redirect_uri"], redirect);
  EXPECT_EQ(page_.status, 200);
  const Array exchanges = requests("POST", "/oauth/v2/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(form(exchanges[0], "redirect_uri"), redirect);
}

TEST_F(BrowserTest, NoFreePortSuggestsTheDeviceFlow) {
  // These are the default ports, as o.ports is left alone below. If another program already holds
  // one, Occupied accepts that, since busy is all the test needs.
  Occupied a(8000), b(18000);
  veskauth::BrowserOptions o;
  o.limit = std::chrono::seconds(5);  // a regression fails fast instead of waiting out the real limit
  o.open = [](const std::string&) { ADD_FAILURE() << "no browser without a listener"; };
  EXPECT_EQ(loginError(o), "no loopback port free among [8000 18000] — use `vesk login --device` on this host");
}

// Each case delivers one hand-made callback. Paths such as /favicon.ico and /cb show that the
// verdict depends on the query alone, and "down+for+now" that plus signs arrive as spaces.
TEST_F(BrowserTest, CallbackVerdicts) {
  const struct {
    const char* name;
    std::function<std::string(const std::string& state)> target;
    std::string want;
  } cases[] = {
      {"another path without state", [](const std::string&) { return "/favicon.ico"; },
       "state mismatch (possible CSRF) — login aborted"},
      {"wrong state", [](const std::string&) { return "/?code=c&state=forged"; },
       "state mismatch (possible CSRF) — login aborted"},
      {"error wins over a wrong state", [](const std::string&) { return "/?error=access_denied&state=forged"; },
       "authorization failed: access_denied ()"},
      {"error with its description", [](const std::string& s) { return "/?error=server_error&error_description=down+for+now&state=" + s; },
       "authorization failed: server_error (down for now)"},
      {"no code", [](const std::string& s) { return "/?state=" + s; }, "callback carried no code"},
      {"empty code", [](const std::string& s) { return "/cb?code=&state=" + s; }, "callback carried no code"},
      {"first value counts", [](const std::string& s) { return "/?state=forged&state=" + s + "&code=c"; },
       "state mismatch (possible CSRF) — login aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loginError(calling(c.target)), c.want);
    // Safe to read here: loginError has joined the browser thread.
    EXPECT_EQ(page_.status, 400);
    EXPECT_NE(page_.body.find("<h3>vesk login failed</h3>"), std::string::npos) << page_.body;
    EXPECT_NE(page_.body.find("<p>Return to the terminal for details.</p>"), std::string::npos);
  }
  // Counted over all cases together: no rejected callback led to a token request.
  EXPECT_EQ(requests("POST", "/oauth/v2/token").size(), 0u);
}

TEST_F(BrowserTest, IssuerRefusalArrivesThroughTheRedirect) {
  // Here the simulated issuer itself refuses, so error and description travel through a real
  // redirect instead of a hand-made one.
  settings(Object{{"authorize_error", "access_denied"}});
  EXPECT_EQ(loginError(playing()), "authorization failed: access_denied (the simulator was told to refuse this authorisation)");
}

TEST_F(BrowserTest, TamperedCodeIsRefusedAtTheExchange) {
  // Changes "code=abc" to "code=xabc" and leaves the state intact, so the callback is accepted and
  // the refusal has to come from the token endpoint.
  const std::string err = loginError(playing([](std::string target) {
    const std::size_t at = target.find("code=");
    return target.insert(at + 5, "x");
  }));
  EXPECT_EQ(err.rfind("code exchange → HTTP 400: {", 0), 0u) << err;
  EXPECT_NE(err.find("invalid_grant"), std::string::npos) << err;
}

TEST_F(BrowserTest, UnusableExchangeAnswer) {
  // A 200 answer without an access token must not count as a login.
  fault("POST", "/oauth/v2/token", Array{answer(200, Object{{"refresh_token", "r"}})});
  EXPECT_EQ(loginError(playing()), "code exchange: unusable token response");
}

TEST_F(BrowserTest, NoCallbackTimesOutAndFreesThePort) {
  // A known port instead of 0, so that the same number can be tried again after the login has
  // failed.
  const int port = freePort();
  veskauth::BrowserOptions o;
  o.ports = {port};
  o.limit = std::chrono::milliseconds(100);
  // Does nothing, but must be set: with an empty opener the flow would start the real browser.
  o.open = [](const std::string&) {};
  EXPECT_EQ(loginError(o), "login timed out after 3 minutes — no browser callback");
  EXPECT_NE(veskauth::Loopback::Listen(port), nullptr) << "the port is free again";
}

// One connection sends nothing and the other stops in the middle of its request. Neither may keep
// Shutdown from finishing.
TEST(Loopback, ShutdownDropsIdleAndCutsStalledConnections) {
  auto l = veskauth::Loopback::Listen(0);
  ASSERT_NE(l, nullptr);
  l->Serve([](const veskauth::LoopbackRequest&) { return veskauth::LoopbackAnswer{200, "text/plain", "ok"}; });
  auto connect = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(l->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  const int idle = connect();
  const int stalled = connect();
  // The blank line that ends the headers is missing, so the listener goes on waiting for more.
  const std::string half = "GET /?code=x HTTP/1.1\r\nHost: localhost\r\n";
  ASSERT_EQ(::send(stalled, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  // The listener still answers others while the two connections hang.
  EXPECT_EQ(callLoopback(l->port(), "/").body, "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  l->Shutdown(std::chrono::milliseconds(100));
  // Both connections end without an answer, and the listener is gone.
  char buf[16];
  EXPECT_EQ(::recv(idle, buf, sizeof buf, 0), 0);
  // Zero is an orderly close and a negative value a reset; either is fine for a connection cut in
  // mid-request.
  EXPECT_LE(::recv(stalled, buf, sizeof buf, 0), 0);
  EXPECT_EQ(callLoopback(l->port(), "/").status, -1);
  ::close(idle);
  ::close(stalled);
}

TEST(OpenBrowser, TheURLIsOneArgumentWithoutAShell) {
  TempHome bin;
  const std::string out = bin.path() + "/args";
  const std::string opener = bin.path() + "/opener";
  // The script writes its argument count and each argument, every one followed by "|". It writes
  // to a temporary name and then renames, so the loop below never reads half a file. The stream is
  // a temporary and closes at the end of the statement, before the script is run.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << out << ".tmp\n/bin/mv " << out << ".tmp "
                        << out << "\n";
  ::chmod(opener.c_str(), 0755);
  // A shell would split this at "&" and ";" and run the touch command, leaving a file named pwned.
  const std::string url = "https://issuer.example/authorize?a=1&b=$(touch " + bin.path() + "/pwned);c='d e'";
  EXPECT_TRUE(veskauth::spawnDetached({opener, url}));
  std::string got;
  // The child is not waited for, so its output is polled for: 500 rounds of 10 ms, about five
  // seconds at most.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::getline(in, got);
  }
  // The leading 1 is the argument count: the URL arrived whole.
  EXPECT_EQ(got, "1|" + url + "|");
  EXPECT_FALSE(std::ifstream(bin.path() + "/pwned").good());
  // A program that does not exist is no exception: the caller is told and says so.
  EXPECT_FALSE(veskauth::spawnDetached({bin.path() + "/missing", url}));
}

// The device flow needs no second thread: waits go through the fake clock, which records them and
// moves its time on, so minutes of polling pass at once.
class DeviceTest : public SimTest {
 protected:
  std::string loginError() {
    try {
      veskauth::LoginDevice(issuer(), ca(), {}, clock_.clock());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
  // A device start answered by the test, so that interval and lifetime are its own.
  void start(Object body) { fault("POST", "/oauth/v2/device_authorization", Array{answer(200, Value(std::move(body)))}); }
  // Leaves out verification_uri_complete, so the plain URI is what gets shown. The numbers are
  // doubles so that a case can pass 9e18.
  static Object started(double interval, double expiresIn) {
    return Object{{"device_code", "dc"},      {"user_code", "ABCD-EFGH"},          {"verification_uri", "https://v.example"},
                  {"interval", interval},     {"expires_in", expiresIn}};
  }
  static Object pollError(const std::string& error) { return answer(400, Object{{"error", error}}); }
  static Object tokens() {
    return answer(200, Object{{"access_token", "acc"}, {"refresh_token", "ref"}, {"id_token", "idt"}, {"expires_in", 600}});
  }

  FakeClock clock_;
};

TEST_F(DeviceTest, PendingThenApproved) {
  // Interval 0 at the issuer: the floor of 2 seconds applies.
  settings(Object{{"device_interval", 0}});
  std::vector<std::string> shown;
  const veskconfig::Auth a = veskauth::LoginDevice(
      issuer(), ca(),
      [&](const std::string& code, const std::string& url) {
        shown = {code, url};
        // Checked inside the callback, because afterwards the polls have been made and the order
        // could no longer be seen.
        EXPECT_EQ(requests("POST", "/oauth/v2/token").size(), 0u) << "told before the first poll";
      },
      clock_.clock());
  EXPECT_EQ(a.type, "pkce");
  EXPECT_FALSE(a.accessToken.empty());
  EXPECT_FALSE(a.refreshToken.empty());
  // Two waits of 2 seconds pass before the approval, hence 4 seconds on top of the token's 3600.
  EXPECT_EQ(a.expiry.instant(), Instant(T0() + std::chrono::seconds(4 + 3600)));
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
  ASSERT_EQ(shown.size(), 2u);
  // Unlike in started(), the simulator's own answer has a complete URI, and that one is preferred.
  EXPECT_EQ(shown[1], issuer() + "/device?user_code=" + shown[0]) << "the complete URI is shown";

  const Array starts = requests("POST", "/oauth/v2/device_authorization");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(form(starts[0], "client_id"), veskauth::cliClientID);
  EXPECT_EQ(form(starts[0], "scope"), veskauth::userScope);
  const Array polls = requests("POST", "/oauth/v2/token");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(form(polls[1], "grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(form(polls[1], "client_id"), veskauth::cliClientID);
  EXPECT_FALSE(form(polls[1], "device_code").empty());
}

TEST_F(DeviceTest, SlowDownAddsFiveSecondsForGood) {
  start(started(5, 600));
  fault("POST", "/oauth/v2/token",
        Array{pollError("slow_down"), pollError("slow_down"), pollError("authorization_pending"), tokens()});
  const veskconfig::Auth a = veskauth::LoginDevice(issuer(), ca(), {}, clock_.clock());
  EXPECT_EQ(a.accessToken, "acc");
  EXPECT_EQ(a.idToken, "idt");
  using std::chrono::seconds;
  // The first wait is the issuer's 5. Each slow_down adds 5, giving 10 and 15, and the pending
  // answer leaves the interval at 15.
  EXPECT_EQ(clock_.sleeps, (std::vector<seconds>{seconds(5), seconds(10), seconds(15), seconds(15)}));
}

// Polls keep the two-second floor whatever the issuer says, and the flow never
// sleeps past the code's deadline: the last wait ends there, one more poll follows,
// and then the flow ends with the expiry message.
TEST_F(DeviceTest, PollingEndsAtTheDeadline) {
  // With interval 1 and lifetime 7, the floor makes the waits 2, 2, 2 and 1: four polls and 7
  // seconds in all. With 100 and no lifetime, three waits of 100 fill the default 300.
  const struct {
    const char* name;
    double interval, expiresIn;
    std::size_t polls;
    std::int64_t slept;  // seconds in all
  } cases[] = {
      {"ten seconds at five", 5, 10, 2, 10},
      {"no lifetime gives 300 seconds", 100, 0, 3, 300},
      {"interval below the floor", 1, 7, 4, 7},
      {"a negative interval", -5, 7, 4, 7},
      {"an interval longer than the code lives", 60, 30, 1, 30},
      {"an interval too large for any clock", 9e18, 600, 1, 600},
      {"both too large for any clock: a day at most", 9e18, 9e18, 1, 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests recorded so far, so that each case counts its own polls.
    ASSERT_EQ(sim_->control("POST", "/reset").status, 200);
    // A fresh clock has an empty list of sleeps.
    clock_ = FakeClock();
    start(started(c.interval, c.expiresIn));
    fault("POST", "/oauth/v2/token", Array{pollError("authorization_pending")}, 0);
    EXPECT_EQ(loginError(), "the device code expired — run `vesk login --device` again");
    EXPECT_EQ(requests("POST", "/oauth/v2/token").size(), c.polls);
    std::chrono::seconds slept{0};
    // One wait per poll. It is an assertion because the loop below relies on the two numbers being
    // equal.
    ASSERT_EQ(clock_.sleeps.size(), c.polls);
    for (std::size_t i = 0; i < clock_.sleeps.size(); ++i) {
      // The last wait is left out: it is cut at the deadline and may be shorter than the floor, as
      // the final 1 second of 2, 2, 2, 1.
      if (i + 1 < c.polls) {
        EXPECT_GE(clock_.sleeps[i], std::chrono::seconds(2)) << "the wait before poll " << i + 1;
      }
      slept += clock_.sleeps[i];
    }
    EXPECT_EQ(slept.count(), c.slept);
  }
}

// A person who approves during the last stretch, shorter than the interval, is logged
// in: the flow waits until the deadline and polls once more.
TEST_F(DeviceTest, ApprovalInTheLastShortStretchCounts) {
  start(started(5, 7));
  fault("POST", "/oauth/v2/token", Array{pollError("authorization_pending"), tokens()});
  EXPECT_EQ(veskauth::LoginDevice(issuer(), ca(), {}, clock_.clock()).accessToken, "acc");
  using std::chrono::seconds;
  // After the first poll at 5 seconds only 2 are left until 7, and the poll at that moment brings
  // the tokens.
  EXPECT_EQ(clock_.sleeps, (std::vector<seconds>{seconds(5), seconds(2)}));
}

// The first four answers end the login with a message. The last three say nothing about the
// authorisation, whether through a missing error member, an HTML page or a reset connection, so
// the flow must poll again and get the tokens.
TEST_F(DeviceTest, PollAnswers) {
  const struct {
    const char* name;
    Array answers;
    std::string want;  // empty: the login succeeds
  } cases[] = {
      {"denied", {pollError("access_denied")}, "the device authorization was denied"},
      {"expired", {pollError("expired_token")}, "the device code expired — run `vesk login --device` again"},
      {"unknown error", {pollError("invalid_grant")}, "device poll: invalid_grant"},
      {"unusable token", {answer(200, Object{{"token_type", "Bearer"}})}, "device poll: unusable token response"},
      {"no error member, then tokens", {answer(400, Object{{"message", "x"}}), tokens()}, ""},
      {"not JSON, then tokens",
       {Object{{"status", 502}, {"body", "<html>"}, {"content_type", "text/html"}}, tokens()}, ""},
      {"connection reset, then tokens", {Object{{"reset", true}}, tokens()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sim_->control("POST", "/reset").status, 200);
    start(started(2, 600));
    fault("POST", "/oauth/v2/token", c.answers);
    // A successful login is recognised by the access token from tokens(), not by the lack of an
    // error alone.
    if (c.want.empty()) {
      EXPECT_EQ(veskauth::LoginDevice(issuer(), ca(), {}, clock_.clock()).accessToken, "acc");
    } else {
      EXPECT_EQ(loginError(), c.want);
    }
  }
}

TEST_F(DeviceTest, StartAnswers) {
  Object withoutComplete = started(2, 600);
  std::string url;
  start(withoutComplete);
  fault("POST", "/oauth/v2/token", Array{tokens()});
  veskauth::LoginDevice(issuer(), ca(), [&](const std::string&, const std::string& u) { url = u; }, clock_.clock());
  // With no complete URI in the answer, the plain one is shown.
  EXPECT_EQ(url, "https://v.example");

  // Longer than the 200 characters an error message quotes, so the expected text ends in an
  // ellipsis.
  const std::string big(300, 'y');
  const struct {
    const char* name;
    Object answer;
    std::string want;
  } cases[] = {
      {"refused", answer(400, Object{{"error", "unauthorized_client"}}),
       "device authorization → HTTP 400: {\"error\":\"unauthorized_client\"} (the client must allow the device flow)"},
      {"refusal body cut", Object{{"status", 403}, {"body", big}},
       "device authorization → HTTP 403: " + std::string(200, 'y') + "… (the client must allow the device flow)"},
      {"no device code", answer(200, Object{{"user_code", "U"}}), "device authorization: unusable response"},
      {"not JSON", Object{{"status", 200}, {"body", "ok"}}, "device authorization: unusable response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case fails at the start request, so no poll answers need to be prepared.
    fault("POST", "/oauth/v2/device_authorization", Array{c.answer});
    EXPECT_EQ(loginError(), c.want);
  }
}

}  // namespace
