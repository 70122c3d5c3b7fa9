// Polling a resource until it reaches a state: one loop, one failure type for a
// state that no waiting will change, one for running out of time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "json/value.hpp"
#include "sys/clock.hpp"
#include "sys/duration.hpp"

namespace veskwait {

using Duration = std::chrono::nanoseconds;

// "5m0s", "1m30s", "45s", "1h0m0s", "1.5s", "300ms", "0s".
using vesksys::FormatDuration;

// The resource reached a failure state.
class ErrState : public std::runtime_error {
 public:
  ErrState(std::string what, std::string status);
  const std::string& subject() const { return what_; }
  const std::string& status() const { return status_; }

 private:
  std::string what_, status_;
};

// The wait ran out of time; status is the last state seen (empty when none).
class ErrTimeout : public std::runtime_error {
 public:
  ErrTimeout(std::string what, std::string status, Duration after);
  const std::string& subject() const { return what_; }
  const std::string& status() const { return status_; }
  Duration after() const { return after_; }

 private:
  std::string what_, status_;
  Duration after_;
};

struct Spec {
  std::string what;
  // Reads the resource once: an object, or nullopt for "no object". Throws on failure.
  std::function<std::optional<veskjson::Value>()> fetch;
  bool wantGone = false;
  std::function<bool(const std::exception&)> isNotFound;
  std::function<std::string(const veskjson::Value&)> statusOf;
  std::set<std::string> target;
  std::set<std::string> failure;
  Duration interval{};
  Duration timeout{};
};

// Called after every read with the state seen (possibly empty) and the time spent.
using Progress = std::function<void(const std::string& state, Duration elapsed)>;

struct Outcome {
  std::optional<veskjson::Value> object;  // the last object read
};

// Reads at once, then every interval (2s when not positive) until a target state
// (returns), a failure state (throws ErrState), the deadline (throws ErrTimeout) or a
// failed read (rethrown; for wantGone a 404 ends the wait successfully). Time is the
// clock's: on a scaled one (vesksys::Clock::Scaled) the durations reported stay nominal
// and the number of reads follows from interval and timeout alone.
Outcome Poll(const Spec& spec, const vesksys::Clock& clock, const Progress& progress = {});

}  // namespace veskwait
