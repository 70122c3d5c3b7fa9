#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vesksim {

namespace {

constexpr int kIdleMs = 10000;         // keep-alive: how long a connection may sit between requests
constexpr int kReadMs = 30000;         // while a request is on its way
constexpr std::size_t kHeadCap = 64 * 1024;
constexpr std::size_t kBodyCap = 64 * 1024 * 1024;

std::string_view reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One TLS connection: buffered reads with time limits, whole writes.
class Conn {
 public:
  Conn(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  // Appends what arrives within timeoutMs; false on timeout, end of stream or error.
  bool fill(int timeoutMs) {
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
    }
    char tmp[16384];
    const int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // Makes sure at least n bytes are buffered.
  bool need(std::size_t n) {
    while (buf.size() < n) {
      if (!fill(kReadMs)) return false;
    }
    return true;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string buf;

 private:
  SSL* ssl_;
  int fd_;
};

// Reads a chunked body that starts at conn.buf[pos]; returns the position after it.
std::optional<std::size_t> readChunked(Conn& c, std::size_t pos, std::string& body) {
  while (true) {
    std::size_t eol;
    while ((eol = c.buf.find("\r\n", pos)) == std::string::npos) {
      if (c.buf.size() - pos > 1024 || !c.fill(kReadMs)) return std::nullopt;
    }
    std::string_view line(c.buf.data() + pos, eol - pos);
    line = line.substr(0, line.find(';'));
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || line.empty() || body.size() + size > kBodyCap) return std::nullopt;
    pos = eol + 2;
    if (size == 0) {
      // Trailers, up to the empty line.
      while (true) {
        while ((eol = c.buf.find("\r\n", pos)) == std::string::npos) {
          if (!c.fill(kReadMs)) return std::nullopt;
        }
        const bool last = eol == pos;
        pos = eol + 2;
        if (last) return pos;
      }
    }
    if (!c.need(pos + size + 2)) return std::nullopt;
    body.append(c.buf, pos, size);
    pos += size + 2;
  }
}

}  // namespace

struct HttpsServer::Impl {
  Handler handler;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> accepted{0};

  std::mutex mu;
  std::condition_variable idle;
  std::map<std::uint64_t, int> live;  // connection number → socket
  std::uint64_t nextID = 0;
  int active = 0;

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (ctx) SSL_CTX_free(ctx);
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char addr[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
      std::uint64_t id;
      {
        std::lock_guard<std::mutex> lock(mu);
        id = ++nextID;
        live[id] = fd;
        ++active;
      }
      std::thread([this, fd, id, remote = std::string(addr)] {
        serve(fd, id, remote);
        std::lock_guard<std::mutex> lock(mu);
        live.erase(id);
        --active;
        idle.notify_all();
      }).detach();
    }
  }

  void serve(int fd, std::uint64_t id, const std::string& remote) {
    // A peer that went away must fail our write, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    timeval tv{kReadMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    SSL* ssl = SSL_new(ctx);
    bool clean = false;
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) clean = exchange(ssl, fd, id, remote);
    if (ssl) {
      if (clean) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ERR_clear_error();
    ::close(fd);
  }

