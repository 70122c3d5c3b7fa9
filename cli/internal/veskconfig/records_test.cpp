/*
 * Pins the JSON form of the configuration file, the token cache and the known credentials byte for
 * byte, along with what their decoders tolerate and how they word their refusals. The first test
 * ties one sample File to one expected text: encoding the value must give the text, and decoding
 * the text must give the value back. Table cases then feed small documents to DecodeFile and
 * compare either the whole decoded File or the exact message of the ParseError. The tests work on
 * strings in memory, so a failure points to encoding or decoding and not to the disk.
 */
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "veskconfig/config.hpp"

using veskconfig::Auth;
using veskconfig::Context;
using veskconfig::File;
using veskconfig::KnownCredential;
using veskconfig::ParseRFC3339;

namespace {

// One context of each login kind, every context field, a null entry, an upper-case
// name (sorts first) and texts that need HTML escaping.
File sampleFile() {
  File f;
  f.currentContext = "dev";
  // An empty Context is not the same as the null entry "gone" below: this one is written as {},
  // std::nullopt as null.
  f.contexts["Zeta"] = Context{};
  Context dev;
  dev.apiURL = "https://api.example/<&>";
  dev.issuerURL = "https://iss.example";
  dev.factoryURL = "https://factory.example";
  dev.billingURL = "https://billing.example";
  dev.mcpURL = "https://mcp.example/mcp";
  dev.caCert = "/etc/ca.pem";
  dev.clusterNamespace = "kaas";
  dev.auth = Auth{.type = "api-key", .clientID = "cid", .clientSecret = "s<&>"};
  f.contexts["dev"] = dev;
  f.contexts["gone"] = std::nullopt;
  Context login;
  // The half second and the +01:00 offset must survive: the expected text repeats this string and
  // not its UTC form, 09:30:00.5Z.
  login.auth = Auth{.type = "pkce",
                    .accessToken = "at",
                    .refreshToken = "rt",
                    .idToken = "idt",
                    .expiry = ParseRFC3339("2026-12-15T10:30:00.5+01:00")};
  f.contexts["login"] = login;
  Context raw;
  raw.apiURL = "https://a";
  raw.auth = Auth{.type = "token", .token = "tok"};
  f.contexts["raw"] = raw;
  return f;
}

// Contexts come in byte order of their names, so "Zeta" precedes "dev" ('Z' is 0x5A, 'd' is 0x64).
// Empty members are left out, except the expiry of an auth, whose zero value is written as year 1.
// There is no newline after the last brace.
constexpr const char* kSampleFile = R"({
  "current_context": "dev",
  "contexts": {
    "Zeta": {},
    "dev": {
      "api_url": "https://api.example/\u003c\u0026\u003e",
      "issuer_url": "https://iss.example",
      "factory_url": "https://factory.example",
      "billing_url": "https://billing.example",
      "mcp_url": "https://mcp.example/mcp",
      "cacert": "/etc/ca.pem",
      "cluster_namespace": "kaas",
      "auth": {
        "type": "api-key",
        "client_id": "cid",
        "client_secret": "s\u003c\u0026\u003e",
        "expiry": "0001-01-01T00:00:00Z"
      }
    },
    "gone": null,
    "login": {
      "auth": {
        "type": "pkce",
        "access_token": "at",
        "refresh_token": "rt",
        "id_token": "idt",
        "expiry": "2026-12-15T10:30:00.5+01:00"
      }
    },
    "raw": {
      "api_url": "https://a",
      "auth": {
        "type": "token",
        "token": "tok",
        "expiry": "0001-01-01T00:00:00Z"
      }
    }
  }
})";

