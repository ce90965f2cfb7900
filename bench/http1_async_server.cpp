// Benchmark server of the async HTTP/1 loop: one runtime thread. With MERVANE_BENCH_ACCESS_LOG=FILE
// every response's access record goes to FILE through a logger daemon (a child process, its pid
// printed as "LOGGER {pid}" before the port), as in h2_async_server: the two records side by side.
#include <cstdlib>

#include "http1_bench_server.hpp"

int main() {
  mervane::SharedLogHandle logged;
  if (const char* file = std::getenv("MERVANE_BENCH_ACCESS_LOG")) logged = mervane::bench::start_access_logger(file);
  mervane::bench::BenchServer server(true);
  if (logged) server.log = logged;
  server.run_async();
}
