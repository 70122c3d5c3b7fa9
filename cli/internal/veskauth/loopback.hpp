// The browser login's redirect listener: a minimal HTTP/1.1 server on the IPv4
// loopback address with one handler for every request. Plain sockets; the request
// head is read and the answer written by a header-only HTTP library inside
// loopback.cpp, so the vesk binary loads no server library at start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskauth {

struct LoopbackRequest {
  std::string method;
  std::string target;  // as sent: path and query
  // The query's pairs decoded, in order; pairs that do not decode are left out.
  std::vector<std::pair<std::string, std::string>> query;
};

struct LoopbackAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

using LoopbackHandler = std::function<LoopbackAnswer(const LoopbackRequest&)>;

// What the bytes a connection has sent so far make: a request once its head is
// complete, a refusal (400 malformed, 431 head over 16 KiB), or neither yet.
struct LoopbackHead {
  bool complete = false;
  int refusal = 0;
  LoopbackRequest request;
};
LoopbackHead ParseLoopbackHead(std::string_view received);
// The answer as sent: status line, headers (Content-Length, no caching, the
// connection closed) and body.
std::string LoopbackAnswerText(const LoopbackAnswer& a);

// How long a connection has for its whole request, from connect to the end of its head:
// the callback is one small GET from a browser on this machine.
inline constexpr std::chrono::milliseconds kLoopbackRequestDeadline{3000};

// One request per connection, each connection answered on a thread of its own, and
// closed unanswered when its request is not complete by the deadline. At most 32
// connections are read at once: a new one beyond that takes the place of the oldest
// still sending its request, so slow or silent connections cannot hold the browser's
// callback out. When no thread can be started, a new connection is closed unanswered
// and the listener goes on.
class Loopback {
 public:
  // Binds 127.0.0.1:port and listens; nullptr when the port cannot be bound.
  // Port 0 takes an ephemeral port.
  static std::unique_ptr<Loopback> Listen(int port,
                                          std::chrono::milliseconds requestDeadline = kLoopbackRequestDeadline);
  // Shuts down with a grace of 2 seconds unless Shutdown ran.
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  int port() const;
  // Starts answering in the background; call once.
  void Serve(LoopbackHandler handler);
  // Stops accepting and closes the listener, drops connections that have sent
  // nothing, lets requests being answered finish for up to grace, then cuts the rest.
  // Returns when every connection is closed. Idempotent.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Loopback(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veskauth
