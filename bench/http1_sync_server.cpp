// Benchmark server of the sync HTTP/1 loop: `http1_sync_server [handler_threads]` (default 4).
#include "http1_bench_server.hpp"

int main(int argc, char** argv) {
  mervane::bench::BenchServer server(false);
  server.run_sync(argc > 1 ? std::atoi(argv[1]) : 4);
}
