// Instance metrics: a CPU and memory history sampled over a window, and the live
// counters of a running server, made up from the server's id and the clock so
// repeated reads agree with each other.
#include <charconv>
#include <cmath>
#include <functional>

#include "sim/kit.hpp"

namespace vesksim {

namespace {

// Window and steps are in seconds. The defaults give 3600 / 60 + 1 = 61 points.
constexpr std::int64_t kDefaultWindow = 3600;
constexpr std::int64_t kDefaultStep = 60;
// The error texts in history spell out both step limits as numbers, so a change here needs the
// same change there.
constexpr std::int64_t kMinStep = 15;
constexpr std::int64_t kMaxStep = 3600;
// The time-series store refuses range queries with more points per series than this.
constexpr std::int64_t kMaxPoints = 11000;

std::int64_t unixSeconds(Wall at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// A per-server phase so two servers do not draw the same curves.
double phaseOf(const std::string& id) { return static_cast<double>(std::hash<std::string>{}(id) % 6283) / 1000.0; }

struct Size {
  double vcpus, ramMB;
};
// A server without a flavor, or with an id not listed, gets 2 vCPUs and 4096 MB, the sizes
// makeFlavor also passes on.
Size flavorSize(const Resource& server) {
  const Value* flavor = server.body.find("flavor");
  const std::string id = flavor ? flavor->getString("id") : "";
  if (id == "m1.tiny") return {1, 512};
  if (id == "m1.small") return {1, 2048};
  if (id == "m1.large") return {4, 8192};
  if (id == "m1.xlarge") return {8, 16384};
  return {2, 4096};
}

// Two sine waves, with periods of about 94 and 10 minutes, around 35: the result stays between 10
// and 60, rounded to two decimals. It depends only on phase and time, so history and live agree
// for the same second.
double cpuPercent(double phase, double t) {
  return std::round((35 + 20 * std::sin(t / 900 + phase) + 5 * std::sin(t / 97 + 2 * phase)) * 100) / 100;
}
// Between 35 and 55 percent of the memory, in whole bytes, so live never reports more used than
// the total. 1048576 turns megabytes into bytes.
double memoryUsed(double phase, double t, double ramMB) {
  return std::round(ramMB * 1048576 * (0.45 + 0.1 * std::sin(t / 1800 + phase)));
}

// One query parameter as a whole number; a 422 entry when it is not one.
std::optional<std::int64_t> intParam(Call& c, const char* name, std::vector<FieldError>& errors) {
  auto raw = c.req.queryValue(name);
  // An absent parameter adds no error, while a bad one does; both return nothing, so the caller
  // must look at errors to tell them apart.
  if (!raw) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  // from_chars stops at the first foreign character, so the end test is what refuses "60s". A
  // number too large for 64 bits is refused through ec.
  if (ec != std::errc() || end != raw->data() + raw->size()) {
    errors.push_back({Array{"query", name}, "Input should be a valid integer, unable to parse string as an integer",
                      "int_parsing"});
    return std::nullopt;
  }
  return v;
}

void history(Call& c) {
  std::vector<FieldError> errors;
  const auto since = intParam(c, "since", errors);
  const auto until = intParam(c, "until", errors);
  const auto step = intParam(c, "step", errors);
  if (step && *step < kMinStep) {
    errors.push_back({Array{"query", "step"}, "Input should be greater than or equal to 15", "greater_than_equal"});
  }
  if (step && *step > kMaxStep) {
    errors.push_back({Array{"query", "step"}, "Input should be less than or equal to 3600", "less_than_equal"});
  }
  // Errors of all three parameters are gathered and sent together, before the server is looked up,
  // so a bad query on an unknown server gets 422 rather than 404.
  if (!errors.empty()) return c.invalid(std::move(errors));
  Resource* server = FindOwned(c, coll::kServers, c.param("id"));
  if (!server) return;

  const std::int64_t to = until.value_or(unixSeconds(c.wall));
  // The default window ends at "until", not at the present, so giving only "until" returns the
  // hour before it.
  const std::int64_t from = since.value_or(to - kDefaultWindow);
  const std::int64_t every = step.value_or(kDefaultStep);
  if (from >= to) {
    return c.invalid({{Array{"query", "since"}, "since must be before until", "value_error"}});
  }
  // Both ends count, hence the + 1; a remainder is dropped: 100 seconds at step 60 give 2 points,
  // at 0 and 60. Testing this before the loop bounds the size of the two arrays.
  const std::int64_t points = (to - from) / every + 1;
  if (points > kMaxPoints) {
    return c.invalid({{Array{"query", "step"},
                       "exceeded maximum resolution of 11,000 points per timeseries; try a larger step",
                       "value_error"}});
  }
  const double phase = phaseOf(server->id);
  const Size size = flavorSize(*server);
  Array cpu, mem;
  for (std::int64_t t = from; t <= to; t += every) {
    const double at = static_cast<double>(t);
    cpu.push_back(Array{t, cpuPercent(phase, at)});
    mem.push_back(Array{t, memoryUsed(phase, at, size.ramMB)});
  }
  // "until" repeats the end asked for; the last sample can lie up to one step before it.
  c.json(200, Object{{"server_id", server->id},
                     {"since", from},
                     {"until", to},
                     {"step", every},
                     {"series", Array{Object{{"metric", "cpu_utilisation"}, {"unit", "percent"}, {"values", std::move(cpu)}},
                                      Object{{"metric", "memory_used"}, {"unit", "bytes"}, {"values", std::move(mem)}}}}});
}

void live(Call& c) {
  Resource* server = FindOwned(c, coll::kServers, c.param("id"));
  if (!server) return;
  if (!StateIn(*server, {"ACTIVE"})) {
    // A server with no state gets its own sentence, as the other would have an empty gap where
    // {state} stands.
    return RefuseState(c, *server, StateOf(*server).empty()
                                       ? "instance {id} is in no reported state; live counters exist only while it runs"
                                       : "instance {id} is {state}; live counters exist only while it runs");
  }
  const double phase = phaseOf(server->id);
  const Size size = flavorSize(*server);
  const double t = static_cast<double>(unixSeconds(c.wall));
  // Counters grow with time; the phase keeps them apart between servers.
  const double up = std::fmod(t, 86400.0) + 600 + phase * 100;
  const double ram = size.ramMB * 1048576;
  const double used = memoryUsed(phase, t, size.ramMB);
  // Each growing counter is up times a fixed rate, so two reads ten seconds apart on the same day
  // differ by ten seconds' worth: about 412340 read bytes. CPU time grows at 0.35 seconds per vCPU
  // and second, the 35 percent that cpuPercent swings around.
  c.json(200, Object{
                  {"server_id", server->id},
                  {"timestamp", c.stamp()},
                  {"cpu", Object{{"vcpus", size.vcpus},
                                 {"utilisation_percent", cpuPercent(phase, t)},
                                 {"time_ns", std::round(up * size.vcpus * 0.35e9)}}},
                  {"memory", Object{{"total_bytes", ram}, {"used_bytes", used}, {"available_bytes", ram - used}}},
                  {"disks", Array{Object{{"device", "vda"},
                                         {"read_bytes", std::round(up * 41234)},
                                         {"write_bytes", std::round(up * 88761)},
                                         {"read_requests", std::round(up * 3.1)},
                                         {"write_requests", std::round(up * 7.4)}}}},
                  {"nics", Array{Object{{"name", "tap" + server->id.substr(0, 11)},
                                        {"rx_bytes", std::round(up * 15310)},
                                        {"tx_bytes", std::round(up * 9120)},
                                        {"rx_packets", std::round(up * 21)},
                                        {"tx_packets", std::round(up * 17)},
                                        {"rx_drop", 0},
                                        {"tx_drop", 0}}}},
              });
}

}  // namespace

void RegisterMetrics(Router& r) {
  r.api("GET", "/v1/metrics/instances/{id}/history", history);
  r.api("GET", "/v1/metrics/instances/{id}", live);
}

}  // namespace vesksim
