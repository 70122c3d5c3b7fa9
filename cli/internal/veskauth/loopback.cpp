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
#include <stdexcept>
#include <system_error>
#include <thread>

#include "veskapi/http.hpp"

namespace veskauth {

namespace {

constexpr std::size_t kMaxHeader = 16 * 1024;
// A browser opens a handful of connections; more at once are somebody else's, and
// each would cost a thread.
constexpr std::size_t kMaxConnections = 32;
// A connection that sends nothing for this long is dropped.
constexpr int kReadTimeoutMs = 10'000;
// After the answer, what the client still sends is read for this long before the
// socket closes, so that unread input does not reset the answer away.
constexpr int kLingerMs = 200;

struct Conn {
  int fd = -1;  // -1 once closed; guarded by Impl::mu
  bool done = false;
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

std::string answerText(const LoopbackAnswer& a) {
  std::string reason(veskapi::StatusText(a.status));
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + (reason.empty() ? "" : " " + reason) + "\r\n";
  if (!a.contentType.empty()) out += "Content-Type: " + a.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += a.body;
  return out;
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

// The request line of a complete header block; nullopt when it is not HTTP/1.x.
std::optional<LoopbackRequest> parseRequest(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view version = line.substr(sp2 + 1);
  if (sp1 == 0 || sp2 == sp1 + 1 || version.substr(0, 7) != "HTTP/1.") return std::nullopt;
  LoopbackRequest r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view t = r.target;
  t = t.substr(0, t.find('#'));
  if (const std::size_t q = t.find('?'); q != std::string_view::npos) r.query = parseQuery(t.substr(q + 1));
  return r;
}

std::size_t headerEnd(const std::string& buf) {
  const std::size_t crlf = buf.find("\r\n\r\n");
  const std::size_t lf = buf.find("\n\n");
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return crlf + 4;
  return lf == std::string::npos ? std::string::npos : lf + 2;
}

}  // namespace

struct Loopback::Impl {
  int listenFd = -1;
  int port = 0;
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
      if (conns.size() >= kMaxConnections) {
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
    std::size_t end = std::string::npos;
    char chunk[4096];
    while ((end = headerEnd(buf)) == std::string::npos && buf.size() <= kMaxHeader) {
      // Until the first byte arrives the connection is idle, and shutdown drops it.
      const bool idle = buf.empty();
      if (idle && isStopping()) break;
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int n = ::poll(p, idle ? 2 : 1, kReadTimeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (idle && p[1].revents != 0)) break;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    if (end != std::string::npos) {
      LoopbackAnswer answer;
      if (auto req = parseRequest(std::string_view(buf).substr(0, end))) {
        try {
          answer = handler(*req);
        } catch (...) {
          answer = {500, "text/plain; charset=utf-8", "internal error\n"};
        }
      } else {
        answer = {400, "text/plain; charset=utf-8", "malformed request\n"};
      }
      if (sendAll(fd, answerText(answer))) linger(fd);
    } else if (buf.size() > kMaxHeader) {
      sendAll(fd, answerText({431, "text/plain; charset=utf-8", "request header too large\n"}));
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

std::unique_ptr<Loopback> Loopback::Listen(int port) {
  auto impl = std::make_unique<Impl>();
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
