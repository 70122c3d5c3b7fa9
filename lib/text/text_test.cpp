/*
 * Checks case folding, trimming and hexadecimal conversion on small literals, including empty
 * input and bytes above 0x7f.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, CaseFoldingIsASCIIOnly) {
  // The B after the umlaut is folded while the umlaut's own bytes stay.
  EXPECT_EQ(vesktext::Lower("Content-Type: ÄB"), "content-type: Äb");
  EXPECT_TRUE(vesktext::EqualFold("ETag", "etag"));
  EXPECT_FALSE(vesktext::EqualFold("etag", "etags"));
  // The bytes of a multi-byte character are never folded into ASCII ones.
  EXPECT_FALSE(vesktext::EqualFold("\xc3\x84", "\xc3\xa4"));
}

TEST(Text, Trimming) {
  struct Case {
    std::string_view in, trim, left, right;
  };
  // The third row has different white space at each end, so the three results differ from one
  // another.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  a b \v\f", "a b", "a b \v\f", "  a b"},
      {"x", "x", "x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vesktext::Trim(c.in), c.trim) << c.in;
    EXPECT_EQ(vesktext::TrimLeft(c.in), c.left) << c.in;
    EXPECT_EQ(vesktext::TrimRight(c.in), c.right) << c.in;
  }
  // kBlank holds no newline, so trimming on the right stops at once.
  EXPECT_EQ(vesktext::Trim(" \tv\n", vesktext::kBlank), "v\n");
  EXPECT_EQ(vesktext::TrimTrailingSlashes("https://h/v1//"), "https://h/v1");
  EXPECT_EQ(vesktext::TrimTrailingSlashes("///"), "");
  EXPECT_TRUE(vesktext::IsBlank(" \n"));
  EXPECT_FALSE(vesktext::IsBlank(" x "));
}

TEST(Text, HexRoundTrips) {
  // The explicit length is needed because the first byte is zero and would end a C string.
  const std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(vesktext::Hex(bytes), "007f80ff");
  // Capitals are read too, although Hex writes small letters.
  EXPECT_EQ(vesktext::Unhex("007F80ff"), bytes);
  EXPECT_EQ(vesktext::HexDigit('G'), -1);
  // An odd length fails before a digit is read, while "zz" fails on its digits.
  EXPECT_EQ(vesktext::Unhex("abc"), std::nullopt);
  EXPECT_EQ(vesktext::Unhex("zz"), std::nullopt);
  EXPECT_EQ(vesktext::Unhex(""), std::string());
}

}  // namespace
