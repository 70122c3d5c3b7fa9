// Reading requests and framing answers, without sockets: the listener's own
// behaviour over TLS is tested through the simulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server.hpp"

namespace {

struct Read {
  int refusal = 0;
  bool continued = false;  // the head asked for 100 Continue
  std::vector<vesksim::Request> requests;
  std::vector<bool> keep;
  std::string left;  // bytes no request used
};

// Feeds the bytes in pieces of at most step bytes, reading requests one after another.
Read readAll(const std::string& bytes, std::size_t step) {
  // Works like the listener's loop: drop what the reader used, then look for a refusal, a whole
  // request or the need for more bytes. step must be above 0 unless bytes is empty, or at would
  // never advance.
  Read out;
  std::string buf;
  std::size_t at = 0;
  auto reader = std::make_unique<vesksim::RequestReader>();
  while (true) {
    buf.erase(0, reader->put(buf));
    if (reader->headDone() && reader->expectsContinue()) out.continued = true;
    if (reader->refusal()) {
      out.refusal = reader->refusal();
      break;
    }
    if (reader->done()) {
      out.keep.push_back(reader->keepAlive());
      out.requests.push_back(reader->take());
      reader = std::make_unique<vesksim::RequestReader>();
      // The next request may already lie whole in buf, so it is tried before more bytes are added.
      continue;
    }
    // Reached after the reader has seen the last piece, so a request cut short ends the loop with
    // neither an entry nor a refusal.
    if (at == bytes.size()) break;
    buf += bytes.substr(at, step);
    at = std::min(bytes.size(), at + step);
  }
  out.left = buf;
  return out;
}

TEST(RequestReader, Requests) {
  // The body is 11 bytes, as Content-Length says: 10 for the JSON and 1 for the newline.
  const std::string post = "POST /v1/openstack/compute/v2.1/servers?limit=5&marker=a%2Fb HTTP/1.1\r\nHost: h\r\n"
                           "Authorization: Bearer t\r\nContent-Length: 11\r\n\r\n{\"a\":\"bc\"}\n";
  // The chunked body is 3 + 2 bytes, abc and de; its extension and trailer must be consumed too,
  // or left would not be empty. 67108865 is 64 * 1024 * 1024 + 1, one byte over the body limit,
  // and is refused on the announcement alone. The 70 KiB header value is 71680 bytes against a
  // head limit of 65536.
  const struct {
    const char* name;
    std::string bytes;
    int refusal;
    std::vector<std::string> bodies;  // one per request read
    std::vector<bool> keep;
    bool continued;
  } cases[] = {
      {"a body by length", post, 0, {"{\"a\":\"bc\"}\n"}, {true}, false},
      {"two requests on one connection", post + "GET /v1/whoami HTTP/1.1\r\nConnection: close\r\n\r\n", 0,
       {"{\"a\":\"bc\"}\n", ""}, {true, false}, false},
      {"a chunked body", "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n", 0,
       {"abcde"}, {true}, false},
      {"HTTP/1.0 closes unless asked", "GET / HTTP/1.0\r\n\r\n", 0, {""}, {false}, false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, {""}, {true}, false},
      {"a client that waits for 100 Continue", "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       0, {"ok"}, {true}, true},
      {"a request without a length has no body", "DELETE /x HTTP/1.1\r\n\r\n", 0, {""}, {true}, false},
      {"not HTTP", "hello\r\n\r\n", 400, {}, {}, false},
      {"two different lengths", "POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400, {}, {}, false},
      {"a length that is no number", "POST /x HTTP/1.1\r\nContent-Length: 2x\r\n\r\nab", 400, {}, {}, false},
      {"a chunk size that is no number", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, {}, {}, false},
      {"a blank in a header name", "GET / HTTP/1.1\r\nX Y: a\r\n\r\n", 400, {}, {}, false},
      {"a body over 64 MiB announced", "POST /x HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", 413, {}, {}, false},
      {"a head over 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431, {}, {}, false},
  };
  for (const auto& c : cases) {
    // The whole input at once, then byte by byte so that a split falls at every position, then in
    // sevens: the outcome must not depend on the pieces.
    for (std::size_t step : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      const Read r = readAll(c.bytes, step);
      EXPECT_EQ(r.refusal, c.refusal);
      EXPECT_EQ(r.continued, c.continued);
      std::vector<std::string> bodies;
      for (const auto& q : r.requests) bodies.push_back(q.body);
      EXPECT_EQ(bodies, c.bodies);
      EXPECT_EQ(r.keep, c.keep);
      // A refusal leaves unread bytes in buf, and how many depends on step, so left is compared
      // for accepted input alone.
      if (c.refusal == 0) {
        EXPECT_EQ(r.left, "");
      }
    }
  }
}

TEST(RequestReader, TheRequestAsRoutesSeeIt) {
  // The %2F in the path and the %20 in the query must stay encoded, while header names turn to
  // lower case, blanks around a value go and the order of arrival is kept.
  const Read r = readAll("POST /v1/x%2Fy?a=1&b=%20 HTTP/1.1\r\nHOST: h\r\nX-Vesk-Project:  p-1 \r\n"
                         "Content-Length: 0\r\n\r\n", 5);
  ASSERT_EQ(r.requests.size(), 1u);
  const vesksim::Request& q = r.requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v1/x%2Fy?a=1&b=%20");
  EXPECT_EQ(q.path, "/v1/x%2Fy");
  EXPECT_EQ(q.query, "a=1&b=%20");
  EXPECT_EQ(q.headers, (vesksim::Pairs{{"host", "h"}, {"x-vesk-project", "p-1"}, {"content-length", "0"}}));
}

TEST(RequestReader, AnswerHeads) {
  vesksim::Response res;
  // The body {"id":"a"} is 10 characters, hence the Content-Length: 10 expected below.
  res.json(201, veskjson::Object{{"id", "a"}});
  res.headers.emplace_back("Location", "/v1/x/a");
  EXPECT_EQ(vesksim::ResponseHead(res, true),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 10\r\nLocation: /v1/x/a\r\n"
            "Connection: keep-alive\r\n\r\n");
  vesksim::Response none;
  none.empty(204);
  EXPECT_EQ(vesksim::ResponseHead(none, false), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

}  // namespace
