/*
 * Checks Timestamp through its public interface: text to value and back, the zero value,
 * conversion from clock instants up to the ends of their range, ordering, and rejection of bad
 * text. Expected instants are built with chrono arithmetic rather than by the parser, so a parsing
 * mistake cannot hide behind an equal mistake in the expectation.
 */
#include "veskconfig/timestamp.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;
using veskconfig::FormatRFC3339;
using veskconfig::ParseRFC3339;
using veskconfig::Timestamp;

namespace {
// Builds a UTC instant from a date and a time of day. The result counts nanoseconds, so the date
// must lie within the range of Instant.
Timestamp::Instant at(year_month_day d, nanoseconds tod) { return Timestamp::Instant(sys_days(d)) + tod; }
}  // namespace

TEST(Timestamp, ParsesAndFormats) {
  // Most rows describe this one instant in different spellings. For example, 23:00 on the 14th at
  // -11:30 is 10:30 on the 15th in UTC.
  const auto base = at(2026y / 12 / 15, 10h + 30min);
  const struct {
    const char* name;
    const char* in;
    // Differs from the input where formatting normalizes: trailing zeros, digits past the ninth, a
    // +00:00 zone and lower-case letters are not kept.
    const char* out;  // formatted back
    Timestamp::Instant instant;
    int offset;
  } cases[] = {
      {"utc", "2026-12-15T10:30:00Z", "2026-12-15T10:30:00Z", base, 0},
      {"half second", "2026-12-15T10:30:00.5Z", "2026-12-15T10:30:00.5Z", base + 500ms, 0},
      {"trailing zeros dropped", "2026-12-15T10:30:00.500000000Z", "2026-12-15T10:30:00.5Z", base + 500ms, 0},
      {"nine digits", "2026-12-15T10:30:00.000000001Z", "2026-12-15T10:30:00.000000001Z", base + 1ns, 0},
      {"digits past nine dropped", "2026-12-15T10:30:00.1234567899Z", "2026-12-15T10:30:00.123456789Z",
       base + 123456789ns, 0},
      {"zero fraction", "2026-12-15T10:30:00.000Z", "2026-12-15T10:30:00Z", base, 0},
      {"offset kept", "2026-12-15T11:30:00+01:00", "2026-12-15T11:30:00+01:00", base, 3600},
      {"negative offset across midnight", "2026-12-14T23:00:00.25-11:30", "2026-12-14T23:00:00.25-11:30",
       base + 250ms, -(11 * 3600 + 30 * 60)},
      {"zero offset written as Z", "2026-12-15T10:30:00+00:00", "2026-12-15T10:30:00Z", base, 0},
      {"lower-case t and z", "2026-12-15t10:30:00z", "2026-12-15T10:30:00Z", base, 0},
      {"leap day", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", at(2024y / 2 / 29, 0s), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Timestamp t = ParseRFC3339(c.in);
    // Text, instant and offset are checked separately, because a wrong offset sign applied in both
    // parsing and formatting would still give back the same text.
    EXPECT_EQ(FormatRFC3339(t), c.out);
    EXPECT_EQ(t.instant(), c.instant);
    EXPECT_EQ(t.offsetSeconds(), c.offset);
    EXPECT_FALSE(t.isZero());
  }
}

TEST(Timestamp, ZeroValue) {
  EXPECT_EQ(FormatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Timestamp{}.isZero());
  // Equality includes the offset, so this also shows that "Z" is stored as offset 0, as in the
  // default value.
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z"), Timestamp{});
  // The same instant seen from another zone is still zero, and keeps its zone.
  const Timestamp shifted = ParseRFC3339("0001-01-01T01:00:00+01:00");
  // 01:00 less the 3600-second offset is midnight UTC on the first day of year 1, and isZero()
  // ignores the offset.
  EXPECT_TRUE(shifted.isZero());
  EXPECT_EQ(FormatRFC3339(shifted), "0001-01-01T01:00:00+01:00");
  // Zero lies before every instant a clock can give.
  EXPECT_TRUE(Timestamp{} < Timestamp::Instant::min());
}

TEST(Timestamp, FromInstant) {
  const auto t = at(2026y / 1 / 2, 3h + 4min + 5s + 60ms);
  // The clock instant converts implicitly to a Timestamp with offset 0. The 60 ms must keep its
  // leading zero and print as ".06".
  EXPECT_EQ(FormatRFC3339(t), "2026-01-02T03:04:05.06Z");
  // The offset changes only the display: 03:04:05 plus 5:45 reads 08:49:05, while the instant
  // stays the same.
  EXPECT_EQ(FormatRFC3339(Timestamp(t, 5 * 3600 + 45 * 60)), "2026-01-02T08:49:05.06+05:45");
  EXPECT_EQ(FormatRFC3339(Timestamp(Timestamp::Instant{})), "1970-01-01T00:00:00Z");
  // One nanosecond before the epoch is stored as -1 s plus 999'999'999 ns, which exercises the
  // borrow for negative counts.
  EXPECT_EQ(FormatRFC3339(Timestamp(Timestamp::Instant{} - 1ns)), "1969-12-31T23:59:59.999999999Z");
  // The ends of the clock's range.
  EXPECT_EQ(FormatRFC3339(Timestamp::Instant::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339(Timestamp::Instant::max()), "2262-04-11T23:47:16.854775807Z");
  // The minimum splits into -9'223'372'037 s and 145'224'192 ns. Those seconds alone overflow a
  // nanosecond count, so instant() has to return the end of the range without multiplying.
  EXPECT_EQ(Timestamp(Timestamp::Instant::min()).instant(), Timestamp::Instant::min());
  EXPECT_EQ(Timestamp(Timestamp::Instant::max()).instant(), Timestamp::Instant::max());
  EXPECT_TRUE(Timestamp(Timestamp::Instant::min()) <= Timestamp::Instant::min());
  // Beyond them, instant() clamps.
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z").instant(), Timestamp::Instant::max());
  // Formatting works on the stored seconds and never goes through instant(), so a year beyond the
  // clock's range still prints exactly.
  EXPECT_EQ(FormatRFC3339(ParseRFC3339("9999-12-31T23:59:59.9Z")), "9999-12-31T23:59:59.9Z");
}

TEST(Timestamp, ComparesByInstant) {
  const auto now = at(2026y / 12 / 15, 10h);
  const Timestamp sameInstantOtherZone = ParseRFC3339("2026-12-15T11:00:00+01:00");
  // With the instant on the left, the compiler reverses the one operator<=> that takes a Timestamp
  // first, so both operand orders work.
  EXPECT_TRUE(now <= sameInstantOtherZone);
  EXPECT_TRUE(now >= sameInstantOtherZone);
  // One nanosecond later leaves the seconds equal and lets nsec_ decide; one nanosecond earlier
  // falls into the previous second, so the seconds decide.
  EXPECT_TRUE(now + 1ns > sameInstantOtherZone);
  EXPECT_TRUE(now - 1ns < sameInstantOtherZone);
  EXPECT_NE(sameInstantOtherZone, Timestamp(now));  // equality also compares the zone
}

TEST(Timestamp, RejectsMalformedText) {
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T10:30:00",         // no zone
      "2026-12-15 10:30:00Z",        // blank instead of T
      "2026-12-15T10:30Z",           // no seconds
      "26-12-15T10:30:00Z",          // short year
      "2026-13-01T00:00:00Z",        // month
      "2026-00-01T00:00:00Z",        // month
      "2026-02-29T00:00:00Z",        // not a leap year
      "2026-04-31T00:00:00Z",        // day
      "2026-12-00T00:00:00Z",        // day
      "2026-12-15T24:00:00Z",        // hour
      "2026-12-15T10:60:00Z",        // minute
      "2026-12-15T10:30:60Z",        // second
      "2026-12-15T10:30:00.Z",       // empty fraction
      "2026-12-15T10:30:00+1:00",    // short offset
      "2026-12-15T10:30:00+0100",    // offset without colon
      "2026-12-15T10:30:00+24:00",   // offset hour
      "2026-12-15T10:30:00Zjunk",    // trailing text
      "2026-12-15T10:30:00+01:00 ",  // trailing blank
  };
  // The texts cut short also check that parsing stops with TimeError before it indexes past their
  // end. In "+0100" the minutes are looked for after a colon's place, so they run off the text and
  // fail.
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_THROW(ParseRFC3339(c), veskconfig::TimeError);
  }
  // EXPECT_THROW checks only the type, so the message needs its own catch. It must quote the whole
  // input and then name the field that failed.
  try {
    ParseRFC3339("2026-13-01T00:00:00Z");
    FAIL();
  } catch (const veskconfig::TimeError& e) {
    EXPECT_STREQ(e.what(), "parsing time \"2026-13-01T00:00:00Z\" as RFC 3339: month out of range");
  }
}
