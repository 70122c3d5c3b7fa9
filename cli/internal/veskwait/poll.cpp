/*
 * Drives a wait through the functions the caller supplies in Spec, and words the two exceptions
 * that can end it. A round that reads an object derives its state, reports progress, then tests
 * target before failure and only after that the deadline. Even a zero timeout therefore gets one
 * full read.
 */
#include "veskwait/poll.hpp"

#include <cstdio>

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

Outcome Poll(const Spec& spec, const vesksys::Clock& clock, const Progress& progress) {
  const auto start = clock.now();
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
      if (progress) progress(state, clock.now() - start);
      if (spec.target.count(state)) return last;
      if (spec.failure.count(state)) throw ErrState(spec.what, state);
    } else {
      if (progress) progress("", clock.now() - start);
      if (spec.wantGone) return Outcome{};
    }
    // With an interval of 2s and a timeout of 10s, reads that take no time fall at 0, 2, 4, 6, 8
    // and 10 seconds, six in all.
    if (clock.now() >= deadline) {
      throw ErrTimeout(spec.what, last.object ? spec.statusOf(*last.object) : std::string(), spec.timeout);
    }
    clock.sleep(interval);
  }
}

}  // namespace veskwait
