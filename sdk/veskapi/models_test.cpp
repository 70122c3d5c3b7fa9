/*
 * Checks the JSON form of the models in both directions. The first test builds models in memory
 * and compares their exact text. The second decodes text and either compares the model written
 * back or expects a given DecodeError message. Both run tables of named cases, so a new rule
 * usually needs just another row.
 */
#include "veskapi/models.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace veskapi;

// Compares whole strings, so member order, escaping and left-out members are checked together. The
// credential variants cover the three states of a nullable member: unset is left out, 30 is
// written as a number, and SetNull gives null.
TEST(Models, WriteMembersInKeyOrder) {
  // Aggregate initialisation follows declaration order: kind, tier, label, expiry. The empty
  // braces leave the expiry unset, and reordering the struct's members would break these lines.
  CredentialCreate plain{"api-key", 1, "ci", {}};
  CredentialCreate expiring = plain;
  expiring.ExpiresInDays.Set(30);
  CredentialCreate nullExpiry = plain;
  nullExpiry.ExpiresInDays.SetNull();
  // The two empty braces are the display name and the project id, both unset, so just email and
  // role are written.
  UserInvite invite{"a@b.test", {}, "customer", {}};
  UserInvite fullInvite = invite;
  // The angle brackets and the ampersand are there to exercise HTML escaping in the written text.
  fullInvite.DisplayName.Set("Ann <admin> & co");
  fullInvite.ProjectId.Set("p1");
  // One step holds text and the other the integer 0, which shows that a zero is written as 0 and
  // not taken for an absent value.
  ValidationError ve{{LocationInner{std::nullopt, "body"}, LocationInner{0, std::nullopt}}, "bad", "value_error",
                     std::nullopt, std::nullopt};

  const struct {
    const char* name;
    // The text is produced while the table is built, so the models must be fully set up before
    // this point.
    std::string json;
    const char* want;
  } cases[] = {
      {"credential without expiry", plain.MarshalJSON(), R"({"kind":"api-key","label":"ci","tier":1})"},
      {"credential with expiry", expiring.MarshalJSON(),
       R"({"expires_in_days":30,"kind":"api-key","label":"ci","tier":1})"},
      {"credential with null expiry", nullExpiry.MarshalJSON(),
       R"({"expires_in_days":null,"kind":"api-key","label":"ci","tier":1})"},
      {"invite with required members only", invite.MarshalJSON(), R"({"email":"a@b.test","role":"customer"})"},
      {"invite with optional members, HTML escaped", fullInvite.MarshalJSON(),
       R"({"display_name":"Ann \u003cadmin\u003e \u0026 co","email":"a@b.test","project_id":"p1","role":"customer"})"},
      {"validation error, location text then integer", ve.MarshalJSON(),
       R"({"loc":["body",0],"msg":"bad","type":"value_error"})"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since the rows share the same assertion line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, c.want);
  }
}

