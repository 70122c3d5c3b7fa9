#include "veskwait/poll.hpp"

#include <gtest/gtest.h>

#include <deque>

using namespace std::chrono_literals;
using veskjson::Object;
using veskjson::Value;
using veskwait::Duration;

namespace {

struct NotFound : std::runtime_error {
  NotFound() : std::runtime_error("not found") {}
};

// A fake clock that only moves when the poller sleeps.
struct FakeTime {
  vesksys::Clock::TimePoint t{};
  std::vector<Duration> sleeps;
  vesksys::Clock timer() {
    return {[this] { return t; }, [this](Duration d) {
              sleeps.push_back(d);
              t += d;
            }};
  }
};

// A fetch that answers from a script: a state, "" for an object without status,
// "404" for not found, "none" for no object.
std::function<std::optional<Value>()> script(std::deque<std::string> answers, int* reads) {
  return [answers, reads]() mutable -> std::optional<Value> {
    ++*reads;
    std::string a = answers.size() > 1 ? answers.front() : answers.back();
    if (answers.size() > 1) answers.pop_front();
    if (a == "404") throw NotFound();
    if (a == "none") return std::nullopt;
    Object o{{"id", "abc"}};
    if (!a.empty()) o.set("status", a);
    return Value(o);
  };
}

veskwait::Spec spec(std::deque<std::string> answers, int* reads, bool wantGone, Duration timeout) {
  veskwait::Spec s;
  s.what = "instance abc";
  s.fetch = script(std::move(answers), reads);
  s.wantGone = wantGone;
  s.isNotFound = [](const std::exception& e) { return dynamic_cast<const NotFound*>(&e) != nullptr; };
  s.statusOf = [](const Value& v) { return v.getString("status"); };
  if (!wantGone) s.target = {"ACTIVE"};
  s.failure = wantGone ? std::set<std::string>{"ERROR"} : std::set<std::string>{"ERROR", "DELETED"};
  s.interval = 2s;
  s.timeout = timeout;
  return s;
}

}  // namespace

TEST(Poll, Endings) {
  const struct {
    const char* name;
    std::deque<std::string> answers;
    bool wantGone;
    Duration timeout;
    std::string error;  // empty: success
    int reads;
  } cases[] = {
      {"arrives after two builds", {"BUILD", "BUILD", "ACTIVE"}, false, 300s, "", 3},
      {"failure state", {"BUILD", "ERROR"}, false, 300s, "instance abc went to ERROR; no amount of waiting will change that", 2},
      {"time runs out", {"BUILD"}, false, 10s, "instance abc was still BUILD after 10s", 6},
      {"no status member", {""}, false, 10s, "instance abc was still an unreported state after 10s", 6},
      {"zero timeout reads once", {"BUILD"}, false, 0s, "instance abc was still BUILD after 0s", 1},
      {"gone after DELETED", {"ACTIVE", "DELETED", "404"}, true, 300s, "", 3},
      {"no object counts as gone", {"none"}, true, 300s, "", 1},
      {"404 fails a non-deleted wait", {"404"}, false, 300s, "not found", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime ft;
    int reads = 0;
    try {
      auto out = veskwait::Poll(spec(c.answers, &reads, c.wantGone, c.timeout), ft.timer());
      EXPECT_EQ(c.error, "");
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(Poll, ZeroIntervalMeansTwoSeconds) {
  FakeTime ft;
  int reads = 0;
  auto s = spec({"BUILD", "ACTIVE"}, &reads, false, 300s);
  s.interval = 0s;
  veskwait::Poll(s, ft.timer());
  ASSERT_EQ(ft.sleeps.size(), 1u);
  EXPECT_EQ(ft.sleeps[0], Duration(2s));
}

TEST(Poll, DurationText) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},          {300ms, "300ms"},      {1500ms, "1.5s"},         {45s, "45s"},
      {90s, "1m30s"},      {5min, "5m0s"},        {1h, "1h0m0s"},           {2h + 45min, "2h45m0s"},
      {1500us, "1.5ms"},   {Duration(1), "1ns"},  {Duration(2500), "2.5µs"}, {10s, "10s"},
      {-1500ms, "-1.5s"},  {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(veskwait::FormatDuration(c.d), c.text);
}

// A scaled clock runs a long wait in a fraction of its length, yet reports the
// nominal time: the same reads and the same message as the wait would give for real.
TEST(Poll, ScaledClockKeepsNominalDurations) {
  int reads = 0;
  veskwait::Spec s = spec({"BUILD"}, &reads, false, 10s);
  FakeTime base;
  try {
    veskwait::Poll(s, vesksys::Clock::Scaled(base.timer(), 10000));
    FAIL() << "no timeout";
  } catch (const veskwait::ErrTimeout& e) {
    EXPECT_STREQ(e.what(), "instance abc was still BUILD after 10s");
  }
  // A read at once and one after each 2-second interval, the last one at the deadline.
  EXPECT_EQ(reads, 6);
  EXPECT_EQ(base.sleeps, std::vector<Duration>(5, 200us));
}
