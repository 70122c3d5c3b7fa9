/*
 * Turns a nanosecond count into text such as 1m30s and reads such text back. Formatting fills a
 * fixed buffer from its end to its front, smallest unit first, with the helpers moving a shared
 * pos down as they write. Both directions work on an unsigned magnitude and apply the sign last,
 * because the magnitude of the minimum, 2^63, does not fit int64_t.
 */
#include "sys/duration.hpp"

#include <cstdint>

namespace vesksys {

namespace {

constexpr int64_t kMicrosecond = 1000;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;

// Writes the low prec digits of v as a fraction (trailing zeros and a bare "."
// left out) in front of pos; returns v without those digits.
uint64_t formatFraction(std::string& buf, size_t& pos, uint64_t v, int prec) {
  // Digits come lowest first, so zeros are skipped until the first non-zero one and kept after it:
  // 1050 with prec 3 writes ".05" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--pos] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--pos] = '.';
  return v;
}

void formatInt(std::string& buf, size_t& pos, uint64_t v) {
  // The loop below writes nothing for zero, yet 1h0m0s needs its zeros.
  if (v == 0) {
    buf[--pos] = '0';
    return;
  }
  while (v > 0) {
    buf[--pos] = char('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, -2562047h47m16.854775808s, takes 25 characters.
  std::string buf(32, ' ');
  size_t pos = buf.size();
  const int64_t n = d.count();
  // Negating after the conversion to unsigned is defined for the minimum too, where -n would
  // overflow.
  uint64_t u = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
  if (u < uint64_t(kSecond)) {
    // Below a second: one unit (ns, µs or ms), with a fraction.
    int prec = 0;
    buf[--pos] = 's';
    // Zero would otherwise fall into the next branch and read "0ns".
    if (u == 0) return "0s";
    if (u < uint64_t(kMicrosecond)) {
      buf[--pos] = 'n';
    } else if (u < uint64_t(kMillisecond)) {
      prec = 3;
      // The second byte of the pair goes in first, as the buffer fills backwards.
      buf[--pos] = '\xb5';  // "µ" is two bytes
      buf[--pos] = '\xc2';
    } else {
      prec = 6;
      buf[--pos] = 'm';
    }
    u = formatFraction(buf, pos, u, prec);
    formatInt(buf, pos, u);
  } else {
    buf[--pos] = 's';
    // Nine digits are the nanoseconds, so u is left in whole seconds: 90 then gives 30, "m" and 1.
    u = formatFraction(buf, pos, u, 9);
    formatInt(buf, pos, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--pos] = 'm';
      formatInt(buf, pos, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--pos] = 'h';
        formatInt(buf, pos, u);
      }
    }
  }
  if (n < 0) buf[--pos] = '-';
  return buf.substr(pos);
}

std::optional<Duration> ParseDuration(std::string_view s) {
  // One more than the largest Duration; only a negative total may reach it.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Testing before the multiplication keeps v * 10 plus a digit from wrapping.
      if (v > kMax / 10) return std::nullopt;
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what fits are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Surplus digits are still consumed, or they would be left standing where the unit is
        // expected.
        if (overflow) continue;
        if (frac > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + uint64_t(s[i] - '0');
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // ".5s" and "5.s" pass, while a point with no digit on either side does not.
    if (!pre && !post) return std::nullopt;
    // The unit runs up to the next number.
    for (i = 0; i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9'); ++i) {
    }
    // A number needs its unit, so "5" fails here.
    if (i == 0) return std::nullopt;
    const std::string_view unitName = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (unitName == "ns") {
      unit = 1;
    } else if (unitName == "us" || unitName == "\xc2\xb5s" || unitName == "\xce\xbcs") {
      unit = uint64_t(kMicrosecond);
    } else if (unitName == "ms") {
      unit = uint64_t(kMillisecond);
    } else if (unitName == "s") {
      unit = uint64_t(kSecond);
    } else if (unitName == "m") {
      unit = 60 * uint64_t(kSecond);
    } else if (unitName == "h") {
      unit = 3600 * uint64_t(kSecond);
    } else {
      return std::nullopt;
    }
    // Dividing the limit avoids a product that could wrap; unit is not zero, since an unknown name
    // has already returned.
    if (v > kMax / unit) return std::nullopt;
    v *= unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, which adds 1.8e12 to the 3.6e12 of the whole hour.
      v += uint64_t(double(frac) * (double(unit) / scale));
      if (v > kMax) return std::nullopt;
    }
    total += v;
    if (total > kMax) return std::nullopt;
  }
  // For a total of 2^63 the unsigned negation gives 2^63 again, which converts to the minimum.
  if (negative) return Duration(int64_t(0 - total));
  if (total > kMax - 1) return std::nullopt;
  return Duration(int64_t(total));
}

}  // namespace vesksys
