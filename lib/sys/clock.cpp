/*
 * Builds each clock from two closures; the simulated ones hold their time behind a shared_ptr, so
 * now, sleep and copies of the clock all agree.
 */
#include "sys/clock.hpp"

#include <memory>
#include <thread>

namespace vesksys {

Clock Clock::Real() {
  return Clock{[] { return std::chrono::system_clock::now(); }, [](Duration d) { std::this_thread::sleep_for(d); }};
}

Clock Clock::Scaled(const Clock& base, int64_t factor) {
  if (factor <= 1) return base;
  auto slept = std::make_shared<Duration>(0);
  const TimePoint start = base.now();
  return Clock{[start, slept] { return start + std::chrono::duration_cast<TimePoint::duration>(*slept); },
               [base, factor, slept](Duration d) {
                 // With factor 60, a one-minute sleep pauses base for one second, then adds the
                 // whole minute, so now moves only once the pause has ended.
                 base.sleep(d / factor);
                 *slept += d;
               }};
}

Clock Clock::Stepped(TimePoint start) {
  auto at = std::make_shared<TimePoint>(start);
  return Clock{[at] { return *at; }, [at](Duration d) { *at += std::chrono::duration_cast<TimePoint::duration>(d); }};
}

}  // namespace vesksys
