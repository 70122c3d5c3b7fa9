#include "veskwait/poll.hpp"

#include <cstdio>
#include <memory>
#include <thread>

namespace veskwait {

namespace {

// Seconds with up to nine fraction digits, trailing zeros dropped.
std::string fraction(int64_t whole, int64_t nanos, int digits) {
  std::string s = std::to_string(whole);
  if (nanos == 0) return s;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*lld", digits, static_cast<long long>(nanos));
  std::string f = buf;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + fraction(ns / 1000, ns % 1000, 3) + "µs";
  if (ns < 1000000000) return sign + fraction(ns / 1000000, ns % 1000000, 6) + "ms";
  const int64_t totalSec = ns / 1000000000;
  const int64_t frac = ns % 1000000000;
  const int64_t h = totalSec / 3600, m = (totalSec / 60) % 60, s = totalSec % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += fraction(s, frac, 9) + "s";
  return out;
}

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
