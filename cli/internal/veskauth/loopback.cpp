#include "veskauth/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "veskapi/http.hpp"

namespace veskauth {

namespace {

constexpr std::size_t kMaxHeader = 16 * 1024;
// A browser opens a handful of connections; more at once are somebody else's, and
// each would cost a thread.
constexpr std::size_t kMaxConnections = 32;
// Connections pushed out by newer ones still finish on their threads; beyond this many
// in all a new connection is refused until they have.
constexpr std::size_t kMaxThreads = 2 * kMaxConnections;
// After the answer, what the client still sends is read for this long before the
// socket closes, so that unread input does not reset the answer away.
constexpr int kLingerMs = 200;

struct Conn {
  int fd = -1;  // -1 once closed; guarded by Impl::mu, like the flags below
  bool done = false;
  bool answering = false;  // its request is complete: it is never pushed out
  bool pushedOut = false;
  std::thread thread;
};

bool sendAll(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The pairs of a query; a pair whose escapes are malformed, or whose name holds a
// ";", is left out.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const std::size_t eq = part.find('=');
    try {
      out.emplace_back(veskapi::QueryUnescape(part.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : veskapi::QueryUnescape(part.substr(eq + 1)));
    } catch (const std::invalid_argument&) {
    }
  }
  return out;
}

}  // namespace

LoopbackHead ParseLoopbackHead(std::string_view received) {
  namespace http = boost::beast::http;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxHeader);
  // Only the head is wanted; a body, if any, is never read.
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(received.data(), received.size()), ec);
  LoopbackHead head;
  if (ec == http::error::need_more) {
    if (received.size() > kMaxHeader) head.refusal = 431;
    return head;
  }
  if (ec) {
    head.refusal = ec == http::error::header_limit ? 431 : 400;
    return head;
  }
  if (!parser.is_header_done()) return head;
  const auto& m = parser.get();
  head.complete = true;
  head.request.method = std::string(m.method_string());
  head.request.target = std::string(m.target());
  std::string_view t = head.request.target;
  t = t.substr(0, t.find('#'));
  if (const std::size_t q = t.find('?'); q != std::string_view::npos) head.request.query = parseQuery(t.substr(q + 1));
  return head;
}

std::string LoopbackAnswerText(const LoopbackAnswer& a) {
  namespace http = boost::beast::http;
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(a.status));
  res.reason(veskapi::StatusText(a.status));
  if (!a.contentType.empty()) res.set(http::field::content_type, a.contentType);
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::connection, "close");
  res.body() = a.body;
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

struct Loopback::Impl {
  int listenFd = -1;
  int port = 0;
  std::chrono::milliseconds deadline{kLoopbackRequestDeadline};
  int wake[2] = {-1, -1};  // the read end turns readable once, at shutdown, for every poller
  LoopbackHandler handler;
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::unique_ptr<Conn>> conns;  // added and reaped by the acceptor only
  bool stopping = false;                   // guarded by mu
  bool shut = false;

  ~Impl() {
    for (int fd : {listenFd, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or the like: give the system a moment rather than spin.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        continue;
      }
      reapFinished();
      std::lock_guard<std::mutex> lock(mu);
      if (reading() >= kMaxConnections && !pushOutOldest()) {
        ::close(fd);
        continue;
      }
      // The connection's thread cannot finish before it is listed: it takes mu last.
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      Conn* raw = c.get();
      try {
        raw->thread = std::thread([this, raw] { serve(*raw); });
      } catch (const std::system_error&) {
        // No thread to be had (the process limit): this connection goes unanswered,
        // the listener and the login go on.
        ::close(fd);
        continue;
      }
      conns.push_back(std::move(c));
    }
  }

  // Connections still sending their request. Call holding mu.
  std::size_t reading() const {
    std::size_t n = 0;
    for (const auto& c : conns) {
      if (!c->done && !c->answering && !c->pushedOut) ++n;
    }
    return n;
  }

