#include "core/runtime/cpu_binding.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace mervane {
namespace {

using namespace std::chrono_literals;

TEST(CpuBinding, AWorkerWithNoMoreThanACpusShareGetsOneOfItsOwn) {
  struct Case {
    std::vector<int> allowed;
    std::uint64_t workers, id;
    std::optional<int> cpu;
  };
  const Case cases[] = {
      {{0, 1}, 2, 0, 0},
      {{0, 1}, 2, 1, 1},
      {{0, 1}, 3, 2, 0},           // more workers than CPUs: round again
      {{4, 6}, 2, 1, 6},           // the process's own CPUs, not the machine's
      {{0, 1, 2, 3}, 2, 0, {}},    // CPUs to spare: the scheduler spreads them
      {{0, 1, 2, 3}, 4, 3, 3},
      {{5}, 1, 0, 5},
      {{0, 1}, 0, 0, {}},          // no count: one worker, alone with two CPUs
      {{}, 4, 0, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CpuBinding::cpu_for(c.allowed, c.workers, c.id), c.cpu) << c.workers << " " << c.id;
}

TEST(CpuBinding, CrowdedOnlyWhenWorkWaitsWhileOthersRun) {
  using U = CpuBinding::Usage;
  const auto second = std::chrono::nanoseconds(1s);
  const std::uint64_t s = 1'000'000'000;
  struct Case {
    U after;
    bool crowded;
  };
  const U before{10 * s, 10 * s};
  const Case cases[] = {
      {{10 * s + s / 10, 10 * s}, false},                  // lightly loaded
      {{11 * s, 10 * s + s}, false},                       // its own threads taking turns: ran all along
      {{10 * s + s / 2, 10 * s + s / 2}, true},            // ran half, waited half: someone else runs
      {{10 * s + s / 2, 10 * s + s / 10}, false},          // ran half, barely waited
      {{10 * s + s * 7 / 10, 10 * s + s * 3 / 10}, true},
      {{10 * s + s * 8 / 10, 10 * s + s}, false},          // ran over three quarters
      {{5 * s, 5 * s}, false},                             // sums fell: threads ended
  };
  for (const Case& c : cases) EXPECT_EQ(CpuBinding::crowded(before, c.after, second), c.crowded) << c.after.run_ns;
  EXPECT_FALSE(CpuBinding::crowded(before, {11 * s, 11 * s}, 0ns));
}

cpu_set_t affinity_of_this_thread() {
  cpu_set_t set;
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

TEST(CpuBinding, BindsTheThreadsItStartsAndReleasesThemAll) {
  const cpu_set_t mine = affinity_of_this_thread();
  const std::vector<int> cpus = cpus_in(mine);
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU: nothing to bind to";
  // On a thread of its own, so that the test process's other threads keep their CPUs.
  std::thread([&] {
    CpuBinding binding;
    ASSERT_TRUE(binding.bind(cpus.size(), 1));
    EXPECT_EQ(binding.cpu(), cpus[1]);
    EXPECT_EQ(cpus_in(affinity_of_this_thread()), std::vector<int>{cpus[1]});
    EXPECT_TRUE(CpuBinding::read_usage().has_value());
    std::vector<int> child_before, child_after;
    std::atomic<int> step{0};  // 1: the child read its start mask; 2: the CPU is released
    std::thread child([&] {
      child_before = cpus_in(affinity_of_this_thread());
      step.store(1);
      while (step.load() != 2) std::this_thread::yield();
      child_after = cpus_in(affinity_of_this_thread());
    });
    while (step.load() != 1) std::this_thread::yield();
    binding.release();
    step.store(2);
    child.join();
    EXPECT_FALSE(binding.bound());
    EXPECT_EQ(child_before, std::vector<int>{cpus[1]});
    EXPECT_EQ(child_after, cpus);
    EXPECT_EQ(cpus_in(affinity_of_this_thread()), cpus);
  }).join();
  EXPECT_EQ(cpus_in(affinity_of_this_thread()), cpus);  // a thread that was never bound is left alone
}

TEST(CpuBinding, NoBindingWithCpusToSpare) {
  const std::vector<int> cpus = cpus_in(affinity_of_this_thread());
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU: nothing to spare";
  std::thread([&] {
    CpuBinding binding;
    EXPECT_FALSE(binding.bind(1, 0));
    EXPECT_FALSE(binding.check());
    EXPECT_EQ(cpus_in(affinity_of_this_thread()), cpus);
  }).join();
}

}  // namespace
}  // namespace mervane
