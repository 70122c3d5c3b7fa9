// The HTTP exchange as every client of the program sees it: a request, a response, the
// interface a transport implements and the failures it throws. The gateway client, the
// generated platform API client and the issuer client all send through it; the transport
// itself (TLS, redirects, limits) is veskclient's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskhttp {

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

}  // namespace veskhttp
