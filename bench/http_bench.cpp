// Reading requests and framing answers in the two HTTP/1.1 servers: the login's
// loopback listener and the simulator. Both use the header-only HTTP library; this
// shows what a request costs them next to a TLS handshake (about a millisecond).
#include <benchmark/benchmark.h>

#include <string>

#include "sim/server.hpp"
#include "veskauth/loopback.hpp"

namespace {

const std::string kRedirect =
    "GET /callback?code=abcdefghijklmnopqrstuvwxyz0123456789&state=0123456789abcdef0123456789abcdef HTTP/1.1\r\n"
    "Host: 127.0.0.1:8000\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: en-US,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\nConnection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\n\r\n";

std::string apiRequest() {
  const std::string body = R"({"server":{"name":")" + std::string(220, 'x') + R"("}})";
  return "POST /v1/openstack/compute/v2.1/servers HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nUser-Agent: vesk/0.3.1\r\n"
         "Accept: application/json\r\nAuthorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzaW0ifQ.c2ln\r\n"
         "X-Vesk-Project: p-1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_LoopbackHead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(veskauth::ParseLoopbackHead(kRedirect));
}
BENCHMARK(BM_LoopbackHead);

void BM_LoopbackAnswer(benchmark::State& state) {
  const veskauth::LoopbackAnswer a{200, "text/html; charset=utf-8", std::string(600, 'x')};
  for (auto _ : state) benchmark::DoNotOptimize(veskauth::LoopbackAnswerText(a));
}
BENCHMARK(BM_LoopbackAnswer);

void BM_SimRequest(benchmark::State& state) {
  const std::string bytes = apiRequest();
  for (auto _ : state) {
    vesksim::RequestReader reader;
    reader.put(bytes);
    benchmark::DoNotOptimize(reader.take());
  }
}
BENCHMARK(BM_SimRequest);

void BM_SimAnswerHead(benchmark::State& state) {
  vesksim::Response res;
  res.body = std::string(250, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vesksim::ResponseHead(res, true));
}
BENCHMARK(BM_SimAnswerHead);

}  // namespace

BENCHMARK_MAIN();
