// Benchmark server of HTTP/2 on the async entry: one runtime thread, the fake application.
// Without arguments it serves HTTP/2 by prior knowledge (h2c enabled); with CERT KEY it serves
// TLS, ALPN "h2" choosing HTTP/2. With MERVANE_BENCH_ACCESS_LOG=FILE every stream's access record
// goes to FILE through a logger daemon, as a server run with --access-log writes it: the daemon is
// a child process (on the CPUs this one is given), whose pid is printed as "LOGGER {pid}" before
// the port.
#include <cstdlib>

#include "http1_bench_server.hpp"

int main(int argc, char** argv) {
  mervane::SharedLogHandle logged;
  if (const char* file = std::getenv("MERVANE_BENCH_ACCESS_LOG")) logged = mervane::bench::start_access_logger(file);
  mervane::bench::BenchServer server(true);
  if (logged) server.log = logged;
  server.config.h2c_enabled = true;
  if (argc == 3) {
    server.config.ssl_enabled = true;
    server.config.ssl_certfile = argv[1];
    server.config.ssl_keyfile = argv[2];
  }
  server.run_async();
}
