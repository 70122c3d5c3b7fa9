// Time as the program sees it: the current time and a pause. Whatever reads the time or
// waits (the poller, the login flows, the command core) takes a Clock, so that a test moves
// time on by hand or runs it faster instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vesksys {

struct Clock {
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  std::function<TimePoint()> now;
  std::function<void(Duration)> sleep;

  // The system's clock and real sleeps.
  static Clock Real();
  // Starts at base's time and moves only by its own sleeps, each of which lasts 1/factor of
  // its length on base: a long wait passes factor times faster, yet every duration measured
  // on it is the nominal one. Factors below 2 give base itself.
  static Clock Scaled(const Clock& base, int64_t factor);
  // Stands at start and moves only by its sleeps, which return at once.
  static Clock Stepped(TimePoint start);
};

}  // namespace vesksys
