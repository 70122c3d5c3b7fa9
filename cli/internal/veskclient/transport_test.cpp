// The gateway client over real TLS against the platform simulator on loopback: trust
// store, connection reuse, the body cap, time-outs, what goes on the wire, redirects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "sim/simulator.hpp"
#include "text/text.hpp"
#include "veskclient/http.hpp"
#include "veskclient/veskclient.hpp"

using namespace veskclient;
using namespace std::chrono_literals;
using veskjson::Array;
using veskjson::Object;

namespace {

// One simulator for the whole suite; every test starts from a reset one.
class Wire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new vesksim::Simulator();
    sim_->start();
    dir_ = std::filesystem::temp_directory_path() / ("veskclient-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    sim_->stop();
    delete sim_;
    sim_ = nullptr;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_EQ(sim_->control("POST", "/reset").status, 200); }

  static std::string url(std::string_view path) { return sim_->apiURL() + std::string(path); }
  static Client client(std::string token = "", std::string project = "", std::chrono::milliseconds timeout = 10s) {
    return Client::New(sim_->apiURL(), sim_->factoryURL(), sim_->billingURL(), sim_->caFile(), token, project,
                       timeout);
  }
  static std::string userToken() {
    auto a = sim_->control("POST", "/tokens", Object{});
    EXPECT_EQ(a.status, 201);
    return a.body.getString("access_token");
  }
  static void fault(Object f) {
    auto a = sim_->control("POST", "/faults", Value(std::move(f)));
    ASSERT_EQ(a.status, 201) << veskjson::Write(a.body);
  }
  static Array requests() { return sim_->control("GET", "/requests").body.get("requests")->asArray(); }
  static double stat(std::string_view name) { return sim_->control("GET", "/stats").body.get(name)->asNumber(); }
  static std::string writeFile(std::string_view name, std::string_view content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static vesksim::Simulator* sim_;
  static std::filesystem::path dir_;
};

vesksim::Simulator* Wire::sim_ = nullptr;
std::filesystem::path Wire::dir_;

// A header of a logged request, looked up without regard to case.
std::string logged(const Value& entry, std::string_view name) {
  for (const auto& [k, v] : entry.get("headers")->asObject()) {
    if (vesktext::EqualFold(k, name)) return v.asString();
  }
  return "<none>";
}

// A loopback port nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A plain-http server on loopback that answers one request with its headers and the
// first bytes of a longer body, then sends nothing more until it is destroyed.
class StallingServer {
 public:
  StallingServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{\"a\":";
    if (::write(fd, head.data(), head.size()) < 0) {
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    ::close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

TEST_F(Wire, TrustsTheBundleBesideTheSystemRoots) {
  const std::string token = userToken();
  EXPECT_TRUE(client(token).Whoami().isObject());

  // Every certificate of a bundle counts, not only the first.
  const std::string system = readFile("/etc/ssl/certs/ca-certificates.crt");
  const std::size_t firstEnd = system.find("-----END CERTIFICATE-----");
  if (firstEnd != std::string::npos) {
    const std::string other = system.substr(0, firstEnd + 26);
    const std::string both = writeFile("both.pem", other + "\n" + readFile(sim_->caFile()));
    Client c = Client::New(sim_->apiURL(), "", "", both, token, "", 10s);
    EXPECT_TRUE(c.Send(Gateway("GET", "/v1/whoami")).isObject());
  }

  Client untrusting = Client::New(sim_->apiURL(), "", "", "", token, "", 10s);
  try {
    untrusting.Send(Gateway("GET", "/v1/whoami"));
    ADD_FAILURE() << "an unknown CA was trusted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "connection_error");
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(e.message().rfind("Get \"" + url("/v1/whoami") + "\": ", 0), 0u) << e.message();
  }
}

TEST_F(Wire, UnusableBundlesFailBeforeAnyRequest) {
  const std::string missing = (dir_ / "missing.pem").string();
  const std::string empty = writeFile("empty.pem", "no certificates here\n");
  const std::string corrupt =
      writeFile("corrupt.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  const std::string dir = dir_.string();
  // Nothing ever writes to the FIFO: reading it would wait for ever.
  const std::string fifo = (dir_ / "bundle.fifo").string();
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = writeFile("huge.pem", std::string((16u << 20) + 1, 'x'));
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "read CA bundle " + missing + ": open " + missing + ": no such file or directory"},
      {dir, "read CA bundle " + dir + ": read " + dir + ": is a directory"},
      {"/dev/zero", "read CA bundle /dev/zero: read /dev/zero: not a regular file"},
      {fifo, "read CA bundle " + fifo + ": read " + fifo + ": not a regular file"},
      {huge, "read CA bundle " + huge + ": read " + huge + ": file too large"},
      {empty, "CA bundle " + empty + " carries no usable PEM certificates"},
      {corrupt, "CA bundle " + corrupt + " carries no usable PEM certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      Client::New(sim_->apiURL(), "", "", c.path, "t", "", 0ms);
      ADD_FAILURE() << "no error";
    } catch (const RequestError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(stat("requests"), 0);
}

TEST_F(Wire, OneConnectionForEveryRequestOfAClient) {
  const std::string token = userToken();
  Client c = client(token);
  const double acceptedBefore = stat("connections_accepted");
  ASSERT_EQ(sim_->control("DELETE", "/stats").status, 204);
  for (int i = 0; i < 10; ++i) c.Send(Gateway("GET", "/v1/whoami"));
  for (int i = 0; i < 10; ++i) c.Whoami();
  EXPECT_EQ(stat("requests"), 20);
  EXPECT_EQ(stat("connections_used"), 1);
  EXPECT_EQ(stat("connections_accepted") - acceptedBefore, 1);
}

TEST_F(Wire, HeadersOnTheWire) {
  const struct {
    const char* name;
    const char* token;
    const char* project;
    std::optional<Value> body;
    const char* wireBody;
  } cases[] = {
      {"bare", "", "", std::nullopt, ""},
      {"token and project", "tok-1", "p-1", std::nullopt, ""},
      {"with body", "tok-1", "", Value(Object{{"a", "<b>"}}), R"({"a":"\u003cb\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sim_->control("POST", "/reset").status, 200);
    fault(Object{{"path", "/v1/echo"}, {"status", 200}, {"json", Object{}}});
    client(c.token, c.project).Send(Gateway(c.body ? "POST" : "GET", "/v1/echo", c.body));
    const Array log = requests();
    ASSERT_EQ(log.size(), 1u);
    const Value& r = log[0];
    EXPECT_EQ(logged(r, "Accept"), "application/json");
    EXPECT_EQ(logged(r, "Content-Type"), c.body ? "application/json" : "<none>");
    EXPECT_EQ(logged(r, "Authorization"), *c.token ? "Bearer " + std::string(c.token) : "<none>");
    EXPECT_EQ(logged(r, "X-VESK-Project"), *c.project ? c.project : "<none>");
    EXPECT_EQ(logged(r, "User-Agent"), "<none>");
    EXPECT_EQ(logged(r, "Expect"), "<none>");
    EXPECT_EQ(r.getString("body"), c.wireBody);
  }

  fault(Object{{"method", "POST"}, {"path", "/v1/credentials"}, {"status", 201}, {"json", Object{{"id", "c1"}}}});
  Value created = client("tok-2", "p-2").CredentialCreate("api-key", 2, "ci", std::nullopt);
  EXPECT_EQ(created.getString("id"), "c1");
  const Value r = requests().back();
  EXPECT_EQ(logged(r, "User-Agent"), "vesk-cli/dev");
  EXPECT_EQ(logged(r, "X-VESK-Project"), "p-2");
  EXPECT_EQ(logged(r, "Authorization"), "Bearer tok-2");
  EXPECT_EQ(r.getString("body"), "{\"kind\":\"api-key\",\"label\":\"ci\",\"tier\":2}\n");
}

TEST_F(Wire, TrailingSlashOfTheBaseURLIsDropped) {
  fault(Object{{"path", "*"}, {"status", 200}, {"json", Object{}}});
  Client c = Client::New(sim_->apiURL() + "//", "", "", sim_->caFile(), "", "", 10s);
  c.Send(OpenStack("GET", "compute/v2.1/servers/detail?limit=1"));
  const Value r = requests().back();
  EXPECT_EQ(r.getString("target"), "/v1/openstack/compute/v2.1/servers/detail?limit=1");
}

// The gateway's own requests and the platform API client's read the same amount and
// fail the same way past it. A small cap keeps the test fast; the default is 32 MiB.
TEST_F(Wire, BodiesAreCappedAlike) {
  static_assert(kMaxBodyBytes == std::size_t{32} << 20);
  constexpr std::size_t kCap = 64 << 10;
  const double cap = static_cast<double>(kCap);
  const auto capped = [] {
    return Client::New(sim_->apiURL(), sim_->factoryURL(), sim_->billingURL(), sim_->caFile(), userToken(), "", 10s,
                       kCap);
  };
  const struct {
    const char* name;
    const char* path;
    std::function<Value(Client&)> call;
  } cases[] = {
      {"gateway request", "/v1/big", [](Client& c) { return c.Send(Gateway("GET", "/v1/big")); }},
      {"platform API client", "/v1/whoami", [](Client& c) { return c.Whoami(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sim_->control("POST", "/reset").status, 200);
    fault(Object{{"path", c.path}, {"answers", Array{Object{{"pad_to", cap}}, Object{{"pad_to", cap + 1}}}}});
    Client client = capped();
    EXPECT_EQ(c.call(client).getString("pad").size(), kCap - 10);
    try {
      c.call(client);
      ADD_FAILURE() << "a body beyond the cap decoded";
    } catch (const RequestError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("decode GET " + url(c.path) + " response: ", 0), 0u) << e.what();
    }
  }
  // A text answer is not decoded: one cut at the cap fails all the same, never passing
  // for the whole.
  ASSERT_EQ(sim_->control("POST", "/reset").status, 200);
  const std::string text = "/v1/openstack/key-manager/v1/secrets/s/payload";
  fault(Object{{"path", text}, {"answers", Array{Object{{"pad_to", cap}}, Object{{"pad_to", cap + 1}}}}});
  Client client = capped();
  EXPECT_EQ(client.SendText(OpenStack("GET", "key-manager/v1/secrets/s/payload")).size(), kCap);
  try {
    client.SendText(OpenStack("GET", "key-manager/v1/secrets/s/payload"));
    ADD_FAILURE() << "a text beyond the cap was returned";
  } catch (const RequestError& e) {
    EXPECT_EQ(std::string(e.what()), "read GET " + url(text) + " response: the answer is larger than 65536 bytes");
  }
}

TEST_F(Wire, AnswersAndFailures) {
  fault(Object{{"path", "/v1/a"},
               {"answers", Array{Object{{"status", 204}, {"body", ""}},
                                 Object{{"status", 404}, {"json", Object{{"detail", "no such thing"}}}},
                                 Object{{"status", 500}, {"body", "<html>oops</html>"}, {"content_type", "text/html"}},
                                 Object{{"status", 200}, {"body", "not json"}, {"content_type", "text/plain"}}}}});
  // Every answer resets, so a retry on a fresh connection resets too.
  fault(Object{{"path", "/v1/reset"}, {"times", 0}, {"reset", true}});
  fault(Object{{"path", "/v1/cut"}, {"times", 0}, {"status", 200}, {"body", "{\"a\":1}"}, {"truncate_at", 3}});
  Client c = client();
  EXPECT_EQ(c.Send(Gateway("GET", "/v1/a")), Value(Object{}));

  const struct {
    int64_t status;
    const char* code;
    const char* message;
  } errors[] = {{404, "not_found", "no such thing"}, {500, "server_error", "Internal Server Error"}};
  for (const auto& want : errors) {
    SCOPED_TRACE(want.code);
    try {
      c.Send(Gateway("GET", "/v1/a"));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), want.status);
      EXPECT_EQ(e.code(), want.code);
      EXPECT_EQ(e.message(), want.message);
    }
  }
  EXPECT_THROW(c.Send(Gateway("GET", "/v1/a")), RequestError);    // not JSON
  EXPECT_THROW(c.Send(Gateway("GET", "/v1/cut")), RequestError);  // the body broke off after the headers
  try {
    c.Send(Gateway("GET", "/v1/reset"));
    ADD_FAILURE() << "a reset connection answered";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "connection_error");
    EXPECT_EQ(e.status(), 0);
  }

  Client nowhere = Client::New("https://127.0.0.1:" + std::to_string(closedPort()), "", "", sim_->caFile(), "", "", 10s);
  try {
    nowhere.Whoami();
    ADD_FAILURE() << "a closed port answered";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "connection_error");
    EXPECT_EQ(e.status(), 0);
  }
}

// A server that never answers, and an answer whose body stops coming after its
// headers, run into the same whole-request limit: both are time-outs.
TEST_F(Wire, ASilentServerTimesOut) {
  auto expectTimeout = [](Client& c, const char* path) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    try {
      c.Send(Gateway("GET", path));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "timeout");
      EXPECT_EQ(e.status(), 0);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a time-out: " << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  };
  fault(Object{{"path", "/v1/slow"}, {"hang", true}, {"hang_ms", 20000}});
  fault(Object{{"path", "/v1/fast"}, {"status", 200}, {"json", Object{{"ok", true}}}});
  Client c = client("", "", 300ms);
  expectTimeout(c, "/v1/slow");
  // The client stays usable after a time-out.
  EXPECT_EQ(c.Send(Gateway("GET", "/v1/fast")).get("ok")->asBool(), true);

  StallingServer stalling;
  Client s = Client::New("http://127.0.0.1:" + std::to_string(stalling.port()), "", "", "", "", "", 300ms);
  expectTimeout(s, "/v1/stall");
}

TEST_F(Wire, RedirectsAreFollowed) {
  fault(Object{{"method", "POST"}, {"path", "/v1/see-other"}, {"status", 303}, {"body", ""},
               {"headers", Object{{"Location", "/v1/landing"}}}});
  fault(Object{{"method", "POST"}, {"path", "/v1/temporary"}, {"status", 307}, {"body", ""},
               {"headers", Object{{"Location", url("/v1/landing")}}}});
  fault(Object{{"path", "/v1/landing"}, {"times", 0}, {"status", 200}, {"json", Object{{"landed", true}}}});
  Client c = client("tok");
  const Value body = Object{{"x", 1}};
  EXPECT_TRUE(c.Send(Gateway("POST", "/v1/see-other", body)).get("landed")->asBool());
  EXPECT_TRUE(c.Send(Gateway("POST", "/v1/temporary", body)).get("landed")->asBool());
  const Array log = requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].getString("method"), "GET");
  EXPECT_EQ(log[1].getString("body"), "");
  EXPECT_EQ(logged(log[1], "Authorization"), "Bearer tok");
  EXPECT_EQ(log[3].getString("method"), "POST");
  EXPECT_EQ(log[3].getString("body"), R"({"x":1})");
}

