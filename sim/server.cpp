/*
 * Accepts TCP connections on one thread and serves each on a detached thread of its own, as
 * HTTP/1.1 over TLS. Decrypted bytes gather in a buffer, a parser takes what it can from the
 * front, and a whole request goes to the handler, whose response is then framed and written, reset
 * or cut short. A server is built, bound, then started. Stopping joins the accept thread, then
 * waits for the count of active connections to reach zero; a mutex guards that count and the map
 * of sockets.
 */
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
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "text/text.hpp"

namespace vesksim {

namespace http = boost::beast::http;

namespace {

constexpr int kIdleMs = 10000;         // keep-alive: how long a connection may sit between requests
constexpr int kReadMs = 30000;         // while a request is on its way
constexpr std::size_t kHeadCap = 64 * 1024;
constexpr std::size_t kBodyCap = 64 * 1024 * 1024;

// One TLS connection: buffered reads with time limits, whole writes.
class Conn {
 public:
  Conn(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  // Appends what arrives within timeoutMs; false on timeout, end of stream or error.
  bool fill(int timeoutMs) {
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling with some
    // pending could wait out the whole limit for data that is already here.
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
    }
    char tmp[16384];
    // Poll sees raw bytes, perhaps just part of a TLS record, so this read can still block; the
    // SO_RCVTIMEO set in serve() bounds it.
    const int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so one call is offered at most 1 MiB (1 << 20 bytes) and
      // the loop sends the rest.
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

}  // namespace

struct RequestReader::Impl {
  http::request_parser<http::string_body> parser;
  int refusal = 0;
};

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(kHeadCap);
  impl_->parser.body_limit(kBodyCap);
}

RequestReader::~RequestReader() = default;

// The caller must drop the returned number of bytes and pass the rest again with whatever has
// arrived since. One parser call may stop after the head or a chunk although bytes remain, hence
// the loop. Bytes beyond the end of the request are not counted, which keeps a pipelined next
// request intact.
std::size_t RequestReader::put(std::string_view bytes) {
  Impl& m = *impl_;
  std::size_t used = 0;
  while (m.refusal == 0 && !m.parser.is_done() && used < bytes.size()) {
    boost::beast::error_code ec;
    const std::size_t n = m.parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit) {
      m.refusal = 431;
    } else if (ec == http::error::body_limit) {
      m.refusal = 413;
    } else if (ec) {
      m.refusal = 400;
    } else if (n == 0) {
      // No error and no progress: another call with the same bytes would loop forever.
      break;
    }
  }
  // A head that has outgrown the limit while still incomplete is refused now, not
  // after the client has sent the rest of it.
  if (m.refusal == 0 && !m.parser.is_header_done() && bytes.size() - used > kHeadCap) m.refusal = 431;
  return used;
}

bool RequestReader::headDone() const { return impl_->parser.is_header_done(); }
bool RequestReader::done() const { return impl_->refusal == 0 && impl_->parser.is_done(); }
int RequestReader::refusal() const { return impl_->refusal; }

bool RequestReader::expectsContinue() const {
  const auto& m = impl_->parser.get();
  const auto it = m.find(http::field::expect);
  return it != m.end() && boost::beast::iequals(it->value(), "100-continue");
}

bool RequestReader::keepAlive() const { return impl_->parser.get().keep_alive(); }

// Moves the body out of the parser, so call it once per reader. For the target /a?x=1 the question
// mark is at 2, giving path /a and query x=1; without one the path is the whole target. Nothing is
// percent-decoded.
Request RequestReader::take() {
  auto& m = impl_->parser.get();
  Request req;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : m) req.headers.emplace_back(vesktext::Lower(f.name_string()), std::string(f.value()));
  req.body = std::move(m.body());
  return req;
}

std::string ResponseHead(const Response& res, bool keepAlive) {
  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(res.status));
  // These statuses carry no body in HTTP, so neither type nor length is announced even if the
  // Response has them; exchange() applies the same test before it appends the body.
  const bool bodyless = res.status == 204 || res.status == 304 || res.status < 200;
  if (!res.contentType.empty() && !bodyless) head.set(http::field::content_type, res.contentType);
  if (!bodyless) head.set(http::field::content_length, std::to_string(res.body.size()));
  // insert() keeps repeated names as separate lines, whereas set() replaces; Connection is set
  // last so that it overrides one among the route's headers.
  for (const auto& [k, v] : res.headers) head.insert(k, v);
  head.set(http::field::connection, keepAlive ? "keep-alive" : "close");
  std::ostringstream out;
  out << head;
  return out.str();
}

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
      // The 100 ms limit lets the loop look at stopping again when nobody connects, so stop() need
      // not wake this thread.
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
        // Registered before its thread starts, so that once stop() has joined the accept thread,
        // live and active already include this connection and the wait cannot miss it.
        std::lock_guard<std::mutex> lock(mu);
        id = ++nextID;
        live[id] = fd;
        ++active;
      }
      std::thread([this, fd, id, remote = std::string(addr)] {
        serve(fd, id, remote);
        // The lock is held through notify_all(): stop() cannot return, and the Impl cannot be
        // destroyed, until this thread lets go of mu.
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
      // close_notify is sent just for a clean end; after a truncated answer it would tell the
      // client that the stream was complete.
      if (clean) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ERR_clear_error();
    ::close(fd);
  }

  // Serves requests until the connection ends; false when it ended uncleanly (no close_notify).
  bool exchange(SSL* ssl, int fd, std::uint64_t id, const std::string& remote) {
    // Lives as long as the connection, while a reader lasts for one request, so bytes read beyond
    // one request wait in c.buf for the next.
    Conn c(ssl, fd);
    while (!stopping) {
      RequestReader reader;
      bool continued = false;
      while (true) {
        c.buf.erase(0, reader.put(c.buf));
        if (reader.refusal() != 0 || reader.done()) break;
        // Reached only while the body is incomplete: a client that sent it unasked has left
        // through done() above. continued limits the interim answer to one per request.
        if (reader.headDone() && !continued && reader.expectsContinue()) {
          if (!c.write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
          continued = true;
        }
        // Between requests the keep-alive limit applies; an idle end is a clean one.
        const bool between = c.buf.empty() && !reader.headDone();
        // An empty buffer alone does not mean idle, since put() consumes a whole head before its
        // body arrives; hence the headDone() test. An idle connection ends after 10 s with true,
        // one inside a request after 30 s without new bytes with false.
        if (!c.fill(between ? kIdleMs : kReadMs)) return between;
      }
      if (const int refusal = reader.refusal()) {
        Response res;
        res.empty(refusal);
        c.write(ResponseHead(res, false));
        return true;
      }
      bool keep = reader.keepAlive();
      Request req = reader.take();
      req.connection = id;
      req.remoteAddr = remote;
      Response res;
      handler(req, res);

      if (res.wire == Wire::Reset) {
        // A zero linger turns the close into a reset; nothing of an answer is sent.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return false;
      }
      if (stopping || res.wire == Wire::Truncate) keep = false;
      std::string out = ResponseHead(res, keep);
      if (res.wire == Wire::Truncate) {
        // The whole length is announced, part of the body sent, and the connection dropped.
        out += res.body.substr(0, std::min(res.truncateAt, res.body.size()));
        // With a 10-byte body and truncateAt 4, the head says Content-Length: 10 and 4 bytes
        // follow.
        c.write(out);
        return false;
      }
      const bool bodyless = res.status == 204 || res.status == 304 || res.status < 200;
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
  // Handed to the Impl before the checks: if one of them throws, ~Impl still frees the context.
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
    // Saved before close(), which may overwrite errno.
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
