/*
 * Checks the digest, both Base64 directions and the random source against fixed expected texts or
 * simple properties. The cases run through tables, with SCOPED_TRACE naming the row that failed.
 * The digest tests need libcrypto at run time, since the first hash loads it.
 */
#include "sys/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text/text.hpp"

TEST(Sha256, KnownVectors) {
  // The inputs are std::string so that the row with a zero byte keeps all 25 bytes. The 56-byte
  // row needs a second 64-byte block because the padding and length no longer fit in the first.
  const struct { const char* name; std::string in; const char* hex; } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"embedded zero byte", std::string("https://iss.example\0cli-1", 25),
       "24835301d93cba4b9b963515e20b2e8be3cb3d9f8f260eb9eda9b03294c3a958"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vesktext::Hex(vesksys::Bytes(vesksys::Sha256(c.in))), c.hex);
  }
}

TEST(Base64URL, UnpaddedURLAlphabet) {
  // The rows from "f" to "foobar" pass through each remainder of the length by three twice.
  const struct { std::string in; const char* out; } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // '+' and '/' in the standard alphabet
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(vesksys::Base64URL(c.in), c.out);
  }
}

// The PKCE challenge is the base64url text of the verifier's digest.
TEST(Base64URL, OfDigestGivesPKCEChallenge) {
  // The 32 bytes are ten groups of three and two left over, hence 40 + 3 = 43 characters.
  EXPECT_EQ(vesksys::Base64URL(vesksys::Sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Base64Decode, StandardAlphabetWithPadding) {
  const struct {
    const char* text;
    // An empty text decodes to an empty string, which is a different result from nullopt.
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/8=", std::string("\xfb\xff")},
      {"Zm9", std::nullopt},         // not a multiple of four
      {"Zg", std::nullopt},          // padding left out
      {"-_8=", std::nullopt},        // the URL alphabet
      {"Z===", std::nullopt},        // too much padding
      {"Zg==Zg==", std::nullopt},    // padding before the end
      {"Zm9v\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vesksys::Base64Decode(c.text), c.want);
  }
}

TEST(RandomBytes, FillsDistinctBuffers) {
  unsigned char a[32] = {}, b[32] = {};
  vesksys::RandomBytes(a, sizeof a);
  vesksys::RandomBytes(b, sizeof b);
  // Both buffers start zeroed, so this also fails if nothing was written; a chance match of 256
  // random bits is negligible.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
  // With n zero the loop is never entered, so the null pointer is not handed to the library.
  EXPECT_NO_THROW(vesksys::RandomBytes(nullptr, 0));
}
