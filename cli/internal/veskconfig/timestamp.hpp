// An instant as stored in the configuration files: RFC 3339 text that keeps the
// zone offset it was read with, and a zero value (year 1) for "never set".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veskconfig {

// Thrown by ParseRFC3339 for text that is not an RFC 3339 time.
class TimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Timestamp {
 public:
  using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

  // The zero value, 0001-01-01T00:00:00Z.
  Timestamp() = default;
  // The instant shown with the given offset east of UTC (whole minutes; 0 shows as "Z").
  Timestamp(Instant t, int offsetSeconds = 0);

  // True for the zero instant, whatever the offset.
  bool isZero() const;
  // The instant, clamped to what Instant can hold (about 1678 to 2262); the zero
  // value gives Instant::min().
  Instant instant() const;
  int offsetSeconds() const { return offset_; }

  // Same instant and same offset.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  // Orders by instant only, so "now <= expiry" reads as expected.
  friend std::strong_ordering operator<=>(const Timestamp& a, Instant b);

 private:
  friend Timestamp ParseRFC3339(std::string_view text);
  friend std::string FormatRFC3339(const Timestamp& t);

  static constexpr std::chrono::sys_seconds kZero{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  std::chrono::sys_seconds sec_ = kZero;  // whole seconds of the instant, UTC
  std::int32_t nsec_ = 0;                 // 0 .. 999'999'999
  std::int32_t offset_ = 0;               // seconds east of UTC
};

// "2026-12-15T10:30:00Z", "2026-12-15T10:30:00.5+01:00": fractional seconds only
// when non-zero, at most nine digits without trailing zeros; "Z" for a zero offset.
std::string FormatRFC3339(const Timestamp& t);

// Reads RFC 3339 with an optional fraction (digits past the ninth are dropped) and
// "Z" or ±hh:mm; "t" and "z" may be lower case. Throws TimeError.
Timestamp ParseRFC3339(std::string_view text);

}  // namespace veskconfig
