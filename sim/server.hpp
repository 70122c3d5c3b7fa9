// The HTTPS listener: TLS 1.2 or newer, HTTP/1.1 with keep-alive, a thread per
// connection, and the wire-level faults (dropped connections, cut bodies). Requests
// are read and answers framed by a header-only HTTP library inside server.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http.hpp"

namespace vesksim {

// Reads one request from a connection's bytes as they arrive; a fresh reader per
// request, so what follows a request stays for the next one.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes what it can of bytes (a head only once it is whole); returns how many it used.
  std::size_t put(std::string_view bytes);
  // The head is in: method, target and headers are known, the body may not be.
  bool headDone() const;
  bool done() const;
  // 0, or the status the request is refused with: 400 malformed, 413 body over 64 MiB,
  // 431 head over 64 KiB. A refused request ends its connection.
  int refusal() const;
  // After headDone(): the client waits for "100 Continue" before it sends the body.
  bool expectsContinue() const;
  // After headDone(): whether the connection stays open after the answer.
  bool keepAlive() const;
  // After done(): method, target, path, query, headers (names in lower case) and body.
  Request take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status line and headers of an answer, as sent before its body: Content-Type and
// Content-Length unless the status has no body, the route's headers, Connection.
std::string ResponseHead(const Response& res, bool keepAlive);

class HttpsServer {
 public:
  using Handler = std::function<void(Request&, Response&)>;

  // Throws std::runtime_error when the certificate or key cannot be used.
  HttpsServer(const std::string& certFile, const std::string& keyFile, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds host:port (0: an ephemeral port) and returns the port. Throws std::runtime_error.
  int bind(const std::string& host, int port);
  // Serves on a background thread until stop().
  void start();
  // Stops accepting, ends idle keep-alive connections, waits for every connection
  // to finish (handlers still running are waited for).
  void stop();
  // TCP connections accepted so far.
  std::uint64_t accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesksim
