/*
 * Table tests that pin how failures become Error values: the code for a status, the reading of an
 * error body, the translation of exceptions by sdkError, and the form and Basic encodings. The
 * expected strings are what callers branch on or show, so a changed row means changed behaviour
 * for them.
 */
#include <gtest/gtest.h>

#include "veskapi/client.hpp"
#include "veskclient/http.hpp"
#include "veskclient/veskclient.hpp"

using namespace veskclient;

TEST(CodeForStatus, Table) {
  // Covers both sides of the 500 boundary: 499 is still "api_error" and 500 is "server_error".
  // Statuses outside the error range, 0 and 302, also give "api_error".
  const struct {
    int64_t status;
    const char* code;
  } cases[] = {
      {400, "bad_request"},    {401, "unauthorized"},   {403, "forbidden"},      {404, "not_found"},
      {409, "conflict"},       {422, "validation_error"}, {429, "rate_limited"},  {502, "upstream_error"},
      {503, "upstream_error"}, {504, "upstream_error"}, {418, "api_error"},      {405, "api_error"},
      {302, "api_error"},      {0, "api_error"},        {499, "api_error"},      {500, "server_error"},
      {501, "server_error"},   {505, "server_error"},   {599, "server_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(CodeForStatus(c.status), c.code);
  }
}

TEST(ParseErrorBody, Table) {
  // 412 bytes in all: ten before the x's, 400 x's and two after. Cut to 300, the message keeps the
  // opening and 290 x's, so it is no longer valid JSON.
  const std::string longBody = R"({"error":")" + std::string(400, 'x') + R"("})";
  const struct {
    const char* name;
    std::string body;
    // Passed in from outside, as the body itself does not carry it; it decides the code whenever
    // the body has no usable one.
    int64_t status;
    bool none;  // the body is not a JSON object: the caller goes by the status alone
    const char* code;
    std::string message;
  } cases[] = {
      {"empty body gives the reason phrase", "", 503, false, "upstream_error", "Service Unavailable"},
      {"white space only counts as empty", " \n\t ", 404, false, "not_found", "Not Found"},
      {"empty 418", "", 418, false, "api_error", "I'm a teapot"},
      {"empty 501", "", 501, false, "server_error", "Not Implemented"},
      {"detail text", R"({"detail":"server abc not found"})", 404, false, "not_found", "server abc not found"},
      {"detail list joins the text msgs of object elements",
       R"({"detail":[{"msg":"name too long"},{"loc":["x"]},{"msg":7},"loose",{"msg":"tier out of range"}]})", 422,
       false, "validation_error", "name too long; tier out of range"},
      {"detail list without msgs falls to message", R"({"detail":[{"loc":[]}],"message":"m"})", 422, false,
       "validation_error", "m"},
      {"detail text wins over message", R"({"detail":"d","message":"m"})", 400, false, "bad_request", "d"},
      {"code and message kept", R"({"code":"quota_exceeded","message":"vcpus 10/8"})", 409, false, "quota_exceeded",
       "vcpus 10/8"},
      {"empty code goes by status", R"({"code":"","message":"m"})", 409, false, "conflict", "m"},
      {"non-text code goes by status", R"({"code":5,"message":"m"})", 429, false, "rate_limited", "m"},
      {"neither detail nor message: the trimmed body", "  {\"error\":\"boom\"}\n", 400, false, "bad_request",
       R"({"error":"boom"})"},
      {"the body is cut to 300 bytes", longBody, 400, false, "bad_request", longBody.substr(0, 300)},
      {"empty detail text falls through", R"({"detail":"","message":""})", 403, false, "forbidden",
       R"({"detail":"","message":""})"},
      {"null reads as an object", "null", 500, false, "server_error", "null"},
      {"html page is not an object", "<html><body>oops</body></html>", 500, true, "", ""},
      {"array is not an object", R"([{"detail":"x"}])", 400, true, "", ""},
      {"text is not an object", R"("busy")", 503, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> e = parseErrorBody(c.body, c.status);
    // Has to hold before e is used, and stops the test otherwise.
    ASSERT_EQ(!e.has_value(), c.none);
    // For a body that is not an object there is no Error to compare.
    if (!e) continue;
    EXPECT_EQ(e->status(), c.status);
    EXPECT_EQ(e->code(), c.code);
    EXPECT_EQ(e->message(), c.message);
  }
}

TEST(Error, TextCarriesMessageAndStatus) {
  // what() adds the status, while message() gives the bare text that the other tables compare.
  EXPECT_STREQ(Error(404, "not_found", "no such server").what(), "no such server (HTTP 404)");
  // The suffix appears even for status 0, where no answer was received.
  EXPECT_STREQ(Error(0, "timeout", "slow").what(), "slow (HTTP 0)");
}

TEST(SdkError, Table) {
  // Leaves the response body empty: sdkError takes the body from the exception and only the status
  // from the response.
  auto response = [](int code) {
    veskhttp::HTTPResponse r;
    r.statusCode = code;
    r.status = std::to_string(code) + " " + std::string(veskapi::StatusText(code));
    return r;
  };
  // Named objects, because the table below keeps pointers to them until the loop ends.
  const auto r404 = response(404), r422 = response(422), r200 = response(200);
  const veskapi::GenericOpenAPIError emptyBody("", "404 Not Found", r404);
  const veskapi::GenericOpenAPIError detailList(R"({"detail":[{"loc":["body"],"msg":"a","type":"t"},{"msg":"b"}]})",
                                                "422 Unprocessable Entity ([...])", r422);
  // "ok" is not JSON, so the exception's own text becomes the message.
  const veskapi::GenericOpenAPIError undefinedType("ok", "undefined response type", r200);
  // An object is read even under a 200: its code "partial" is kept, and without detail or message
  // the whole body serves as the message.
  const veskapi::GenericOpenAPIError codedSuccess(R"({"code":"partial"})", "undefined response type", r200);
  const veskhttp::TransportError transport("Get \"https://x/v1/whoami\": connection refused", false);
  const veskhttp::TransportError timedOut("Get \"https://x/v1/whoami\": timed out", true);
  // Neither a transport failure nor an API error; with no response it still comes out as
  // "connection_error".
  const std::invalid_argument missingBody("credentialCreate is required and must be specified");
  // Comes with a response, so the status stays 200 and the code is "api_error" instead of
  // "connection_error".
  const veskhttp::BodyReadError bodyRead("Get \"https://x\": cut", r200);

  const struct {
    const char* name;
    // A reference keeps the exception's real type, which sdkError finds with dynamic_cast; a copy
    // as std::exception would lose it.
    const std::exception& err;
    const veskhttp::HTTPResponse* response;
    int64_t status;
    const char* code;
    const char* message;
  } cases[] = {
      {"empty error body", emptyBody, &r404, 404, "not_found", "Not Found"},
      {"422 detail list through the body parser", detailList, &r422, 422, "validation_error", "a; b"},
      {"2xx of an undefined type", undefinedType, &r200, 200, "api_error", "undefined response type"},
      {"2xx object with its own code", codedSuccess, &r200, 200, "partial", R"({"code":"partial"})"},
      {"no response", transport, nullptr, 0, "connection_error", "Get \"https://x/v1/whoami\": connection refused"},
      {"a time-out is a time-out here too", timedOut, nullptr, 0, "timeout", "Get \"https://x/v1/whoami\": timed out"},
      {"plain error before sending", missingBody, nullptr, 0, "connection_error",
       "credentialCreate is required and must be specified"},
      {"body read failure keeps the status", bodyRead, &r200, 200, "api_error", "Get \"https://x\": cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = sdkError(c.err, c.response);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(Encoding, FormAndBasic) {
  // Fields come out sorted by name, not in the order given. A space turns into "+", and "é" into
  // its two UTF-8 bytes.
  EXPECT_EQ(FormEncode({{"scope", "openid urn:x:y"}, {"grant_type", "client_credentials"}, {"a", "b&c=d/é"}}),
            "a=b%26c%3Dd%2F%C3%A9&grant_type=client_credentials&scope=openid+urn%3Ax%3Ay");
  EXPECT_EQ(FormEncode({}), "");
  // The input length includes the colon: "Aladdin:open sesame" has 19 bytes, one over a multiple
  // of three, hence "==". Even two empty strings leave the colon to encode.
  const struct {
    const char* user;
    const char* password;
    const char* want;
  } cases[] = {
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"a", "", "Basic YTo="},
      {"ab", "c", "Basic YWI6Yw=="},
      {"abc", "def", "Basic YWJjOmRlZg=="},
      {"", "", "Basic Og=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(BasicAuth(c.user, c.password), c.want);
  }
}
