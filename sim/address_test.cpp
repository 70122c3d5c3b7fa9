// Address arithmetic of the simulated services: subnets, gateways, pools
// and the overlap checks that refuse a second subnet on the same range.
#include <gtest/gtest.h>

#include "sim/address.hpp"

namespace {

using vesksim::ParseCidr;

// Each row pairs a text with the expected outcome, and the zeros in refused rows are never
// compared.
TEST(NetworkAddress, ParsesCidrsAndRefusesTheRest) {
  const struct {
    const char* text;
    bool ok;
    int version, prefix;
  } cases[] = {
      {"10.10.0.0/24", true, 4, 24}, {"0.0.0.0/0", true, 4, 0},    {"::/0", true, 6, 0},
      {"fd00::/64", true, 6, 64},    {"10.0.0.0/33", false, 0, 0}, {"10.0.0.0", false, 0, 0},
      {"10.0.0/24", false, 0, 0},    {"10.0.0.0/", false, 0, 0},   {"10.0.0.0/2x", false, 0, 0},
      {"::/129", false, 0, 0},       {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseCidr(c.text);
    // The assertion leaves the test on a mismatch, so the reads through got below never touch an
    // empty optional.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->prefix, c.prefix);
  }
}

// Overlap is tried with the smaller network inside the larger and the other way round, then with
// two neighbours.
TEST(NetworkAddress, OverlapContainmentAndHosts) {
  const auto a = *ParseCidr("10.10.0.0/24");
  EXPECT_TRUE(vesksim::Overlap(a, *ParseCidr("10.10.0.128/25")));
  EXPECT_TRUE(vesksim::Overlap(a, *ParseCidr("10.0.0.0/8")));
  EXPECT_FALSE(vesksim::Overlap(a, *ParseCidr("10.10.1.0/24")));
  // Both prefixes are 0, so only the differing versions keep these two apart.
  EXPECT_FALSE(vesksim::Overlap(*ParseCidr("0.0.0.0/0"), *ParseCidr("::/0")));
  EXPECT_TRUE(vesksim::Contains(a, "10.10.0.77"));
  EXPECT_FALSE(vesksim::Contains(a, "10.10.1.1"));
  EXPECT_FALSE(vesksim::Contains(a, "not-an-address"));
  EXPECT_EQ(vesksim::NthAddress(a, 1), "10.10.0.1");
  // 300 is 1 * 256 + 44, so the offset has to carry into the third octet.
  EXPECT_EQ(vesksim::NthAddress(*ParseCidr("100.64.0.0/16"), 300), "100.64.1.44");
  EXPECT_EQ(vesksim::Size(a), 256u);
  EXPECT_EQ(vesksim::Size(*ParseCidr("10.0.0.0/8")), 1u << 24);
}

}  // namespace
