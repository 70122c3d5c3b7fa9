// The HTTP abstraction the platform API client sends through: a request, a response,
// the client interface a transport implements, and the URL escaping rules of the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskapi {

// Header fields in the order they were added; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value under name, or nullptr.
const std::string* FindHeader(const Headers& headers, std::string_view name);
// Replaces every field under name by one field with value.
void SetHeader(Headers& headers, std::string_view name, std::string value);
// Removes every field under name.
void DelHeader(Headers& headers, std::string_view name);

struct HTTPRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // none: the request carries no body at all
  std::size_t bodyLimit = SIZE_MAX;  // response body bytes read at most; the rest is never read
  // The answer's purpose is a secret (a payload, a key, a credential): a trace of the
  // exchange names its body's size and type, never its content.
  bool secretAnswer = false;
};

struct HTTPResponse {
  int statusCode = 0;
  std::string status;  // status line after the protocol, e.g. "404 Not Found"
  Headers headers;
  std::string body;
  bool truncated = false;  // the body reached the request's bodyLimit
};

// Sends one request and returns its response, whatever the status. Implementations throw
// TransportError when no response arrived and BodyReadError when the body broke off.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HTTPResponse Do(const HTTPRequest& request) = 0;
};

// No response arrived. what() reads like `Get "https://host/path": why`.
class TransportError : public std::runtime_error {
 public:
  TransportError(const std::string& what, bool timedOut) : std::runtime_error(what), timedOut_(timedOut) {}
  bool timedOut() const noexcept { return timedOut_; }

 private:
  bool timedOut_;
};

// The status and headers arrived but reading the body failed; carries what was read.
class BodyReadError : public std::runtime_error {
 public:
  BodyReadError(const std::string& what, HTTPResponse partial)
      : std::runtime_error(what), response_(std::move(partial)) {}
  const HTTPResponse& response() const noexcept { return response_; }

 private:
  HTTPResponse response_;
};

// The standard reason phrase of a status ("Not Found"), empty for an unknown one.
std::string_view StatusText(int64_t code);

// Escaping as the wire wants it: a query component (space as "+", everything but
// letters, digits and "-_.~" percent-encoded) and one path segment (space as "%20";
// "/", ";", ",", "?" encoded; ":@&=+$" kept; a segment that is "." or ".." encoded
// whole, so that it names a resource instead of moving up the path).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// Reverses QueryEscape; throws std::invalid_argument for a malformed escape.
std::string QueryUnescape(std::string_view s);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// Form encoding: fields sorted by name (stable for repeated names), "name=value" joined by "&".
std::string EncodeQuery(QueryParams params);

}  // namespace veskapi
