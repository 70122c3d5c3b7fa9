// The HTTPS transport shared by the gateway client, the platform API client and the
// identity-issuer client. libcurl is loaded only when the first request is made (or when
// a CA bundle has to be read), so commands that send nothing start without it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "veskclient/veskclient.hpp"

namespace veskclient {

using veskhttp::BodyReadError;
using veskhttp::Headers;
using veskhttp::HTTPRequest;
using veskhttp::HTTPResponse;
using veskhttp::TransportError;

// Trusts the system's roots plus the certificates of an optional PEM bundle, requires
// TLS 1.2 or newer, speaks HTTP/1.1, ignores the environment's proxy settings, follows
// redirects (at most 10) and gives every request one overall time limit. A redirect
// to another origin (scheme, host or port) drops Authorization and Cookie, and one
// from https to plain http, or one that would send the request body to another
// origin, is refused with a TransportError. A request with an Authorization or Cookie
// header or a body is refused before it is sent, with InsecureURLError, when
// RequireSecureURL refuses its URL. All requests of one Http share one connection
// while the server keeps it open. Safe to share between threads (requests are serialised).
class Http final : public veskhttp::HttpClient {
 public:
  // timeout <= 0 means 60 seconds. With a bundle path the file is read and its
  // certificates parsed now; throws RequestError "read CA bundle %s: %w" or
  // "CA bundle %s carries no usable PEM certificates".
  static std::shared_ptr<Http> New(std::string_view caBundlePath, std::chrono::milliseconds timeout);
  ~Http() override;

  // Throws TransportError (no answer; timedOut() for the time limit), BodyReadError or
  // InsecureURLError.
  HTTPResponse Do(const HTTPRequest& request) override;

  struct Impl;

 private:
  explicit Http(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Throws InsecureURLError when url is plain http to anything but a loopback address
// (localhost, 127.0.0.0/8 written as four decimal numbers, [::1]): credentials go
// unencrypted only where they never leave the machine.
void RequireSecureURL(std::string_view url);

// The value of an "Authorization" header for HTTP Basic authentication.
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace veskclient
