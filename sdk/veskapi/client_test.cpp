/*
 * Tests the client through a fake HTTP client that records requests and plays back queued answers,
 * so no network is used. Most tests build a Fixture, queue an answer if they need one, call an
 * operation, then compare the recorded request or the resulting value or exception. The remaining
 * tests call prepareRequest, the media type checks and the header choice directly, or build their
 * own configuration. An answer must be queued before the call that is to receive it.
 */
#include "veskapi/client.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

using namespace veskapi;
using veskjson::Value;

namespace {

// Records every request and answers from a queue (200 with "{}" once it runs dry).
struct FakeHTTP : HttpClient {
  // Copies in the order of the calls, so a test can inspect them after the operation has returned.
  std::vector<HTTPRequest> requests;
  std::deque<HTTPResponse> answers;
  HTTPResponse Do(const HTTPRequest& r) override {
    // Recorded before an answer is chosen, so requests served by the default answer are counted
    // too.
    requests.push_back(r);
    if (answers.empty()) return answer(200, "application/json", "{}");
    HTTPResponse a = answers.front();
    answers.pop_front();
    return a;
  }
  // An empty contentType adds no header at all, which is how the cases for an answer without a
  // content type are made. The status text is built from the code, so 404 gives "404 Not Found",
  // the text the error cases expect.
  static HTTPResponse answer(int code, std::string contentType, std::string body) {
    HTTPResponse a;
    a.statusCode = code;
    a.status = std::to_string(code) + " " + std::string(StatusText(code));
    if (!contentType.empty()) a.headers.emplace_back("Content-Type", std::move(contentType));
    a.body = std::move(body);
    return a;
  }
};

struct Fixture {
  // Shared between the test and the client's configuration, so the recorded requests stay
  // reachable after the configuration has been moved into the client.
  std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
  std::unique_ptr<APIClient> client;
  Context ctx = Context().WithValue(ContextAccessToken, "tok");

