// The duration text form of every vesk message and help text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesksys {

using Duration = std::chrono::nanoseconds;

// 5m0s, 1m30s, 1.5s, 300ms, 1h0m0s, 0s; negative durations (the minimum too) with "-".
std::string FormatDuration(Duration d);
// Reads one or more decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h), with an optional sign; "0" alone is zero. nullopt when
// the text is not a duration.
std::optional<Duration> ParseDuration(std::string_view text);

}  // namespace vesksys
