/*
 * Tests the zone-file reader through its two public functions. Each table case passes a whole text
 * to ParseZoneFile with the origin "example.com." and a default TTL of 3600, then compares the
 * result, flattened to text by show, with the expected string. A second test calls ParseTTL
 * directly with accepted and refused forms.
 */
#include "sim/routes/dns_zonefile.hpp"

#include <gtest/gtest.h>

namespace vesksim {
namespace {

std::string show(const ZoneFile& z) {
  std::string out;
  for (const auto& r : z.records) {
    out += std::to_string(r.line) + " " + r.name + " " + std::to_string(r.ttl) + " " + r.type + " " + r.value + "\n";
  }
  for (const auto& e : z.errors) out += std::to_string(e.line) + " ! " + e.error + "\n";
  return out;
}

TEST(ZoneFile, ReadsTheSubsetImportersMeet) {
  const struct {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"pasted records", "www 300 IN A 192.0.2.1\nmail.example.com. A 192.0.2.2\n",
       "1 www.example.com. 300 A 192.0.2.1\n2 mail.example.com. 3600 A 192.0.2.2\n"},
      {"class before TTL, apex, blank owner", "@ IN 60 MX 10 mail\n  IN MX 20 backup.example.net.\n",
       "1 example.com. 60 MX 10 mail\n2 example.com. 3600 MX 20 backup.example.net.\n"},
      {"$ORIGIN and $TTL", "$TTL 1h\n$ORIGIN sub\nwww CNAME @\n$ORIGIN other.org.\nx A 192.0.2.9\n",
       "3 www.sub.example.com. 3600 CNAME @\n5 x.other.org. 3600 A 192.0.2.9\n"},
      {"quoted TXT with spaces and a semicolon",
       "txt TXT \"v=spf1 include:_spf.example.net -all\" \"second ; part\" ; comment\n",
       "1 txt.example.com. 3600 TXT \"v=spf1 include:_spf.example.net -all\" \"second ; part\"\n"},
      {"parentheses across lines",
       "@ IN SOA ns1 host (\n  2024010101 ; serial\n  7200 3600 1209600 300 )\nwww A 192.0.2.1\n",
       "1 example.com. 3600 SOA ns1 host 2024010101 7200 3600 1209600 300\n4 www.example.com. 3600 A 192.0.2.1\n"},
      {"upper-case names and types, CRLF", "WWW.Example.COM. 1d a 192.0.2.1\r\n",
       "1 www.example.com. 86400 A 192.0.2.1\n"},
      {"bad lines reported, the rest read",
       "www IN\nx CH A 1.2.3.4\n$INCLUDE other.zone\n  A 1.2.3.4\ny A \"open\n$TTL forever\nz 5x A 1.2.3.4\nok A 192.0.2.7\n",
       "8 ok.example.com. 3600 A 192.0.2.7\n1 ! no record type\n2 ! class CH is not served (only IN)\n"
       "3 ! $INCLUDE is not supported: paste the included file's records instead\n"
       "4 ! no owner name: the first record must name one\n5 ! a quoted string that is never closed\n"
       "6 ! $TTL takes one TTL (3600, 1h, 1d)\n7 ! 5x is neither a TTL nor a record type\n"},
      {"type missing its value, not a type", "a MX\nb IN 1.2.3.4\n",
       "1 ! no value for the MX record\n2 ! 1.2.3.4 is neither a TTL nor a record type\n"},
      {"parenthesis never closed", "@ SOA ns1 host ( 1 2\n", "1 ! a parenthesis that is never closed\n"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(ParseZoneFile(c.text, "example.com.", 3600)), c.want);
  }
}

TEST(ZoneFile, TTLs) {
  EXPECT_EQ(ParseTTL("3600"), 3600);
  EXPECT_EQ(ParseTTL("1h30m"), 5400);
  // 2 * 604800; units are accepted in either case.
  EXPECT_EQ(ParseTTL("2W"), 1209600);
  EXPECT_EQ(ParseTTL("h"), -1);
  // Refused at the tenth digit, where the number first exceeds 2147483647.
  EXPECT_EQ(ParseTTL("99999999999"), -1);
  EXPECT_EQ(ParseTTL(""), -1);
}

}  // namespace
}  // namespace vesksim
