// The simulator's own view of one HTTP exchange. Route files see only these
// types; the HTTPS library stays inside server.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace vesksim {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;      // the request target exactly as sent
  std::string path;        // the target before "?", percent-encoding kept
  std::string query;       // the target after "?", raw
  Pairs headers;           // names in lower case, in arrival order
  std::string body;
  std::string remoteAddr;
  std::uint64_t connection = 0;  // number of the TLS connection that carried the request
  std::map<std::string, std::string> params;  // path parameters, set by the router (decoded)

  // First header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  // First value of a query parameter, decoded ("+" as a blank), or nullopt.
  std::optional<std::string> queryValue(std::string_view name) const;
  Pairs queryPairs() const;
  // The path parameter, or empty text.
  std::string param(std::string_view name) const;
};

// How the answer leaves the wire when a fault asks for something unusual.
enum class Wire {
  Normal,
  Reset,     // close the connection without answering
  Truncate,  // announce the whole body, send `truncateAt` bytes, close
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  Pairs headers;
  Wire wire = Wire::Normal;
  std::size_t truncateAt = 0;

  void json(int statusCode, const veskjson::Value& v);
  void html(int statusCode, std::string page);
  // An empty answer (204 and the like).
  void empty(int statusCode);
  void redirect(std::string location);
};

// Percent-decoding; with plusAsSpace "+" becomes a blank (form and query style).
std::string PercentDecode(std::string_view s, bool plusAsSpace);
// Form encoding of one value: unreserved characters stay, blanks become "+".
std::string FormEscape(std::string_view s);
// Splits "a=1&b=2" into decoded pairs, in order.
Pairs ParseForm(std::string_view s);
// First value under the name, or nullopt.
std::optional<std::string> Lookup(const Pairs& pairs, std::string_view name);

// Glob over text: "*" matches any run of characters (slashes too), "?" one character.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace vesksim
