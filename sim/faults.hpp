// Injected faults: a route (method and path globs) answers differently, for a
// number of requests, with a sequence of answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http.hpp"

namespace vesksim {

struct FaultAnswer {
  bool pass = false;      // let the simulated service answer (after any delay; may still truncate)
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  Pairs headers;
  std::int64_t delayMs = 0;
  bool hang = false;          // never answer; the connection is dropped when hangMs passes or the simulator stops
  std::int64_t hangMs = 0;    // 0: until the simulator stops
  bool reset = false;         // close the connection without an answer
  std::optional<std::size_t> truncateAt;  // announce the whole body, send this many bytes, close
};

struct Fault {
  std::string id;
  std::string method = "*";  // glob over the method
  std::string path = "*";    // glob over the raw path (service prefix included)
  std::string query;         // glob over the raw query; empty: any
  std::vector<FaultAnswer> answers;
  std::int64_t times = 0;    // requests it applies to; 0: every request, the last answer repeating
  std::int64_t used = 0;
};

// Reads a fault description (see README). Throws std::invalid_argument.
Fault ParseFault(const veskjson::Value& v);
veskjson::Value FaultToJSON(const Fault& f);
// The next answer of the first fault matching the request, consuming it (spent
// faults are removed), together with the fault's id; nullopt when none matches.
std::optional<std::pair<std::string, FaultAnswer>> TakeFault(std::vector<Fault>& faults, const Request& req);

}  // namespace vesksim
