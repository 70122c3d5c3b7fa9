#include "sys/clock.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using vesksys::Clock;

namespace {

// A clock whose sleeps are recorded and pass at once.
struct Recorder {
  Clock::TimePoint t{std::chrono::hours(24)};
  std::vector<Clock::Duration> sleeps;
  Clock clock() {
    return {[this] { return t; }, [this](Clock::Duration d) {
              sleeps.push_back(d);
              t += d;
            }};
  }
};

// A scaled clock reports nominal time while its base sleeps a factor less; factors
// below 2 (0, negative) leave the base as it is rather than stopping or reversing time.
TEST(Clock, ScaledSleepsLessButCountsTheNominalTime) {
  const struct { const char* name; int64_t factor; Clock::Duration baseSleep; } cases[] = {
      {"factor 100", 100, 100ms}, {"factor 1", 1, 10s}, {"factor 0", 0, 10s}, {"negative", -5, 10s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder base;
    const Clock scaled = Clock::Scaled(base.clock(), c.factor);
    const Clock::TimePoint start = scaled.now();
    EXPECT_EQ(start, base.t);
    scaled.sleep(10s);
    EXPECT_EQ(scaled.now() - start, 10s);
    EXPECT_EQ(base.sleeps, std::vector<Clock::Duration>{c.baseSleep});
  }
}

TEST(Clock, SteppedMovesOnlyBySleeps) {
  const Clock c = Clock::Stepped(Clock::TimePoint{});
  EXPECT_EQ(c.now(), Clock::TimePoint{});
  c.sleep(90s);
  c.sleep(30s);
  EXPECT_EQ(c.now() - Clock::TimePoint{}, 2min);
}

}  // namespace
