/*
 * Converts between RFC 3339 text, a nanosecond clock instant and a Timestamp, which holds UTC
 * seconds, nanoseconds and a display offset. Parsing subtracts the offset to reach UTC and
 * formatting adds it back, so the written wall time survives a round trip. Seconds stay apart from
 * nanoseconds because years 1 and 9999 do not fit a 64-bit nanosecond count; only instant() joins
 * them, and it clamps.
 */
#include "veskconfig/timestamp.hpp"

#include <tuple>
#include <utility>

namespace veskconfig {
namespace {

using namespace std::chrono;

// Reads n decimal digits at pos; -1 when any of them is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    // The size test comes first, so a field running past the end gives -1 instead of an
    // out-of-range read.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Appends v in decimal, zero-padded to width. Digits come out lowest first, hence the buffer and
// the reversed copy. v must not be negative and width must not exceed 16.
void put(std::string& out, int v, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out += buf[--n];
}

// Whole seconds and the nanoseconds past them, computed on the counts: converting
// the seconds back to nanoseconds would overflow near the ends of the range.
std::pair<sys_seconds, std::int32_t> split(Timestamp::Instant t) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t s = ns / 1'000'000'000;
  ns %= 1'000'000'000;
  // Division truncates toward zero, so -1 ns gives 0 s and -1 ns; borrowing a second makes it -1 s
  // and 999'999'999 ns, keeping nsec_ non-negative.
  if (ns < 0) {
    ns += 1'000'000'000;
    --s;
  }
  return {sys_seconds(seconds(s)), static_cast<std::int32_t>(ns)};
}

}  // namespace

Timestamp::Timestamp(Instant t, int offsetSeconds) : offset_(offsetSeconds) {
  std::tie(sec_, nsec_) = split(t);
}

bool Timestamp::isZero() const { return sec_ == kZero && nsec_ == 0; }

Timestamp::Instant Timestamp::instant() const {
  // Moving each bound one second inward means the sum below cannot overflow, whatever nsec_ holds.
  // Seconds outside ±9'223'372'035 give the end of the range.
  const seconds lo = duration_cast<seconds>(Instant::min().time_since_epoch()) + seconds(1);
  const seconds hi = duration_cast<seconds>(Instant::max().time_since_epoch()) - seconds(1);
  const seconds s = sec_.time_since_epoch();
  if (s < lo) return Instant::min();
  if (s > hi) return Instant::max();
  return Instant(duration_cast<nanoseconds>(s) + nanoseconds(nsec_));
}

// Splits b rather than calling a.instant(), whose clamping would make year 9999 equal to
// Instant::max().
std::strong_ordering operator<=>(const Timestamp& a, Timestamp::Instant b) {
  const auto [bs, bns] = split(b);
  if (auto c = a.sec_ <=> bs; c != 0) return c;
  return a.nsec_ <=> bns;
}

std::string FormatRFC3339(const Timestamp& t) {
  const sys_seconds local = t.sec_ + seconds(t.offset_);
  // floor, not a truncating cast: one second before 1970 must be day -1 at 23:59:59, not day 0
  // with a negative time.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{local - day};
  std::string out;
  out.reserve(35);
  put(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  put(out, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
  out += '-';
  put(out, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
  out += 'T';
  put(out, static_cast<int>(tod.hours().count()), 2);
  out += ':';
  put(out, static_cast<int>(tod.minutes().count()), 2);
  out += ':';
  put(out, static_cast<int>(tod.seconds().count()), 2);
  if (t.nsec_ != 0) {
    std::string frac;
    put(frac, t.nsec_, 9);
    // 60 ms is padded to "060000000" and trimmed to "06". nsec_ is non-zero here, so a digit
    // always remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offset_ == 0) {
    out += 'Z';
  } else {
    const int minutes = (t.offset_ < 0 ? -t.offset_ : t.offset_) / 60;
    // The sign comes from the whole offset, since -00:30 has an hour part of zero.
    out += t.offset_ < 0 ? '-' : '+';
    put(out, minutes / 60, 2);
    out += ':';
    put(out, minutes % 60, 2);
  }
  return out;
}

Timestamp ParseRFC3339(std::string_view text) {
  auto fail = [&](const char* why) {
    return TimeError("parsing time \"" + std::string(text) + "\" as RFC 3339: " + why);
  };
  // 2006-01-02T15:04:05
  const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // The digit checks must precede the separator checks: a valid seconds field proves that text has
  // at least 19 characters, so the indexing is in range.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    throw fail("want YYYY-MM-DDThh:mm:ss");
  if (mo < 1 || mo > 12) throw fail("month out of range");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (d < 1 || !ymd.ok()) throw fail("day out of range");
  if (h > 23) throw fail("hour out of range");
  if (mi > 59) throw fail("minute out of range");
  if (s > 59) throw fail("second out of range");

  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (n < 9) nsec = nsec * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) throw fail("empty fraction");
    // Scales a short fraction to nanoseconds: "25" leaves n at 2, and seven multiplications give
    // 250'000'000.
    for (; n < 9; ++n) nsec *= 10;
  }

  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    // A valid om proves that pos + 3 is inside text.
    if (oh < 0 || om < 0 || text[pos + 3] != ':') throw fail("want a zone of Z or ±hh:mm");
    if (oh > 23 || om > 59) throw fail("zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    throw fail("want a zone of Z or ±hh:mm");
  }
  if (pos != text.size()) throw fail("extra text after the zone");

  Timestamp t;
  t.sec_ = sys_days{ymd} + hours(h) + minutes(mi) + seconds(s) - seconds(offset);
  t.nsec_ = nsec;
  t.offset_ = offset;
  return t;
}

}  // namespace veskconfig