// Decoding and writing back in one step lets a single string show what was read, including
// defaults put in for null and members that were dropped. Error rows pin the exact message, so
// rewording a decoder message means changing the table too.
TEST(Models, ReadStrictly) {
  using Decoder = std::function<std::string(std::string_view)>;
  // The decoders share one signature, from JSON text to JSON text, so rows for different models
  // fit in one table.
  const Decoder credential = [](std::string_view j) { return CredentialCreate::UnmarshalJSON(j).MarshalJSON(); };
  const Decoder invite = [](std::string_view j) { return UserInvite::UnmarshalJSON(j).MarshalJSON(); };
  const Decoder validation = [](std::string_view j) { return ValidationError::UnmarshalJSON(j).MarshalJSON(); };
  const Decoder answer = [](std::string_view j) { return HTTPValidationError::UnmarshalJSON(j).MarshalJSON(); };
  // LocationInner has no text methods of its own, so this decoder parses and writes through
  // veskjson directly. Malformed text here would not pass through the conversion to DecodeError
  // that the models' UnmarshalJSON performs.
  const Decoder location = [](std::string_view j) {
    return veskjson::Write(LocationInner::FromValue(veskjson::Parse(j)).ToMap());
  };

  // A row fills either want or error and leaves the other empty. Some rows fix an order or a
  // limit: with tier and label both missing, tier is named because it is checked first, and
  // 3000000000 and 4294967296 exceed the int32 maximum of 2147483647. The malformed credential is
  // 8 characters long, so its error points at column 9, just past the end.
  const struct {
    const char* name;
    // Holds a reference, so the decoders above must be named objects that outlive the table; a
    // lambda written directly in a row would leave it dangling.
    const Decoder& decode;
    const char* in;
    const char* want;   // the model written back, when reading succeeds
    const char* error;  // the decoder's message, when it fails
  } cases[] = {
      {"credential", credential, R"({"tier":2,"label":"l","kind":"mcp"})", R"({"kind":"mcp","label":"l","tier":2})", ""},
      {"credential null expiry stays set", credential, R"({"kind":"mcp","tier":0,"label":"l","expires_in_days":null})",
       R"({"expires_in_days":null,"kind":"mcp","label":"l","tier":0})", ""},
      {"credential null text is the zero value", credential, R"({"kind":null,"tier":0,"label":"l"})",
       R"({"kind":"","label":"l","tier":0})", ""},
      {"credential missing kind", credential, R"({"tier":1,"label":"l"})", "",
       "no value given for required property kind"},
      {"credential missing tier and label names tier first", credential, R"({"kind":"mcp"})", "",
       "no value given for required property tier"},
      {"credential unknown member", credential, R"({"kind":"mcp","tier":1,"label":"l","scope":"x"})", "",
       "unknown field \"scope\""},
      {"credential tier as text", credential, R"({"kind":"mcp","tier":"1","label":"l"})", "",
       "cannot unmarshal string into CredentialCreate.tier of type int32"},
      {"credential fractional tier", credential, R"({"kind":"mcp","tier":1.5,"label":"l"})", "",
       "cannot unmarshal number 1.5 into CredentialCreate.tier of type int32"},
      {"credential tier beyond 32 bits", credential, R"({"kind":"mcp","tier":3000000000,"label":"l"})", "",
       "cannot unmarshal number 3000000000 into CredentialCreate.tier of type int32"},
      {"credential not an object", credential, R"([1])", "", "cannot unmarshal array into CredentialCreate of type object"},
      {"credential malformed JSON", credential, R"({"kind":)", "", "invalid JSON at line 1, column 9: incomplete JSON"},
      {"invite", invite, R"({"email":"e","role":"admin","display_name":null})",
       R"({"display_name":null,"email":"e","role":"admin"})", ""},
      {"invite missing role", invite, R"({"email":"e"})", "", "no value given for required property role"},
      {"invite unknown member", invite, R"({"email":"e","role":"admin","name":"n"})", "", "unknown field \"name\""},
      {"invite project id as number", invite, R"({"email":"e","role":"admin","project_id":7})", "",
       "cannot unmarshal number 7 into UserInvite.project_id of type string"},
      {"validation error with input and ctx", validation,
       R"({"loc":["body","tier"],"msg":"m","type":"t","input":{"a":1},"ctx":{"le":2}})",
       R"({"ctx":{"le":2},"input":{"a":1},"loc":["body","tier"],"msg":"m","type":"t"})", ""},
      {"validation error null input left out", validation, R"({"loc":[],"msg":"m","type":"t","input":null})",
       R"({"loc":[],"msg":"m","type":"t"})", ""},
      {"validation error unknown member", validation, R"({"loc":[],"msg":"m","type":"t","url":"u"})", "",
       "unknown field \"url\""},
      {"validation error missing msg", validation, R"({"loc":[],"type":"t"})", "",
       "no value given for required property msg"},
      {"validation error ctx not an object", validation, R"({"loc":[],"msg":"m","type":"t","ctx":[1]})", "",
       "cannot unmarshal array into ValidationError.ctx of type object"},
      {"validation error location of the wrong kind", validation, R"({"loc":[true],"msg":"m","type":"t"})", "",
       "data failed to match schemas in anyOf(LocationInner)"},
      {"answer ignores unknown members", answer, R"({"detail":[{"loc":[1],"msg":"m","type":"t"}],"trace":"x"})",
       R"({"detail":[{"loc":[1],"msg":"m","type":"t"}]})", ""},
      {"answer without detail", answer, R"({})", R"({})", ""},
      {"answer reads its elements strictly", answer, R"({"detail":[{"msg":"m","type":"t"}]})", "",
       "no value given for required property loc"},
      {"answer detail of the wrong kind", answer, R"({"detail":"boom"})", "",
       "cannot unmarshal string into HTTPValidationError.detail of type array of ValidationError"},
      {"location integer first", location, "3", "3", ""},
      {"location text", location, R"("query")", R"("query")", ""},
      {"location fraction fits neither", location, "1.5", "", "data failed to match schemas in anyOf(LocationInner)"},
      {"location beyond 32 bits fits neither", location, "4294967296", "",
       "data failed to match schemas in anyOf(LocationInner)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-empty message selects the failure path; want is not looked at there.
    if (*c.error) {
      try {
        c.decode(c.in);
        // Reached when decoding did not throw. Without it, a decoder that wrongly accepts the
        // input would pass unnoticed.
        ADD_FAILURE() << "read without error";
      } catch (const DecodeError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    } else {
      // An exception in a success row leaves the test body, so the rows after it do not run.
      EXPECT_EQ(c.decode(c.in), c.want);
    }
  }
}