// Credentials stay with the origin (scheme, host and port) they were meant for, https
// never falls back to plain http, and a body is never sent on to another origin.
TEST_F(Wire, RedirectsKeepCredentialsWithTheirOrigin) {
  vesksim::Simulator other;  // another port: another origin, with a CA of its own
  other.start();
  const std::string bundle = writeFile("two-cas.pem", readFile(sim_->caFile()) + "\n" + readFile(other.caFile()));
  const std::string otherHost = "https://localhost:" + std::to_string(sim_->port());
  const std::string plain = "http://127.0.0.1:" + std::to_string(closedPort());
  const std::string bearer = "Bearer tok";
  const std::string basic = BasicAuth("client", "secret");
  const struct {
    const char* name;
    const char* method;
    int status;
    std::string target;
    std::string authorization;
    bool form;         // a token request's form body
    bool sameServer;   // the target is this simulator (else the other one)
    bool keepsAuth;    // followed, with the Authorization kept
    std::string refusal;  // not followed: the transport error's ending
  } cases[] = {
      {"same origin", "GET", 302, url("/v1/landing"), bearer, false, true, true, ""},
      {"another host name", "GET", 302, otherHost + "/v1/landing", bearer, false, true, false, ""},
      {"another port", "GET", 302, other.apiURL() + "/v1/landing", bearer, false, false, false, ""},
      {"a form turned into a GET elsewhere", "POST", 303, other.apiURL() + "/v1/landing", basic, true, false, false, ""},
      {"https to plain http", "GET", 302, plain + "/v1/landing", bearer, false, true, false,
       "refused a redirect from https to plain http"},
      {"a token form to another host name", "POST", 307, otherHost + "/v1/landing", basic, true, true, false,
       "refused a redirect that would send the request body to another origin"},
      {"a token form to another port", "POST", 308, other.apiURL() + "/v1/landing", basic, true, false, false,
       "refused a redirect that would send the request body to another origin"},
      {"a body within the origin", "POST", 307, url("/v1/landing"), bearer, false, true, true, ""},
  };
  const std::shared_ptr<Http> http = Http::New(bundle, 10s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (vesksim::Simulator* s : {sim_, &other}) {
      ASSERT_EQ(s->control("POST", "/reset").status, 200);
      ASSERT_EQ(s->control("POST", "/faults",
                           Object{{"path", "/v1/landing"}, {"times", 0}, {"status", 200}, {"json", Object{{"landed", true}}}})
                    .status,
                201);
    }
    fault(Object{{"path", "/v1/hop"}, {"status", c.status}, {"body", ""}, {"headers", Object{{"Location", c.target}}}});
    HTTPRequest req;
    req.method = c.method;
    req.url = url("/v1/hop");
    req.headers = {{"Authorization", c.authorization}};
    if (c.form) {
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      req.body = FormEncode({{"grant_type", "refresh_token"}, {"refresh_token", "rt-secret"}});
    } else if (std::string(c.method) == "POST") {
      req.body = R"({"x":1})";
    }
    req.bodyLimit = 1 << 20;
    std::optional<HTTPResponse> resp;
    try {
      resp = http->Do(req);
    } catch (const TransportError& e) {
      EXPECT_NE(c.refusal, "") << e.what();
      const std::string op = std::string(c.method) == "GET" ? "Get" : "Post";
      EXPECT_EQ(std::string(e.what()), op + " \"" + c.target + "\": " + c.refusal);
    }
    const Array landed = (c.sameServer ? sim_ : &other)->control("GET", "/requests").body.get("requests")->asArray();
    std::vector<Value> landings;
    for (const Value& r : landed) {
      if (r.getString("path") == "/v1/landing") landings.push_back(r);
    }
    if (!c.refusal.empty()) {
      EXPECT_FALSE(resp);
      EXPECT_TRUE(landings.empty()) << "the redirect was followed";
      continue;
    }
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusCode, 200);
    ASSERT_EQ(landings.size(), 1u);
    EXPECT_EQ(logged(landings[0], "Authorization"), c.keepsAuth ? c.authorization : "<none>");
    if (c.status == 307 && c.keepsAuth) {
      EXPECT_EQ(landings[0].getString("body"), R"({"x":1})");
    }
  }
  other.stop();
}

