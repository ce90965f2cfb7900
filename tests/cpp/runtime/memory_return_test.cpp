#include "core/runtime/memory_return.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mervane {
namespace {

TEST(WorkerMallocTunables, AddsTheCacheDepthUnlessTheOperatorSetOne) {
  const std::string depth = "glibc.malloc.tcache_count=" + std::to_string(kWorkerCachedBlocks);
  struct Case {
    const char* inherited;
    std::string expected;
  };
  const Case cases[] = {
      {"", depth},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:" + depth},
      // The operator's own depth is kept, wherever it stands among the entries.
      {"glibc.malloc.tcache_count=0", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=7", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=7"},
      // Names that only begin like it are other settings.
      {"glibc.malloc.tcache_count_x=1", "glibc.malloc.tcache_count_x=1:" + depth},
      {"glibc.malloc.tcache_counts", "glibc.malloc.tcache_counts:" + depth},
  };
  for (const auto& c : cases) EXPECT_EQ(worker_malloc_tunables(c.inherited), c.expected) << c.inherited;
}

}  // namespace
}  // namespace mervane