  // Serves requests until the connection ends; false when it ended uncleanly (no close_notify).
  bool exchange(SSL* ssl, int fd, std::uint64_t id, const std::string& remote) {
    Conn c(ssl, fd);
    while (!stopping) {
      std::size_t headEnd;
      while ((headEnd = c.buf.find("\r\n\r\n")) == std::string::npos) {
        if (c.buf.size() > kHeadCap) return false;
        // Between requests the keep-alive limit applies; an idle end is a clean one.
        const bool between = c.buf.empty();
        if (!c.fill(between ? kIdleMs : kReadMs)) return between;
      }
      Request req;
      req.connection = id;
      req.remoteAddr = remote;
      std::string_view head(c.buf.data(), headEnd);
      const std::size_t lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) return false;
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      const std::string_view version = line.substr(sp2 + 1);
      const std::size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        const std::string_view h = head.substr(pos, e - pos);
        const std::size_t colon = h.find(':');
        if (colon != std::string_view::npos) {
          req.headers.emplace_back(ToLower(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
        }
        pos = e + 2;
      }

      // A request without a length has an empty body, whatever its method.
      std::size_t bodyStart = headEnd + 4;
      std::size_t next = bodyStart;
      const std::string* te = req.header("transfer-encoding");
      const std::string* cl = req.header("content-length");
      const std::string* expect = req.header("expect");
      const bool wantsBody = (te && ToLower(*te).find("chunked") != std::string::npos) || (cl && *cl != "0");
      if (wantsBody && expect && ToLower(*expect) == "100-continue" && !c.write("HTTP/1.1 100 Continue\r\n\r\n")) {
        return false;
      }
      if (te && ToLower(*te).find("chunked") != std::string::npos) {
        auto end = readChunked(c, bodyStart, req.body);
        if (!end) return false;
        next = *end;
      } else if (cl) {
        std::size_t n = 0;
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        if (ec != std::errc() || p != cl->data() + cl->size() || n > kBodyCap) {
          c.write("HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          return true;
        }
        if (!c.need(bodyStart + n)) return false;
        req.body = c.buf.substr(bodyStart, n);
        next = bodyStart + n;
      }
      c.buf.erase(0, next);

      const std::string* connection = req.header("connection");
      bool keep = version == "HTTP/1.1" ? !(connection && ToLower(*connection) == "close")
                                        : (connection && ToLower(*connection) == "keep-alive");
      Response res;
      handler(req, res);

      if (res.wire == Wire::Reset) {
        // A zero linger turns the close into a reset; nothing of an answer is sent.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return false;
      }
      if (stopping) keep = false;
      const bool bodyless = res.status == 204 || res.status == 304 || res.status < 200;
      std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(reason(res.status)) + "\r\n";
      if (!res.contentType.empty() && !bodyless) out += "Content-Type: " + res.contentType + "\r\n";
      if (!bodyless) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
      for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
      out += res.wire == Wire::Truncate || !keep ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
      out += "\r\n";
      if (res.wire == Wire::Truncate) {
        // The whole length is announced, part of the body sent, and the connection dropped.
        out += res.body.substr(0, std::min(res.truncateAt, res.body.size()));
        c.write(out);
        return false;
      }
      if (req.method != "HEAD" && !bodyless) out += res.body;
      if (!c.write(out)) return false;
      if (!keep) return true;
    }
    return true;
  }
};

HttpsServer::HttpsServer(const std::string& certFile, const std::string& keyFile, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  impl_->ctx = ctx;
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    throw std::runtime_error("cannot use the TLS certificate " + certFile + " with key " + keyFile);
  }
  // Keep-alive clients resume nothing across runs; one full handshake per connection is what the counters expect.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
}

HttpsServer::~HttpsServer() { stop(); }

int HttpsServer::bind(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listenFd = fd;
  return ntohs(addr.sin_port);
}

void HttpsServer::start() {
  if (impl_->listenFd < 0) throw std::runtime_error("start before bind");
  Impl* impl = impl_.get();
  impl->acceptThread = std::thread([impl] { impl->acceptLoop(); });
}

void HttpsServer::stop() {
  Impl& m = *impl_;
  if (!m.acceptThread.joinable()) return;
  m.stopping = true;
  m.acceptThread.join();
  ::close(m.listenFd);
  m.listenFd = -1;
  std::unique_lock<std::mutex> lock(m.mu);
  // Idle keep-alive connections wait in poll; a shutdown wakes them at once.
  for (const auto& [id, fd] : m.live) ::shutdown(fd, SHUT_RDWR);
  m.idle.wait(lock, [&] { return m.active == 0; });
}

std::uint64_t HttpsServer::accepted() const { return impl_->accepted; }

}  // namespace vesksim
