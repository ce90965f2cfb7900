#include "core/runtime/memory_return.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "core/runtime/master_link.hpp"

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

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

// The master's variables, handed to a worker's environment, come back out of it as the operator
// set them: GLIBC_TUNABLES unset, empty or set (with or without a depth of its own).
TEST(WorkerMallocTunables, AWorkerPutsTheOperatorsEnvironmentBack) {
  const std::optional<std::string> saved = variable(kMallocTunablesEnv);
  const std::optional<std::string> cases[] = {std::nullopt, "", "glibc.malloc.arena_max=2",
                                              "glibc.malloc.tcache_count=0"};
  for (const auto& own : cases) {
    const auto env = worker_allocator_env(own ? own->c_str() : nullptr);
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0].first, kMallocTunablesEnv);
    EXPECT_EQ(env[0].second, worker_malloc_tunables(own.value_or("")));
    EXPECT_EQ(env[1].first, kOperatorTunablesEnv);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    EXPECT_TRUE(restore_operator_tunables());
    EXPECT_EQ(variable(kMallocTunablesEnv), own) << own.value_or("(unset)");
    EXPECT_EQ(variable(kOperatorTunablesEnv), std::nullopt);
  }
  // Without the master's variable (a worker started by hand) the environment is left alone.
  ::setenv(kMallocTunablesEnv, "glibc.malloc.tcache_count=3", 1);
  EXPECT_FALSE(restore_operator_tunables());
  EXPECT_EQ(variable(kMallocTunablesEnv), "glibc.malloc.tcache_count=3");
  // A value no master writes: only the marker goes.
  ::setenv(kOperatorTunablesEnv, "bogus", 1);
  EXPECT_TRUE(restore_operator_tunables());
  EXPECT_EQ(variable(kMallocTunablesEnv), "glibc.malloc.tcache_count=3");
  EXPECT_EQ(variable(kOperatorTunablesEnv), std::nullopt);
  set_variable(kMallocTunablesEnv, saved);
}

}  // namespace
}  // namespace mervane