// Credentials and bodies go over plain http only to loopback addresses; anywhere else
// the request is refused before a connection is made.
TEST_F(Wire, PlainHTTPOnlyToLoopback) {
  const std::string closed = std::to_string(closedPort());
  const struct {
    const char* name;
    std::string url;
    bool authorization;
    bool body;
    bool refused;
  } cases[] = {
      {"a remote host", "http://api.example.invalid/v1/whoami", true, false, true},
      {"the scheme in capitals", "HTTP://api.example.invalid/v1/whoami", true, false, true},
      {"a remote address", "http://10.0.0.1/v1/whoami", true, false, true},
      {"the unspecified address", "http://0.0.0.0:" + closed + "/v1/whoami", true, false, true},
      {"a name that only begins like loopback", "http://127.0.0.1.example.invalid/v1/whoami", true, false, true},
      {"a name that only begins like localhost", "http://localhost.example.invalid/v1/whoami", true, false, true},
      {"a form without Authorization", "http://0.0.0.0:" + closed + "/oauth/v2/token", false, true, true},
      {"127.0.0.1", "http://127.0.0.1:" + closed + "/v1/whoami", true, true, false},
      {"elsewhere in 127/8", "http://127.1.2.3:" + closed + "/v1/whoami", true, false, false},
      {"localhost", "http://localhost:" + closed + "/v1/whoami", true, false, false},
      {"IPv6 loopback", "http://[::1]:" + closed + "/v1/whoami", true, false, false},
      {"nothing secret to send", "http://0.0.0.0:" + closed + "/", false, false, false},
  };
  const std::shared_ptr<Http> http = Http::New("", 5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest req;
    req.method = c.body ? "POST" : "GET";
    req.url = c.url;
    if (c.authorization) req.headers.emplace_back("Authorization", "Bearer secret");
    if (c.body) req.body = "refresh_token=secret";
    try {
      http->Do(req);
      ADD_FAILURE() << "nothing listens there, yet it answered";
    } catch (const InsecureURLError& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(std::string(e.what()), "plain http to \"" + c.url +
                                           "\" would send credentials unencrypted — use https (plain http is only for "
                                           "loopback addresses)");
    } catch (const TransportError& e) {
      EXPECT_FALSE(c.refused) << e.what();  // let through: the closed port refused the connection
    }
  }
}

TEST_F(Wire, IssuerStyleRequestsThroughTheSharedTransport) {
  fault(Object{{"method", "POST"}, {"path", "/issuer/oauth/v2/token"}, {"status", 200}, {"json", Object{{"access_token", "a"}}}});
  std::shared_ptr<Http> http = Http::New(sim_->caFile(), 30s);
  HTTPRequest req;
  req.method = "POST";
  req.url = sim_->issuerURL() + "/oauth/v2/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", BasicAuth("id", "s")}};
  req.body = FormEncode({{"scope", "openid x"}, {"grant_type", "client_credentials"}});
  req.bodyLimit = 1 << 20;
  HTTPResponse resp = http->Do(req);
  EXPECT_EQ(resp.statusCode, 200);
  EXPECT_EQ(resp.status, "200 OK");
  const Value r = requests().back();
  EXPECT_EQ(r.getString("body"), "grant_type=client_credentials&scope=openid+x");
  EXPECT_EQ(logged(r, "Authorization"), "Basic aWQ6cw==");
  EXPECT_EQ(logged(r, "Accept"), "<none>");
}
