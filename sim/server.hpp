// The HTTPS listener: TLS 1.2 or newer, HTTP/1.1 with keep-alive, a thread per
// connection, and the wire-level faults (dropped connections, cut bodies).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http.hpp"

namespace vesksim {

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
