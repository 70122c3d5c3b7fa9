// The gateway client over an in-memory transport: URLs, headers, bodies and how every
// kind of answer or failure comes out.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "veskapi/http.hpp"
#include "veskclient/http.hpp"
#include "veskclient/veskclient.hpp"

using namespace veskclient;
using veskjson::Object;

namespace {

// Each request is recorded and then answered from a first-in, first-out queue. Answers are
// functions rather than stored responses, so an entry can also throw, which is how the tests play
// a refused connection or a time-out.
struct FakeHTTP : veskhttp::HttpClient {
  std::vector<HTTPRequest> requests;
  std::deque<std::function<HTTPResponse()>> answers;
  HTTPResponse Do(const HTTPRequest& r) override {
    // Recording comes before the answer runs, so a request whose answer throws is still counted in
    // requests.
    requests.push_back(r);
    // With nothing queued the answer is 200 with an empty JSON object, so tests that look only at
    // the request need not push anything.
    if (answers.empty()) return answer(200, "{}");
    // The function is copied out and popped before it runs: pop_front destroys the stored one, and
    // an answer that throws must not stay at the head of the queue.
    auto next = answers.front();
    answers.pop_front();
    return next();
  }
  void push(int code, std::string body, std::string contentType = "application/json") {
    // Captured by value, since the function runs only after push has returned and its parameters
    // are gone.
    answers.push_back([=] { return answer(code, body, contentType); });
  }
  static HTTPResponse answer(int code, std::string body, std::string contentType = "application/json") {
    HTTPResponse a;
    a.statusCode = code;
    a.status = std::to_string(code) + " " + std::string(veskapi::StatusText(code));
    // The header is added even for an empty contentType, so such a case sends a blank Content-Type
    // rather than none at all.
    a.headers.emplace_back("Content-Type", contentType);
    a.body = std::move(body);
    return a;
  }
};

std::string header(const HTTPRequest& r, const char* name) {
  const std::string* v = veskhttp::FindHeader(r.headers, name);
  return v ? *v : "<none>";
}

// Shares one FakeHTTP between the client and the test, which queues answers and reads requests
// through it. http must stay declared before client, because the constructor hands it to WithHTTP
// while members are initialised in declaration order. The three base URLs end in two, one and no
// slashes on purpose.
struct Fixture {
  std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
  Client client;
  explicit Fixture(std::string token = "tok", std::string project = "p-1")
      : client(Client::WithHTTP(http, "https://api.test//", "https://factory.test/", "https://billing.test", token,
                                project)) {}
  // Needs at least one request sent, as back() on an empty vector is undefined. The reference
  // points into the vector, so a later request may invalidate it.
  const HTTPRequest& last() const { return http->requests.back(); }
};

}  // namespace

// The URL a dry run shows is the URL the request goes to.
TEST(Client, BuildsURLsWithoutDoubledSlashes) {
  Request withQuery = OpenStack("GET", "compute/v2.1/servers/detail");
  withQuery.query = "limit=500&marker=m";
  // The path brings its own "?", so the separate query has to be joined with "&": "since=1" and
  // "step=60" become "?since=1&step=60".
  Request addedQuery = Gateway("GET", "/v1/metrics?since=1");
  addedQuery.query = "step=60";
  const struct {
    const char* name;
    Request request;
    const char* url;
  } cases[] = {
      {"openstack with query in the path", OpenStack("GET", "compute/v2.1/servers/detail?limit=2"),
       "https://api.test/v1/openstack/compute/v2.1/servers/detail?limit=2"},
      {"openstack with a query", withQuery, "https://api.test/v1/openstack/compute/v2.1/servers/detail?limit=500&marker=m"},
      {"a query after the path's own", addedQuery, "https://api.test/v1/metrics?since=1&step=60"},
      {"kubernetes", Kubernetes("GET", "c1/api/v1/pods"), "https://api.test/v1/kubernetes/c1/api/v1/pods"},
      {"gateway", Gateway("GET", "/v1/quota"), "https://api.test/v1/quota"},
      {"factory", Factory("GET", "/v1/clusters/x"), "https://factory.test/v1/clusters/x"},
      {"billing", Billing("GET", "/v1/usage"), "https://billing.test/v1/usage"},
  };
  // These are the bases the Fixture gives its client, so URL() and the request really sent are
  // held to the same expected string.
  const Endpoints bases{"https://api.test//", "https://factory.test/", "https://billing.test"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(URL(bases, c.request), c.url);
    Fixture f;
    f.client.Send(c.request);
    EXPECT_EQ(f.last().url, c.url);
    // Send and SendText are checked one after the other, since both have to build the address the
    // same way.
    f.client.SendText(c.request);
    EXPECT_EQ(f.last().url, c.url);
  }
  Fixture f;
  // Do takes a complete URL and uses it as it stands; none of the three bases is put in front.
  f.client.Do("GET", "https://elsewhere.test/a");
  EXPECT_EQ(f.last().url, "https://elsewhere.test/a");
  EXPECT_EQ(f.client.apiURL(), "https://api.test");
  EXPECT_EQ(f.client.factoryURL(), "https://factory.test");
}

TEST(Client, HeadersAndBody) {
  const struct {
    const char* name;
    const char* token;
    const char* project;
    // nullopt means no body, while a default Value is JSON null and goes out as the four bytes
    // "null" with a Content-Type.
    std::optional<Value> body;
    const char* authorization;
    const char* projectHeader;
    const char* contentType;
    // A null pointer expects a request without any body, which an empty string could not express.
    const char* wire;
  } cases[] = {
      {"nothing optional", "", "", std::nullopt, "<none>", "<none>", "<none>", nullptr},
      {"token", "tok", "", std::nullopt, "Bearer tok", "<none>", "<none>", nullptr},
      {"project", "", "p-1", std::nullopt, "<none>", "p-1", "<none>", nullptr},
      {"body is compact JSON with HTML escaped", "tok", "p-1", Value(Object{{"name", "<web&1>"}, {"count", 2}}),
       "Bearer tok", "p-1", "application/json", R"({"count":2,"name":"\u003cweb\u00261\u003e"})"},
      {"null body is still a body", "", "", Value(), "<none>", "<none>", "application/json", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.token, c.project);
    // The method is POST in each case, so the missing Content-Type in the first three follows from
    // the absent body and not from the method.
    f.client.Send(Gateway("POST", "/v1/x", c.body));
    const HTTPRequest& r = f.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(header(r, "Accept"), "application/json");
    EXPECT_EQ(header(r, "Authorization"), c.authorization);
    EXPECT_EQ(header(r, "X-VESK-Project"), c.projectHeader);
    EXPECT_EQ(header(r, "Content-Type"), c.contentType);
    // Send sets no User-Agent of its own, unlike the platform operations tested further down,
    // which name vesk-cli.
    EXPECT_EQ(header(r, "User-Agent"), "<none>");
    // The limit travels with the request, because the transport is what stops reading at it.
    EXPECT_EQ(r.bodyLimit, kMaxBodyBytes);
    // ASSERT rather than EXPECT, since the comparison below dereferences the optional. A mismatch
    // therefore ends the whole test, not just this case.
    ASSERT_EQ(r.body.has_value(), c.wire != nullptr);
    if (c.wire) {
      EXPECT_EQ(*r.body, c.wire);
    }
  }
}

