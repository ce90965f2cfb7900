// Small blocks kept per thread: handed out again by size class, bounded, passed through when large,
// and safe to free on any thread.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/runtime/small_blocks.hpp"

namespace mervane {
namespace {

TEST(SmallBlocks, AFreedBlockServesTheNextRequestOfItsClassOnly) {
  SmallBlocks blocks;
  struct Case {
    std::size_t size, capacity, same_class;
  };
  for (const Case c : {Case{0, 64, 64}, Case{1, 64, 33}, Case{64, 64, 1}, Case{65, 128, 100}, Case{1000, 1024, 513},
                       Case{2048, 2048, 1025}}) {
    SCOPED_TRACE(c.size);
    void* a = blocks.allocate(c.size);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(SmallBlocks::capacity(a), c.capacity);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % SmallBlocks::kAlignment, 0u);
    std::memset(a, 'x', c.capacity);  // the whole capacity is usable (AddressSanitizer checks)
    blocks.deallocate(a);
    EXPECT_EQ(blocks.kept(), 1u);
    // Another class does not take it; its own class does.
    void* other = blocks.allocate(c.capacity * 2 + 1);
    EXPECT_NE(other, a);
    void* again = blocks.allocate(c.same_class);
    EXPECT_EQ(again, a);
    blocks.deallocate(other);
    blocks.deallocate(again);
    blocks.release();
    EXPECT_EQ(blocks.kept(), 0u);
  }
}

TEST(SmallBlocks, KeepsABoundedNumberAndLargeBlocksNone) {
  SmallBlocks blocks(4 * 128);  // four blocks of the 128-byte class
  std::vector<void*> many;
  for (int i = 0; i < 10; ++i) many.push_back(blocks.allocate(100));
  for (void* b : many) blocks.deallocate(b);
  EXPECT_EQ(blocks.kept(), 4u);

  void* large = blocks.allocate(SmallBlocks::kMaxClassSize + 1);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(SmallBlocks::capacity(large), SmallBlocks::kMaxClassSize + 1);
  blocks.deallocate(large);
  EXPECT_EQ(blocks.kept(), 4u);

  SmallBlocks none(0);
  none.deallocate(none.allocate(8));
  EXPECT_EQ(none.kept(), 0u);
  none.deallocate(nullptr);
}

TEST(SmallBlocks, ReallocationKeepsTheContentsAcrossClassesAndIntoLargeBlocks) {
  SmallBlocks blocks;
  auto* p = static_cast<char*>(blocks.reallocate(nullptr, 10));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789", 10);
  EXPECT_EQ(blocks.reallocate(p, 64), p);  // room already
  std::string expected = "0123456789";
  for (std::size_t size : {std::size_t{100}, std::size_t{2000}, std::size_t{5000}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    p = static_cast<char*>(blocks.reallocate(p, size));
    ASSERT_NE(p, nullptr);
    ASSERT_GE(SmallBlocks::capacity(p), size);
    EXPECT_EQ(std::string(p, expected.size()), expected);
    std::memset(p + expected.size(), 'a' + static_cast<char>(size % 26), size - expected.size());
    expected.append(size - expected.size(), 'a' + static_cast<char>(size % 26));
  }
  blocks.deallocate(p);
}

TEST(SmallBlocks, BlocksMayBeFreedOnAnotherThreadAndAfterTheirThreadEnded) {
  // A map and shared records made on one thread and dropped on others, including a thread that has
  // ended and a thread freeing while it ends.
  using Map = std::unordered_map<int, std::shared_ptr<std::string>, std::hash<int>, std::equal_to<int>,
                                 SmallBlockAllocator<std::pair<const int, std::shared_ptr<std::string>>>>;
  auto map = std::make_unique<Map>();
  std::thread([&] {
    for (int i = 0; i < 200; ++i)
      map->emplace(i, std::allocate_shared<std::string>(SmallBlockAllocator<std::string>(), 40, 'r'));
  }).join();
  std::shared_ptr<std::string> survivor = map->at(7);
  std::thread([&] { map.reset(); }).join();
  EXPECT_EQ(*survivor, std::string(40, 'r'));
  // Freed while the thread's objects go at its exit, after its cache has gone (the cache, made
  // after `held`, goes before it).
  std::thread([s = std::move(survivor)]() mutable {
    thread_local std::shared_ptr<std::string> held;
    held = std::move(s);
    SmallBlocks::this_thread().deallocate(SmallBlocks::this_thread().allocate(10));
  }).join();
}

}  // namespace
}  // namespace mervane