  // An empty project adds no default header, so the absence of X-VESK-Project can be tested as
  // well.
  explicit Fixture(std::string project = "p-1") {
    Configuration cfg = NewConfiguration();
    cfg.Servers = {{"https://api.test", "", {}}};
    cfg.UserAgent = "vesk-cli/dev";
    cfg.HTTPClient = http;
    if (!project.empty()) cfg.AddDefaultHeader("X-VESK-Project", project);
    // Comes last because cfg is moved away here; settings made on it afterwards would not reach
    // the client.
    client = NewAPIClient(std::move(cfg));
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined. The table
  // test asserts the request count first for this reason.
  const HTTPRequest& last() const { return http->requests.back(); }
};

std::string headerOr(const HTTPRequest& r, const char* name, const char* none = "<none>") {
  const std::string* v = FindHeader(r.headers, name);
  return v ? *v : none;
}

}  // namespace

// Compares method, URL, headers and body exactly. JSON keys are expected in alphabetical order,
// and optional fields that were not set are expected to be missing rather than null.
TEST(Operations, SendTheirRequestsByteForByte) {
  CredentialCreate credential{"api-key", 1, "ci <bot>", {}};
  // A copy that differs only in the expiry, so the two create cases show that expires_in_days
  // appears only once it is set.
  CredentialCreate expiring = credential;
  expiring.ExpiresInDays.Set(7);
  UserInvite invite{"a@b.test", {}, "customer", {}};
  invite.ProjectId.Set("p 2");

  using Call = std::function<void(const APIClient&, const Context&)>;
  const struct {
    const char* name;
    Call call;
    const char* method;
    const char* url;
    const char* contentType;
    // A null pointer means the request must carry no body at all, which is not the same as an
    // empty one.
    const char* body;
  } cases[] = {
      {"whoami", [](auto& c, auto& x) { c.AuthAPI.WhoamiV1WhoamiGet(x); }, "GET", "https://api.test/v1/whoami",
       "<none>", nullptr},
      {"create credential without expiry",
       [&](auto& c, auto& x) { c.CredentialsAPI.CreateCredentialV1CredentialsPost(x, credential); }, "POST",
       "https://api.test/v1/credentials", "application/json",
       "{\"kind\":\"api-key\",\"label\":\"ci \\u003cbot\\u003e\",\"tier\":1}\n"},
      {"create credential with expiry",
       [&](auto& c, auto& x) { c.CredentialsAPI.CreateCredentialV1CredentialsPost(x, expiring); }, "POST",
       "https://api.test/v1/credentials", "application/json",
       "{\"expires_in_days\":7,\"kind\":\"api-key\",\"label\":\"ci \\u003cbot\\u003e\",\"tier\":1}\n"},
      {"list credentials sends include_revoked=false unasked",
       [](auto& c, auto& x) { c.CredentialsAPI.ListCredentialsV1CredentialsGet(x); }, "GET",
       "https://api.test/v1/credentials?include_revoked=false", "<none>", nullptr},
      {"list credentials with revoked ones",
       [](auto& c, auto& x) { c.CredentialsAPI.ListCredentialsV1CredentialsGet(x, true); }, "GET",
       "https://api.test/v1/credentials?include_revoked=true", "<none>", nullptr},
      {"revoke escapes the id as one path segment",
       [](auto& c, auto& x) { c.CredentialsAPI.RevokeCredentialV1CredentialsCredentialIdDelete(x, "a/b c;d@e"); },
       "DELETE", "https://api.test/v1/credentials/a%2Fb%20c%3Bd@e", "<none>", nullptr},
      {"org users without parameters sends no query",
       [](auto& c, auto& x) { c.CredentialsAPI.ListOrgUsersV1OrgUsersGet(x); }, "GET", "https://api.test/v1/org/users",
       "<none>", nullptr},
      {"org users with project and scope, sorted and form-encoded",
       [](auto& c, auto& x) { c.CredentialsAPI.ListOrgUsersV1OrgUsersGet(x, "p&1 x", "all"); }, "GET",
       "https://api.test/v1/org/users?project_id=p%261+x&scope=all", "<none>", nullptr},
      {"invite", [&](auto& c, auto& x) { c.CredentialsAPI.InviteOrgUserV1OrgUsersInvitePost(x, invite); }, "POST",
       "https://api.test/v1/org/users/invite", "application/json",
       "{\"email\":\"a@b.test\",\"project_id\":\"p 2\",\"role\":\"customer\"}\n"},
      {"remove user", [](auto& c, auto& x) { c.CredentialsAPI.RemoveOrgUserV1OrgUsersUserIdDelete(x, "u?1"); },
       "DELETE", "https://api.test/v1/org/users/u%3F1", "<none>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case starts with an empty record, so a count of exactly 1 proves that
    // the operation sent a single request.
    Fixture f;
    c.call(*f.client, f.ctx);
    ASSERT_EQ(f.http->requests.size(), 1u);
    const HTTPRequest& r = f.last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(headerOr(r, "Accept"), "application/json");
    EXPECT_EQ(headerOr(r, "Content-Type"), c.contentType);
    EXPECT_EQ(headerOr(r, "User-Agent"), "vesk-cli/dev");
    EXPECT_EQ(headerOr(r, "Authorization"), "Bearer tok");
    EXPECT_EQ(headerOr(r, "X-VESK-Project"), "p-1");
    EXPECT_EQ(r.headers.size(), *c.contentType == '<' ? 4u : 5u);
    if (c.body) {
      ASSERT_TRUE(r.body.has_value());
      EXPECT_EQ(*r.body, c.body);
    } else {
      EXPECT_FALSE(r.body.has_value());
    }
  }
}

TEST(Operations, EmptyContextAndNoProjectSendNeitherHeader) {
  Fixture f("");
  // A default Context holds no token, so prepareRequest adds no Authorization header.
  f.client->AuthAPI.WhoamiV1WhoamiGet(Context());
  EXPECT_EQ(headerOr(f.last(), "Authorization"), "<none>");
  EXPECT_EQ(headerOr(f.last(), "X-VESK-Project"), "<none>");
}

TEST(Operations, MissingRequiredBodyFailsBeforeSending) {
  Fixture f;
  // Written as try and catch instead of EXPECT_THROW because the message is checked too;
  // ADD_FAILURE reports the case where nothing was thrown.
  try {
    f.client->CredentialsAPI.CreateCredentialV1CredentialsPost(f.ctx, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "credentialCreate is required and must be specified");
  }
  try {
    f.client->CredentialsAPI.InviteOrgUserV1OrgUsersInvitePost(f.ctx, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "userInvite is required and must be specified");
  }
  // Shows that both calls stopped before reaching the HTTP client.
  EXPECT_TRUE(f.http->requests.empty());
}

// Each case runs through whoami and ends in either the try or the catch branch. Both branches
// check the expected error text, so a case that takes the wrong one fails.
TEST(Operations, DecodeSuccessByContentType) {
  const struct {
    const char* name;
    int code;
    const char* contentType;
    const char* body;
    const char* want;   // the result as JSON, when decoding succeeds
    const char* error;  // the GenericOpenAPIError's text, when it fails
  } cases[] = {
      {"json", 200, "application/json", R"({"a":1})", R"({"a":1})", ""},
      {"json with charset, any case", 200, "Application/JSON; charset=utf-8", R"([1])", "[1]", ""},
      {"problem json", 200, "application/problem+json", R"({"p":true})", R"({"p":true})", ""},
      {"204 empty body gives an empty result", 204, "", "", "null", ""},
      {"empty body whatever the type", 200, "text/plain", "", "null", ""},
      {"xml kept as text", 200, "application/xml", "<a/>", R"("<a/>")", ""},
      {"plain text is not decoded", 200, "text/plain", "ok", "", "undefined response type"},
      {"no content type", 201, "", "{}", "", "undefined response type"},
      {"broken json", 200, "application/json", "{", "", "invalid JSON at line 1, column 2: incomplete JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http->answers.push_back(FakeHTTP::answer(c.code, c.contentType, c.body));
    try {
      APIResult r = f.client->AuthAPI.WhoamiV1WhoamiGet(f.ctx);
      // Writing the value back as JSON allows one comparison for all kinds: an empty body shows as
      // null and XML text as a quoted string.
      EXPECT_EQ(veskjson::Write(r.value), c.want);
      EXPECT_EQ(r.response.statusCode, c.code);
      // Fails when a case that expects an error was decoded after all, because its error text is
      // not empty.
      EXPECT_STREQ("", c.error);
    } catch (const GenericOpenAPIError& e) {
      EXPECT_EQ(e.Error(), c.error);
      // The raw body must survive in the exception even though it could not be decoded.
      EXPECT_EQ(e.Body(), c.body);
      ASSERT_TRUE(e.Response().has_value());
      EXPECT_EQ(e.Response()->statusCode, c.code);
    }
  }
}

TEST(Operations, ErrorAnswers) {
  const char* detail = R"({"detail":[{"loc":["body","tier"],"msg":"too high","type":"le"}]})";
  // Has one key more than the entry above, "url". Elements are read strictly, so the model is
  // refused and the reader's message becomes the error text.
  const char* pydanticDetail = R"({"detail":[{"loc":["body"],"msg":"m","type":"t","url":"https://x"}]})";
  const struct {
    const char* name;
    bool whoami;  // whoami does not decode its 422 answers
    int code;
    const char* contentType;
    const char* body;
    const char* error;
    // Whether the exception should carry a decoded model; true only for the 422 answer that reads
    // completely.
    bool model;
  } cases[] = {
      {"404 carries the status line", false, 404, "application/json", R"({"detail":"gone"})", "404 Not Found", false},
      {"500 html", false, 500, "text/html", "<h1>x</h1>", "500 Internal Server Error", false},
      {"422 decoded into the model", false, 422, "application/json", detail,
       R"(422 Unprocessable Entity ([{"loc":["body","tier"],"msg":"too high","type":"le"}]))", true},
      {"422 whose elements do not read strictly", false, 422, "application/json", pydanticDetail,
       "unknown field \"url\"", false},
      {"422 of another type", false, 422, "text/plain", "nope", "undefined response type", false},
      {"422 of whoami is not decoded", true, 422, "application/json", detail, "422 Unprocessable Entity", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http->answers.push_back(FakeHTTP::answer(c.code, c.contentType, c.body));
    try {
      // The same 422 body gives different results here: listing credentials decodes it into the
      // model, while whoami reports just the status line.
      if (c.whoami) {
        f.client->AuthAPI.WhoamiV1WhoamiGet(f.ctx);
      } else {
        f.client->CredentialsAPI.ListCredentialsV1CredentialsGet(f.ctx);
      }
      ADD_FAILURE() << "no error";
    } catch (const GenericOpenAPIError& e) {
      EXPECT_EQ(e.Error(), c.error);
      EXPECT_EQ(e.Body(), c.body);
      EXPECT_EQ(e.Model().has_value(), c.model);
      ASSERT_TRUE(e.Response().has_value());
      EXPECT_EQ(e.Response()->statusCode, c.code);
    }
  }
}

// The exception must arrive as TransportError and not be wrapped in GenericOpenAPIError, since no
// answer exists to put into one.
TEST(Operations, TransportFailurePassesThrough) {
  struct Broken : HttpClient {
    HTTPResponse Do(const HTTPRequest&) override { throw TransportError("Get \"x\": refused", false); }
  };
  Configuration cfg = NewConfiguration();
  cfg.HTTPClient = std::make_shared<Broken>();
  APIClient client(std::move(cfg));
  EXPECT_THROW(client.AuthAPI.WhoamiV1WhoamiGet(Context()), TransportError);
  // Without an HTTP client callAPI throws the error itself. The server URL is resolved earlier, so
  // this also relies on a new configuration having a server that resolves.
  EXPECT_THROW(APIClient(NewConfiguration()).AuthAPI.WhoamiV1WhoamiGet(Context()), TransportError);
}

// Host and scheme from the configuration win over those in the URL. Its two query pairs are
// decoded, joined with the two passed in and sorted by name: a, filter[name], list[], z. The value
// "a+b" is read as "a b" and written as "a+b" again, and brackets in names stay readable.
TEST(PrepareRequest, AppliesHostSchemeAndMergesTheQuery) {
  Configuration cfg = NewConfiguration();
  cfg.Host = "other.test:8443";
  cfg.Scheme = "http";
  APIClient client(std::move(cfg));
  HTTPRequest r = client.prepareRequest(Context(), "https://api.test/x?z=1&filter%5Bname%5D=a+b", "GET",
                                        std::nullopt, {}, {{"a", "1 2"}, {"list[]", "v"}});
  EXPECT_EQ(r.url, "http://other.test:8443/x?a=1+2&filter[name]=a+b&list[]=v&z=1");
}

TEST(PrepareRequest, OperationServersReplaceServers) {
  auto http = std::make_shared<FakeHTTP>();
  Configuration cfg = NewConfiguration();
  cfg.Servers = {{"https://api.test", "", {}}};
  // The region variable has the default "eu", which fills "{region}" when nothing else is chosen.
  // The server's own path "/base" stays in front of the operation's path.
  cfg.OperationServers["AuthAPIService.WhoamiV1WhoamiGet"] = {{"https://{region}.who.test/base", "", {{"region", {"", "eu", {"eu", "us"}}}}}};
  cfg.HTTPClient = http;
  APIClient client(std::move(cfg));
  client.AuthAPI.WhoamiV1WhoamiGet(Context());
  client.CredentialsAPI.ListOrgUsersV1OrgUsersGet(Context());
  ASSERT_EQ(http->requests.size(), 2u);
  EXPECT_EQ(http->requests[0].url, "https://eu.who.test/base/v1/whoami");
  // An operation without an entry of its own still uses the general server list.
  EXPECT_EQ(http->requests[1].url, "https://api.test/v1/org/users");
  // "mars" is not among the listed values "eu" and "us", so it is refused instead of being put
  // into the host name.
  EXPECT_THROW(ServerURL(client.GetConfig().OperationServers.begin()->second, 0, {{"region", "mars"}}),
               std::invalid_argument);
}

TEST(MediaTypes, ChecksAndHeaderChoice) {
  const struct {
    const char* contentType;
    bool json, xml;
  } checks[] = {
      {"application/json", true, false},        {"TEXT/JSON", true, false},
      {"application/vnd.api+json", true, false}, {"application/json;charset=utf-8", true, false},
      {"application/xml", false, true},         {"application/atom+xml", false, true},
      {"text/plain", false, false},             {"application/x;a+json", false, false},
      {"", false, false},
  };
  // Both checks run on every entry, so a type taken for JSON and XML at once would show up. The
  // entry "application/x;a+json" must fail both, because its plus sign comes after the semicolon.
  for (const auto& c : checks) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(JsonCheck(c.contentType), c.json);
    EXPECT_EQ(XmlCheck(c.contentType), c.xml);
  }
  // JSON wins even when listed second, and comes back in lower case. Without it the first type is
  // used for Content-Type, while Accept joins them all.
  EXPECT_EQ(selectHeaderContentType({"text/plain", "Application/JSON"}), "application/json");
  EXPECT_EQ(selectHeaderContentType({"text/plain", "text/csv"}), "text/plain");
  EXPECT_EQ(selectHeaderAccept({"text/plain", "text/csv"}), "text/plain,text/csv");
  EXPECT_EQ(selectHeaderAccept({}), "");
}