TEST(Client, Answers) {
  const struct {
    const char* name;
    int code;
    const char* body;
    const char* contentType;
    const char* result;  // JSON of the result; empty when it fails
    int64_t status;      // of the Error, when it fails with one
    // The underscore only keeps this expected error code apart from the HTTP status code above.
    const char* code_;
    const char* message;
  } cases[] = {
      {"204 empty gives an empty object", 204, "", "", "{}", 0, "", ""},
      {"200 white space gives an empty object", 200, " \r\n\t", "application/json", "{}", 0, "", ""},
      {"200 object", 200, R"({"server":{"id":"a"}})", "application/json", R"({"server":{"id":"a"}})", 0, "", ""},
      {"200 decoded whatever its type", 200, "[1,2]", "text/plain", "[1,2]", 0, "", ""},
      {"404 detail", 404, R"({"detail":"no server a"})", "application/json", "", 404, "not_found", "no server a"},
      {"500 html goes by status", 500, "<html>boom</html>", "text/html", "", 500, "server_error",
       "Internal Server Error"},
      {"503 empty", 503, "", "", "", 503, "upstream_error", "Service Unavailable"},
      {"418 empty", 418, "", "", "", 418, "api_error", "I'm a teapot"},
      {"304 is an error too", 304, "", "", "", 304, "api_error", "Not Modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http->push(c.code, c.body, c.contentType);
    try {
      Value v = f.client.Send(OpenStack("GET", "compute/v2.1/servers/a"));
      // When a case that should fail returns a value instead, result is "" and no JSON text equals
      // it, so the missing error shows up here.
      EXPECT_EQ(veskjson::Write(v), c.result);
    } catch (const Error& e) {
      // The reverse check: an Error in a case that expected a result fails because result is not
      // empty.
      EXPECT_STREQ(c.result, "");
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.code(), c.code_);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Client, UndecodableAnswerIsAPlainError) {
  Fixture f;
  // The text stops after five bytes, so the parser reports column 6, one past the end.
  f.http->push(200, "{\"a\":");
  try {
    f.client.Send(Gateway("GET", "/v1/x"));
    // Without this line a Send that returned normally would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const RequestError& e) {
    // A 200 that cannot be decoded has no HTTP failure to report, so it is a RequestError naming
    // method and URL rather than an Error with a code.
    EXPECT_EQ(std::string(e.what()), "decode GET https://api.test/v1/x response: invalid JSON at line 1, column 6: incomplete JSON");
  }
}

TEST(Client, TransportFailures) {
  const struct {
    const char* name;
    // The flag given to TransportError decides the code: true gives "timeout", false gives
    // "connection_error". A body cut off after a 200 is neither and stays a RequestError.
    std::function<HTTPResponse()> fail;
    const char* code;  // of the Error; empty: a RequestError
  } cases[] = {
      {"time-out", [] () -> HTTPResponse { throw TransportError("Get \"u\": timed out", true); }, "timeout"},
      {"refused", [] () -> HTTPResponse { throw TransportError("Get \"u\": refused", false); }, "connection_error"},
      {"body cut off", [] () -> HTTPResponse { throw BodyReadError("Get \"u\": cut", FakeHTTP::answer(200, "{")); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Queued directly, since push can only build answers that return.
    f.http->answers.push_back(c.fail);
    try {
      f.client.Send(Gateway("GET", "/v1/x"));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code);
      // Status 0 says that no HTTP answer arrived.
      EXPECT_EQ(e.status(), 0);
      EXPECT_NE(e.message().find("Get \"u\""), std::string::npos);
    } catch (const RequestError& e) {
      // Only the cut-off body may land here; a time-out or refusal that did would fail on its
      // non-empty code.
      EXPECT_STREQ(c.code, "");
      EXPECT_STREQ(e.what(), "Get \"u\": cut");
    }
  }
}

TEST(Client, UnusableRequestsFailBeforeSending) {
  const struct {
    const char* method;
    const char* url;
    // The URL is quoted in the message exactly as given, raw line break included.
    const char* message;
  } cases[] = {
      {"G ET", "https://api.test/x", "invalid method \"G ET\""},
      {"GET", "https://api.test/a\nb", "parse \"https://api.test/a\nb\": invalid control character in URL"},
      {"GET", "https://api.test/a%zz", "parse \"https://api.test/a%zz\": invalid URL escape \"%zz\""},
      {"GET", "://api.test", "parse \"://api.test\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Fixture f;
    try {
      f.client.Do(c.method, c.url);
      ADD_FAILURE() << "no error";
    } catch (const RequestError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The fake would have answered 200, so an empty list proves that the client itself turned the
    // request down before the transport saw it.
    EXPECT_TRUE(f.http->requests.empty());
  }
}

TEST(Client, OpenStackTextKeepsTheBody) {
  Fixture f;
  // The three answers are used up in this order by the three SendText calls below.
  f.http->push(200, "  console output\n", "text/plain");
  f.http->push(204, "", "");
  f.http->push(409, R"({"message":"locked"})");
  // Leading blanks and the final newline survive: the text is neither trimmed nor parsed.
  EXPECT_EQ(f.client.SendText(OpenStack("POST", "compute/v2.1/servers/a/action")), "  console output\n");
  // Any type is accepted here, where Send asks for application/json.
  EXPECT_EQ(header(f.last(), "Accept"), "*/*");
  EXPECT_FALSE(f.last().body.has_value());
  // An empty 204 gives empty text, not the empty object that Send makes of it.
  EXPECT_EQ(f.client.SendText(OpenStack("GET", "x")), "");
  try {
    f.client.SendText(OpenStack("GET", "x"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // Failures still go through the JSON error body: it names no code, so 409 supplies "conflict",
    // while the message is its own.
    EXPECT_EQ(e.code(), "conflict");
    EXPECT_EQ(e.message(), "locked");
  }
}

TEST(Client, PlatformOperations) {
  using Call = std::function<Value(const Client&)>;
  // One row for each operation and argument variant. The calls take a const Client, so the
  // operations have to be callable on one.
  const struct {
    const char* name;
    Call call;
    const char* method;
    // Identifiers are escaped as a single path segment: "cred 1/2" becomes "cred%201%2F2", so its
    // slash cannot split the path.
    const char* url;
    // Null when no body is sent. Bodies of these operations have sorted keys and end in a newline,
    // which those written by Send do not.
    const char* body;
  } cases[] = {
      {"whoami", [](auto& c) { return c.Whoami(); }, "GET", "https://api.test/v1/whoami", nullptr},
      {"create without expiry", [](auto& c) { return c.CredentialCreate("api-key", 1, "ci", std::nullopt); }, "POST",
       "https://api.test/v1/credentials", "{\"kind\":\"api-key\",\"label\":\"ci\",\"tier\":1}\n"},
      {"create with expiry", [](auto& c) { return c.CredentialCreate("mcp", 0, "agent", 90); }, "POST",
       "https://api.test/v1/credentials", "{\"expires_in_days\":90,\"kind\":\"mcp\",\"label\":\"agent\",\"tier\":0}\n"},
      {"list", [](auto& c) { return c.CredentialList(); }, "GET", "https://api.test/v1/credentials?include_revoked=false",
       nullptr},
      {"revoke", [](auto& c) { return c.CredentialRevoke("cred 1/2"); }, "DELETE",
       "https://api.test/v1/credentials/cred%201%2F2", nullptr},
      {"org users of no project", [](auto& c) { return c.OrgUserList("", false); }, "GET", "https://api.test/v1/org/users",
       nullptr},
      {"org users, all of a project", [](auto& c) { return c.OrgUserList("p-9", true); }, "GET",
       "https://api.test/v1/org/users?project_id=p-9&scope=all", nullptr},
      {"invite leaves out empty fields", [](auto& c) { return c.OrgUserInvite("a@b.test", "", "customer", ""); },
       "POST", "https://api.test/v1/org/users/invite", "{\"email\":\"a@b.test\",\"role\":\"customer\"}\n"},
      {"invite with every field", [](auto& c) { return c.OrgUserInvite("a@b.test", "Ann", "admin", "p-2"); }, "POST",
       "https://api.test/v1/org/users/invite",
       "{\"display_name\":\"Ann\",\"email\":\"a@b.test\",\"project_id\":\"p-2\",\"role\":\"admin\"}\n"},
      {"remove", [](auto& c) { return c.OrgUserRemove("u-1"); }, "DELETE", "https://api.test/v1/org/users/u-1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http->push(200, R"({"ok":true})");
    // The answer must come back as the operation's value unchanged, whatever the operation was.
    EXPECT_EQ(veskjson::Write(c.call(f.client)), R"({"ok":true})");
    const HTTPRequest& r = f.last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(header(r, "User-Agent"), "vesk-cli/dev");
    EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
    EXPECT_EQ(header(r, "X-VESK-Project"), "p-1");
    ASSERT_EQ(r.body.has_value(), c.body != nullptr);
    if (c.body) {
      EXPECT_EQ(*r.body, c.body);
    }
  }
}

TEST(Client, PlatformOperationOutcomes) {
  // Empty token and project mean that the headers are left out, not sent blank.
  Fixture noToken("", "");
  noToken.client.Whoami();
  EXPECT_EQ(header(noToken.last(), "Authorization"), "<none>");
  EXPECT_EQ(header(noToken.last(), "X-VESK-Project"), "<none>");

  Fixture f;
  f.http->push(204, "", "");
  // An empty 204 is JSON null on this road, whereas Send turns it into an empty object.
  EXPECT_TRUE(f.client.OrgUserRemove("u-1").isNull());

  const struct {
    const char* name;
    std::function<HTTPResponse()> answer;
    // Zero where the transport threw. The text answer keeps its 200 although it is reported as an
    // error.
    int64_t status;
    const char* code;
    const char* message;
  } cases[] = {
      {"422 detail list goes through the body parser",
       [] { return FakeHTTP::answer(422, R"({"detail":[{"loc":["body","tier"],"msg":"bad tier","type":"t"}]})"); },
       422, "validation_error", "bad tier"},
      {"403 with code", [] { return FakeHTTP::answer(403, R"({"code":"tier_denied","message":"needs tier 2"})"); }, 403,
       "tier_denied", "needs tier 2"},
      {"2xx text answer", [] { return FakeHTTP::answer(200, "done", "text/plain"); }, 200, "api_error",
       "undefined response type"},
      {"no answer", []() -> HTTPResponse { throw TransportError("Get \"u\": refused", false); }, 0, "connection_error",
       "Get \"u\": refused"},
      {"no answer in time", []() -> HTTPResponse { throw TransportError("Get \"u\": slow", true); }, 0, "timeout",
       "Get \"u\": slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture g;
    g.http->answers.push_back(c.answer);
    try {
      // Needs no arguments, so whatever is thrown comes from the queued answer alone.
      g.client.CredentialList();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Each of these failures arrives as an Error, so callers can branch on its code; a
      // RequestError would not be caught here and would fail the test.
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}
