#include "core/runtime/loop_follower.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

using namespace mervane;

namespace {

std::vector<int> cpus_of(const cpu_set_t& set) {
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

std::vector<int> own_cpus() {
  cpu_set_t set;
  EXPECT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof set, &set), 0);
  return cpus_of(set);
}

}  // namespace

// One process, one follower: the state below is the process's own (ctest runs each test alone).
TEST(LoopFollower, RuntimeThreadsMoveToTheLoopsCpuAndTheLoopStaysFree) {
  const std::vector<int> all = own_cpus();
  if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
  LoopFollower::enable(all.size() - 1);
  EXPECT_FALSE(LoopFollower::enabled()) << "more CPUs than workers: nothing follows";
  LoopFollower::enable(all.size());
  ASSERT_TRUE(LoopFollower::enabled());

  // The "loop thread" runs where the kernel puts it (here: moved to the last CPU by the test).
  std::thread loop([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(all.back(), &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    LoopFollower::note_loop_cpu();
  });
  loop.join();

  std::vector<int> runtime_cpus, file_thread_cpus;
  std::thread runtime([&] {
    LoopFollower::follow();
    runtime_cpus = own_cpus();
    // A thread it starts for file reads gets the whole mask back.
    std::thread([&] {
      LoopFollower::release_current_thread();
      file_thread_cpus = own_cpus();
    }).join();
  });
  runtime.join();
  EXPECT_EQ(runtime_cpus, std::vector<int>{all.back()});
  EXPECT_EQ(file_thread_cpus, all);
  EXPECT_EQ(own_cpus(), all) << "the threads that did not follow keep their mask";
}
