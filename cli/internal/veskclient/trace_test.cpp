// What the HTTP trace redacts.
#include <gtest/gtest.h>

#include <sstream>

#include "veskclient/trace.hpp"

namespace {

using veskclient::RedactBody;
using veskclient::RedactURL;

TEST(Trace, RedactsURLs) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://api/v1/x", "https://api/v1/x"},
      {"https://api/v1/x?limit=500&marker=a", "https://api/v1/x?limit=500&marker=a"},
      {"https://s3/b/o?X-Amz-Algorithm=AWS4&X-Amz-Credential=AK%2F1&X-Amz-Signature=ab12&versionId=3",
       "https://s3/b/o?X-Amz-Algorithm=[redacted]&X-Amz-Credential=[redacted]&X-Amz-Signature=[redacted]&versionId=3"},
      {"https://id/cb?code=abc&state=s#frag", "https://id/cb?code=[redacted]&state=s#frag"},
      {"https://id/x?access_token=t&api_key=k", "https://id/x?access_token=[redacted]&api_key=[redacted]"},
      {"https://api/x\x1b[2J?a=\x07", "https://api/x\\x1b[2J?a=\\x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactURL(c.url), c.shown);
  }
}

TEST(Trace, RedactsBodies) {
  const struct {
    const char* name;
    std::string body;
    const char* type;
    std::string shown;
  } cases[] = {
      {"token answer", R"({"access_token":"eyJa.b.c","expires_in":3600,"refresh_token":"r","token_type":"Bearer"})",
       "application/json",
       R"({"access_token":"[redacted]","expires_in":3600,"refresh_token":"[redacted]","token_type":"Bearer"})"},
      {"nested secrets, nulls kept", R"({"credential":{"client_secret":"s","id":"c"},"password":null,"items":[{"private_key":"k"}]})",
       "application/json", R"({"credential":{"client_secret":"[redacted]","id":"c"},"items":[{"private_key":"[redacted]"}],"password":null})"},
      {"secret-looking texts under any name",
       R"({"kc":"apiVersion: v1\nkind: Config\n","link":"https://s3/b?X-Amz-Signature=1","pem":"-----BEGIN RSA PRIVATE KEY-----\n","name":"web"})",
       "application/json", R"({"kc":"[redacted]","link":"[redacted]","name":"web","pem":"[redacted]"})"},
      {"connection strings with a password",
       R"({"dsn":"postgresql://app:pw@db:5432/orders","docs":"https://x.test/a@b:c","plain":"postgresql://app@db/o"})", "",
       R"({"docs":"https://x.test/a@b:c","dsn":"[redacted]","plain":"postgresql://app@db/o"})"},
      {"payloads, kubeconfigs and access tokens by name",
       R"({"kubeconfig":{"a":1},"pat":"vpat_1","path":"/v1","payload":"x","signing_secret":"w"})", "",
       R"({"kubeconfig":"[redacted]","pat":"[redacted]","path":"/v1","payload":"[redacted]","signing_secret":"[redacted]"})"},
      {"form", "grant_type=refresh_token&refresh_token=r1&client_id=c&code_verifier=v", "application/x-www-form-urlencoded",
       "grant_type=refresh_token&refresh_token=[redacted]&client_id=c&code_verifier=[redacted]"},
      {"text is described, never shown", "password=hunter2\n", "text/plain", "(17 bytes of text/plain, not shown)"},
      {"cut JSON is described", R"({"access_token":"abc)", "application/json", "(20 bytes of application/json, not shown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactBody(c.body, c.type), c.shown);
  }
}

TEST(Trace, LinesOfOneExchange) {
  std::ostringstream out;
  EXPECT_FALSE(veskclient::Tracing());
  veskclient::TraceRequest("GET", "https://api/x", {{"Authorization", "Bearer t"}}, nullptr);
  EXPECT_EQ(out.str(), "") << "nothing without a stream";

  veskclient::TraceHTTP(&out);
  const std::string body = R"({"name":"a","password":"p"})";
  veskclient::TraceRequest("POST", "https://api/x?token=t",
                           {{"Authorization", "Basic abc"}, {"Content-Type", "application/json"}, {"X-Note", "a\nb"}}, &body);
  veskhttp::HTTPResponse res;
  res.statusCode = 201;
  res.status = "201 Created";
  res.headers = {{"Set-Cookie", "s=1"}, {"Location", "https://api/x/1?sig=z"}};
  res.body = std::string(5000, 'x');
  veskclient::TraceResponse(res, std::chrono::milliseconds(12));
  veskclient::TraceFailure("Get \"https://api/y?code=c\": Connection refused", std::chrono::milliseconds(3));
  veskclient::TraceHTTP(nullptr);
  EXPECT_EQ(out.str(),
            "vesk: http: > POST https://api/x?token=[redacted]\n"
            "vesk: http:   Authorization: [redacted]\n"
            "vesk: http:   Content-Type: application/json\n"
            "vesk: http:   X-Note: a\\x0ab\n"
            "vesk: http:   body: {\"name\":\"a\",\"password\":\"[redacted]\"}\n"
            "vesk: http: < 201 Created (12ms)\n"
            "vesk: http:   Set-Cookie: [redacted]\n"
            "vesk: http:   Location: https://api/x/1?sig=[redacted]\n"
            "vesk: http:   body: (5000 bytes, not shown)\n"
            "vesk: http: < failed after 3ms: Get \"https://api/y?code=[redacted]\": Connection refused\n");
}

// An answer that is a secret by purpose is never shown, however harmless its members
// look; its headers are traced as any others.
TEST(Trace, SecretAnswersAreNamedNotShown) {
  std::ostringstream out;
  veskclient::TraceHTTP(&out);
  veskhttp::HTTPResponse res;
  res.statusCode = 200;
  res.status = "200 OK";
  for (const auto& [type, shown] : {std::pair{"application/json", "(40 bytes of application/json, a secret, not shown)"},
                                    std::pair{"", "(40 bytes, a secret, not shown)"}}) {
    res.headers = {{"Content-Type", type}};
    if (!*type) res.headers.clear();
    res.body = R"({"pass":"hunter2","dsn":"host=db pw=x"} )";
    veskclient::TraceResponse(res, std::chrono::milliseconds(1), true);
    EXPECT_NE(out.str().find(std::string("vesk: http:   body: ") + shown + "\n"), std::string::npos) << out.str();
  }
  veskclient::TraceHTTP(nullptr);
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
}

}  // namespace
