// Storage for Bytes: large blocks are kept when dropped and handed out again, within a bound.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/bytes.hpp"

namespace mervane {
namespace {

TEST(ByteBlocks, ADroppedLargeBlockIsHandedOutAgainAsItWas) {
  ByteBlock first = make_byte_block(40000);
  ASSERT_EQ(first.size, 65536u);  // rounded up to its class
  char* const storage = first.data.get();
  std::memset(storage, 'q', first.size);
  first = {};
  // The same class comes from the cache: the very storage, its pages still written.
  ByteBlock again = make_byte_block(65536);
  ASSERT_EQ(again.data.get(), storage);
  EXPECT_EQ(again.size, 65536u);
  EXPECT_EQ(again.data[65535], 'q');
}

TEST(ByteBlocks, SmallAndHugeBlocksAreExactAndNotKept) {
  for (std::size_t size : {std::size_t{1}, kMinCachedBlock - 1, kMaxCachedBlock + 1}) {
    const std::size_t cached = cached_block_bytes();
    ByteBlock b = make_byte_block(size);
    EXPECT_EQ(b.size, size);
    b = {};
    EXPECT_EQ(cached_block_bytes(), cached) << size;
  }
}

TEST(ByteBlocks, TheCacheKeepsAtMostItsBound) {
  std::vector<ByteBlock> blocks;
  for (std::size_t i = 0; i < 2 * kBlockCacheBytes / kMaxCachedBlock; ++i) blocks.push_back(make_byte_block(kMaxCachedBlock));
  blocks.clear();
  EXPECT_GT(cached_block_bytes(), 0u);
  EXPECT_LE(cached_block_bytes(), kBlockCacheBytes);
}

TEST(ByteBlocks, CopiesOfLargeTextShareCachedStorage) {
  const std::string text(100000, 'x');
  Bytes a = Bytes::copy_of(text);
  const char* storage = a.data();
  EXPECT_EQ(a, text);
  a = {};
  Bytes b = Bytes::copy_of(text);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b, text);
}

}  // namespace
}  // namespace mervane
