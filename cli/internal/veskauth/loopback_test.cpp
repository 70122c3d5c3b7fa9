// The browser login's listener: reading a request head and writing the answer, and
// load it did not ask for (more connections than it serves at once, no thread to be
// had for a connection).
#include "veskauth/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request and reads until the server closes: the answer, or "" when the
// connection was closed without one; "(timeout)" when nothing ends within a few seconds.
std::string exchange(int port) {
  const int fd = connectTo(port);
  if (fd < 0) return "(no connection)";
  const std::string req = "GET /?state=x HTTP/1.1\r\nHost: localhost\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      got = "(timeout)";
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

veskauth::LoopbackAnswer ok(const veskauth::LoopbackRequest&) { return {200, "text/plain", "ok"}; }

bool answered(const std::string& reply) { return reply.rfind("HTTP/1.1 200", 0) == 0; }

using Query = std::vector<std::pair<std::string, std::string>>;

TEST(LoopbackHead, Requests) {
  const std::string big(17 * 1024, 'a');
  const struct {
    const char* name;
    std::string received;
    bool complete;
    int refusal;
    std::string target;
    Query query;
  } cases[] = {
      {"the redirect", "GET /callback?code=c%2B1&state=s+1 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n", true, 0,
       "/callback?code=c%2B1&state=s+1", {{"code", "c+1"}, {"state", "s 1"}}},
      {"HTTP/1.0 without headers", "GET /x HTTP/1.0\r\n\r\n", true, 0, "/x", {}},
      {"a fragment is not query", "GET /cb?code=1#state=2 HTTP/1.1\r\n\r\n", true, 0, "/cb?code=1#state=2", {{"code", "1"}}},
      {"pairs that do not decode are left out", "GET /cb?code=%zz&state=ok&a;b=1 HTTP/1.1\r\n\r\n", true, 0,
       "/cb?code=%zz&state=ok&a;b=1", {{"state", "ok"}}},
      {"a body is never waited for", "POST /cb HTTP/1.1\r\nContent-Length: 100\r\n\r\n", true, 0, "/cb", {}},
      {"half a head waits for more", "GET /callback?code=c HTTP/1.1\r\nHost: 127.0", false, 0, "", {}},
      {"nothing yet", "", false, 0, "", {}},
      {"not HTTP", "hello there\r\n\r\n", false, 400, "", {}},
      {"HTTP/2 on this port", "GET / HTTP/2.0\r\n\r\n", false, 400, "", {}},
      {"a blank in the target", "GET /a b HTTP/1.1\r\n\r\n", false, 400, "", {}},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", false, 400, "", {}},
      {"a control character in a header", "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", false, 400, "", {}},
      {"a head over 16 KiB", "GET /" + big + " HTTP/1.1\r\n\r\n", false, 431, "", {}},
      {"an endless head", "GET / HTTP/1.1\r\nX: " + big, false, 431, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const veskauth::LoopbackHead h = veskauth::ParseLoopbackHead(c.received);
    EXPECT_EQ(h.complete, c.complete);
    EXPECT_EQ(h.refusal, c.refusal);
    EXPECT_EQ(h.request.target, c.target);
    EXPECT_EQ(h.request.query, c.query);
  }
}

TEST(LoopbackHead, AnswerText) {
  EXPECT_EQ(veskauth::LoopbackAnswerText({200, "text/html; charset=utf-8", "<p>done</p>"}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Connection: close\r\nContent-Length: 11\r\n\r\n<p>done</p>");
  EXPECT_EQ(veskauth::LoopbackAnswerText({431, "", ""}),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n");
}

}  // namespace

// Connections that send their request slowly or not at all cannot keep the browser's
// callback out: a new connection beyond the cap of 32 takes the place of the oldest one
// still sending, which is closed unanswered.
TEST(Loopback, ANewConnectionPushesOutTheOldestUnfinishedOne) {
  auto l = veskauth::Loopback::Listen(0);
  ASSERT_TRUE(l);
  l->Serve(ok);
  std::vector<int> slow;
  for (int i = 0; i < 32; ++i) {
    const int fd = connectTo(l->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);  // a request begun, never finished
    slow.push_back(fd);
    std::this_thread::sleep_for(1ms);  // keeps within the listen backlog, which would delay a connect by a second
  }
  EXPECT_TRUE(answered(exchange(l->port()))) << "the 33rd at once";
  pollfd p{slow.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char buf[16];
  EXPECT_EQ(::recv(slow.front(), buf, sizeof buf, 0), 0) << "the oldest goes unanswered";
  p = {slow.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the newest stays";
  for (int fd : slow) ::close(fd);
  l->Shutdown(100ms);
}

// A request has a deadline as a whole, however steadily its bytes trickle in.
TEST(Loopback, ARequestDrippingInIsCutAtItsDeadline) {
  auto l = veskauth::Loopback::Listen(0, 200ms);
  ASSERT_TRUE(l);
  l->Serve(ok);
  const int fd = connectTo(l->port());
  ASSERT_GE(fd, 0);
  const std::string head = "GET /?state=x HTTP/1.1\r\nHost: localhost\r\nUser-Agent: slow\r\n";
  const auto start = std::chrono::steady_clock::now();
  std::string reply = "(still open)";
  for (char ch : head) {
    if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
      reply = "";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      reply = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
      break;
    }
  }
  EXPECT_EQ(reply, "") << "closed unanswered";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(fd);
  // In time, a request is answered.
  EXPECT_TRUE(answered(exchange(l->port())));
  l->Shutdown(100ms);
}

// Run in a child process that may not start threads (a process limit of its own
// user): connections are closed, the listener lives on and answers again once threads
// can be had. Before, the first connection aborted the whole login.
TEST(Loopback, NoThreadForAConnectionIsNoCrash) {
  int portPipe[2], goPipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  ASSERT_EQ(::pipe(goPipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(portPipe[0]);
    ::close(goPipe[1]);
    // Root is exempt from the process limit: become an ordinary user first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    auto l = veskauth::Loopback::Listen(0);
    if (!l) ::_exit(11);
    std::atomic<int> served{0};
    l->Serve([&](const veskauth::LoopbackRequest& r) {
      ++served;
      return ok(r);
    });
    rlimit old{};
    ::getrlimit(RLIMIT_NPROC, &old);
    rlimit none = old;
    none.rlim_cur = 1;  // this user runs at least this process: no new thread
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(12);
    const int port = l->port();
    if (::write(portPipe[1], &port, sizeof port) != sizeof port) ::_exit(13);
    char go;
    if (::read(goPipe[0], &go, 1) != 1) ::_exit(14);  // the parent has tried its connections
    if (::setrlimit(RLIMIT_NPROC, &old) != 0) ::_exit(15);
    if (::read(goPipe[0], &go, 1) != 1) ::_exit(16);  // and one more, answered this time
    l->Shutdown(100ms);
    ::_exit(served == 1 ? 0 : 17);
  }
  ::close(portPipe[1]);
  ::close(goPipe[0]);
  int port = 0;
  ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(port), "") << "connection " << i;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the listener's process died";
  const char go = 1;
  ASSERT_EQ(::write(goPipe[1], &go, 1), 1);
  std::string reply;
  for (int attempt = 0; attempt < 50 && !answered(reply); ++attempt) {
    reply = exchange(port);
    if (!answered(reply)) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(answered(reply)) << reply;
  ASSERT_EQ(::write(goPipe[1], &go, 1), 1);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(portPipe[0]);
  ::close(goPipe[1]);
}