// Only ParseError is caught, so another exception type escapes and fails the test. The marker text
// turns an unexpected success into an ordinary mismatch of strings.
std::string parseFailure(const char* json) {
  try {
    veskconfig::DecodeFile(json);
  } catch (const veskjson::ParseError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(FileJSON, WritesFieldsInOrderWithOmissions) {
  // The encoder is held against a fixed text because a round trip alone would pass if encoder and
  // decoder shared the same mistake.
  EXPECT_EQ(veskconfig::EncodeFile(sampleFile()), kSampleFile);
  EXPECT_EQ(veskconfig::DecodeFile(kSampleFile), sampleFile());
  EXPECT_EQ(veskconfig::EncodeFile(File{}), "{}");
  // An Auth without a type still writes "type" and "expiry".
  File bare;
  // The optional is engaged although everything in it is empty, and that alone makes the encoder
  // write the auth object.
  bare.contexts["c"] = Context{.auth = Auth{}};
  EXPECT_EQ(veskconfig::EncodeFile(bare),
            "{\n  \"contexts\": {\n    \"c\": {\n      \"auth\": {\n        \"type\": \"\",\n"
            "        \"expiry\": \"0001-01-01T00:00:00Z\"\n      }\n    }\n  }\n}");
}

TEST(FileJSON, ReadsLeniently) {
  // Builds the expected File of a case with one context; leaving out current stands for a document
  // without a current_context.
  auto withContext = [](std::string name, Context c, std::string current = "") {
    File f;
    f.currentContext = std::move(current);
    f.contexts[std::move(name)] = std::move(c);
    return f;
  };
  File nullEntry;
  // The key "a" stays in the map without a Context, which is not equal to a File that lacks the
  // key.
  nullEntry.contexts["a"] = std::nullopt;
  File twoNames = withContext("Dev", Context{});
  twoNames.contexts["dev"] = Context{};

  // Each want is a complete File, so a value that lands in the wrong field fails too. The two
  // exact-key cases swap the order of the spellings to show that the spelling decides, not the
  // position. In the kelvin case the escape gives U+212A, which case folding maps to k, so the key
  // reads as "token".
  const struct { const char* name; const char* json; File want; } cases[] = {
      {"empty object", "{}", File{}},
      {"null document", "null", File{}},
      {"unknown keys ignored", R"({"x":1,"contexts":{"a":{"y":[1,{}],"api_url":"u"}}})",
       withContext("a", Context{.apiURL = "u"})},
      {"keys in any letter case", R"({"Current_Context":"a","CONTEXTS":{"a":{"API_URL":"u","Auth":{"TYPE":"token","Token":"t"}}}})",
       withContext("a", Context{.apiURL = "u", .auth = Auth{.type = "token", .token = "t"}}, "a")},
      {"exact key wins over a case variant", R"({"contexts":{"a":{"API_URL":"variant","api_url":"exact"}}})",
       withContext("a", Context{.apiURL = "exact"})},
      {"exact key wins, other order", R"({"contexts":{"a":{"api_url":"exact","Api_Url":"variant"}}})",
       withContext("a", Context{.apiURL = "exact"})},
      {"kelvin sign folds onto k", "{\"contexts\":{\"a\":{\"auth\":{\"type\":\"token\",\"to\\u212Aen\":\"t\"}}}}",
       withContext("a", Context{.auth = Auth{.type = "token", .token = "t"}})},
      {"null context entry kept as absent", R"({"contexts":{"a":null}})", nullEntry},
      {"null members leave fields empty",
       R"({"current_context":null,"contexts":{"a":{"api_url":null,"auth":null}}})", withContext("a", Context{})},
      {"null contexts", R"({"contexts":null})", File{}},
      {"null expiry stays zero", R"({"contexts":{"a":{"auth":{"type":"pkce","expiry":null}}}})",
       withContext("a", Context{.auth = Auth{.type = "pkce"}})},
      {"context names are case-sensitive", R"({"contexts":{"Dev":{},"dev":{}}})", twoNames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(veskconfig::DecodeFile(c.json), c.want);
  }
}

TEST(FileJSON, RefusesWrongTypes) {
  // The field path grows with the depth, up to contexts.dev.auth.expiry; the document itself has
  // no path, so "[]" names only the type. An expiry of 0 fails for its JSON type, while "soon" is
  // a string as required and fails in the time parser, whose text carries no path.
  const struct { const char* json; const char* error; } cases[] = {
      {"[]", "json: cannot unmarshal array into value of type File"},
      {R"({"current_context":5})", R"(json: cannot unmarshal number into field "current_context" of type string)"},
      {R"({"contexts":[]})", R"(json: cannot unmarshal array into field "contexts" of type map of Context)"},
      {R"({"contexts":{"dev":"x"}})", R"(json: cannot unmarshal string into field "contexts.dev" of type Context)"},
      {R"({"contexts":{"dev":{"auth":true}}})",
       R"(json: cannot unmarshal bool into field "contexts.dev.auth" of type Auth)"},
      {R"({"contexts":{"dev":{"auth":{"expiry":0}}}})",
       R"(json: cannot unmarshal number into field "contexts.dev.auth.expiry" of type time)"},
      {R"({"contexts":{"dev":{"auth":{"expiry":"soon"}}}})",
       R"(parsing time "soon" as RFC 3339: want YYYY-MM-DDThh:mm:ss)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(parseFailure(c.json), c.error);
  }
  // Malformed JSON throws the same type as a wrong member, so a caller needs one catch for both.
  // The wording is not pinned here.
  EXPECT_THROW(veskconfig::DecodeFile("{"), veskjson::ParseError);
}

TEST(TokenCacheJSON, CompactWithEscapes) {
  const veskconfig::TokenCache t{"a<b", ParseRFC3339("2026-12-15T10:30:00Z")};
  // The cache goes on one line, without the indentation of the configuration file, but with the
  // same escaping of <.
  EXPECT_EQ(veskconfig::EncodeTokenCache(t), R"({"access_token":"a\u003cb","expiry":"2026-12-15T10:30:00Z"})");
  EXPECT_EQ(veskconfig::DecodeTokenCache(veskconfig::EncodeTokenCache(t)), t);
  EXPECT_EQ(veskconfig::EncodeTokenCache({}), R"({"access_token":"","expiry":"0001-01-01T00:00:00Z"})");
}

TEST(KnownCredentialsJSON, WritesAndReads) {
  // c2 has an empty label and kind, which are omitted, while its tier of 0 is still written.
  const veskconfig::KnownCredentials m{{"c1", {"client-1", "ci & deploy", "machine", 2}}, {"c2", {"client-2", "", "", 0}}};
  const char* want = R"({
  "c1": {
    "client_id": "client-1",
    "label": "ci \u0026 deploy",
    "kind": "machine",
    "tier": 2
  },
  "c2": {
    "client_id": "client-2",
    "tier": 0
  }
})";
  EXPECT_EQ(veskconfig::EncodeKnownCredentials(m), want);
  EXPECT_EQ(veskconfig::DecodeKnownCredentials(want), m);
  EXPECT_EQ(veskconfig::EncodeKnownCredentials({}), "{}");

  // A null entry reads as a default KnownCredential here, whereas a null context stays
  // std::nullopt.
  const veskconfig::KnownCredentials nullEntry{{"a", KnownCredential{}}};
  EXPECT_EQ(veskconfig::DecodeKnownCredentials(R"({"a":null})"), nullEntry);
  const veskconfig::KnownCredentials folded{{"a", {"x", "", "k", 1}}};
  EXPECT_EQ(veskconfig::DecodeKnownCredentials("{\"a\":{\"CLIENT_ID\":\"x\",\"\\u212Aind\":\"k\",\"Tier\":1}}"), folded);
  try {
    // 1.5 is a number but not a whole one, so the message quotes the value, unlike those for a
    // wrong JSON type. FAIL() is reached only when nothing was thrown.
    veskconfig::DecodeKnownCredentials(R"({"a":{"tier":1.5}})");
    FAIL();
  } catch (const veskjson::ParseError& e) {
    EXPECT_STREQ(e.what(), R"(json: cannot unmarshal number 1.5 into field "a.tier" of type int64)");
  }
}