  // Makes room for a new connection: the oldest one still sending its request is cut
  // (its thread then ends at once). False when none can go. Call holding mu.
  bool pushOutOldest() {
    if (conns.size() >= kMaxThreads) return false;
    for (const auto& c : conns) {  // in the order they came
      if (c->done || c->answering || c->pushedOut || c->fd < 0) continue;
      ::shutdown(c->fd, SHUT_RDWR);
      c->pushedOut = true;
      return true;
    }
    return false;
  }

  void reapFinished() {
    std::list<std::unique_ptr<Conn>> finished;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) c->thread.join();
  }

  bool isStopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }

  void serve(Conn& c) {
    const int fd = c.fd;  // stays open until this thread closes it below
    std::string buf;
    LoopbackHead head;
    char chunk[4096];
    // The whole request by then, however its bytes trickle in.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!(head = ParseLoopbackHead(buf)).complete && head.refusal == 0) {
      // Until the first byte arrives the connection is idle, and shutdown drops it.
      const bool idle = buf.empty();
      if (idle && isStopping()) break;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int n = ::poll(p, idle ? 2 : 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (idle && p[1].revents != 0)) break;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    if (head.complete) {
      {
        std::lock_guard<std::mutex> lock(mu);
        c.answering = true;
      }
      LoopbackAnswer answer;
      try {
        answer = handler(head.request);
      } catch (...) {
        answer = {500, "text/plain; charset=utf-8", "internal error\n"};
      }
      if (sendAll(fd, LoopbackAnswerText(answer))) linger(fd);
    } else if (head.refusal == 431) {
      sendAll(fd, LoopbackAnswerText({431, "text/plain; charset=utf-8", "request header too large\n"}));
    } else if (head.refusal != 0) {
      sendAll(fd, LoopbackAnswerText({400, "text/plain; charset=utf-8", "malformed request\n"}));
    }
    std::lock_guard<std::mutex> lock(mu);
    ::close(fd);
    c.fd = -1;
    c.done = true;
    cv.notify_all();
  }

  static void linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[1024];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, kLingerMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
    }
  }
};

Loopback::Loopback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Loopback::~Loopback() { Shutdown(std::chrono::seconds(2)); }

std::unique_ptr<Loopback> Loopback::Listen(int port, std::chrono::milliseconds requestDeadline) {
  auto impl = std::make_unique<Impl>();
  impl->deadline = requestDeadline;
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return nullptr;
  // Lets a later login bind the port again while old connections sit in TIME_WAIT;
  // a port another program listens on stays refused.
  const int one = 1;
  ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 0 || port > 65535 || ::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listenFd, 16) != 0) {
    return nullptr;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return nullptr;
  impl->port = ntohs(addr.sin_port);
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return nullptr;
  return std::unique_ptr<Loopback>(new Loopback(std::move(impl)));
}

int Loopback::port() const { return impl_->port; }

void Loopback::Serve(LoopbackHandler handler) {
  Impl& m = *impl_;
  if (m.acceptor.joinable() || m.shut) return;
  m.handler = std::move(handler);
  m.acceptor = std::thread([&m] { m.acceptLoop(); });
}

void Loopback::Shutdown(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.shut) return;
    m.shut = true;
    m.stopping = true;
  }
  const char byte = 1;
  while (::write(m.wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  if (m.acceptor.joinable()) m.acceptor.join();
  ::close(m.listenFd);
  m.listenFd = -1;
  {
    std::unique_lock<std::mutex> lock(m.mu);
    m.cv.wait_for(lock, grace, [&] {
      for (const auto& c : m.conns) {
        if (!c->done) return false;
      }
      return true;
    });
    // Whatever is still being answered is cut: its reads and writes fail at once.
    for (const auto& c : m.conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  for (auto& c : m.conns) c->thread.join();
  m.conns.clear();
}

}  // namespace veskauth
