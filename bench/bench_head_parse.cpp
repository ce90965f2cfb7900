// Micro-benchmark of the HTTP/1 request-head path: head search plus parse of a typical ~300-byte
// GET head, the way the connection loops run it. Prints nanoseconds per head.
//
// Bounded: a fixed number of iterations per round and a handful of rounds; the best round is
// reported (the least disturbed by the rest of the machine).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/http/exchange.hpp"
#include "core/http/request.hpp"

int main(int argc, char** argv) {
  using namespace mervane;
  const std::string head =
      "GET /api/v1/items?page=2&sort=name HTTP/1.1\r\n"
      "Host: example.test:8000\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/120.0\r\n"
      "Accept: application/json, text/plain, */*\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Connection: keep-alive\r\n"
      "Cookie: session=abc123\r\n"
      "\r\n";
  const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
  Bytes bytes = Bytes::copy_of(head);
  std::size_t sink = 0;
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
      std::size_t searched = 0;
      auto end = locate_head(bytes.view(), searched);
      auto parsed = parse_request_head(bytes, **end, PeerAddress{});
      sink += parsed->request.headers.size();
    }
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / static_cast<double>(iterations));
  }
  std::printf("head_parse: %zu-byte GET head, %.1f ns per head (best of 5 x %ld) [%zu]\n", head.size(), best,
              iterations, sink % 10);
  return 0;
}
