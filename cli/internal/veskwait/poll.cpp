#include "veskwait/poll.hpp"

#include <cstdio>
#include <memory>
#include <thread>

namespace veskwait {

ErrState::ErrState(std::string what, std::string status)
    : std::runtime_error(what + " went to " + status + "; no amount of waiting will change that"),
      what_(std::move(what)),
      status_(std::move(status)) {}

ErrTimeout::ErrTimeout(std::string what, std::string status, Duration after)
    : std::runtime_error(what + " was still " + (status.empty() ? std::string("an unreported state") : status) +
                         " after " + FormatDuration(after)),
      what_(std::move(what)),
      status_(std::move(status)),
      after_(after) {}

Timer Timer::Real() {
  return Timer{[] { return std::chrono::steady_clock::now(); }, [](Duration d) { std::this_thread::sleep_for(d); }};
}

Timer Timer::Scaled(int64_t factor) {
  if (factor <= 1) return Real();
  auto slept = std::make_shared<Duration>(0);
  const auto start = std::chrono::steady_clock::now();
  return Timer{[start, slept] { return start + *slept; },
               [factor, slept](Duration d) {
                 std::this_thread::sleep_for(d / factor);
                 *slept += d;
               }};
}

Outcome Poll(const Spec& spec, const Timer& timer, const Progress& progress) {
  const auto start = timer.now();
  const auto deadline = start + spec.timeout;
  const Duration interval = spec.interval.count() > 0 ? spec.interval : Duration(std::chrono::seconds(2));
  Outcome last;
  for (;;) {
    std::optional<veskjson::Value> obj;
    try {
      obj = spec.fetch();
    } catch (const std::exception& e) {
      if (spec.wantGone && spec.isNotFound && spec.isNotFound(e)) return Outcome{};
      throw;
    }
    std::string state;
    if (obj) {
      state = spec.statusOf(*obj);
      last.object = obj;
      if (progress) progress(state, timer.now() - start);
      if (spec.target.count(state)) return last;
      if (spec.failure.count(state)) throw ErrState(spec.what, state);
    } else {
      if (progress) progress("", timer.now() - start);
      if (spec.wantGone) return Outcome{};
    }
    if (timer.now() >= deadline) {
      throw ErrTimeout(spec.what, last.object ? spec.statusOf(*last.object) : std::string(), spec.timeout);
    }
    timer.sleep(interval);
  }
}

}  // namespace veskwait
