// Benchmark server of the async HTTP/1 loop: one runtime thread.
#include "http1_bench_server.hpp"

int main() {
  mervane::bench::BenchServer server(true);
  server.run_async();
}
