// Benchmark server of HTTP/2 on the async entry: one runtime thread, the fake application.
// Without arguments it serves HTTP/2 by prior knowledge (h2c enabled); with CERT KEY it serves
// TLS, ALPN "h2" choosing HTTP/2.
#include "http1_bench_server.hpp"

int main(int argc, char** argv) {
  mervane::bench::BenchServer server(true);
  server.config.h2c_enabled = true;
  if (argc == 3) {
    server.config.ssl_enabled = true;
    server.config.ssl_certfile = argv[1];
    server.config.ssl_keyfile = argv[2];
  }
  server.run_async();
}
