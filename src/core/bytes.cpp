#include "core/bytes.hpp"

#include <array>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

namespace mervane {
namespace {

constexpr unsigned kMinShift = std::countr_zero(kMinCachedBlock);
constexpr unsigned kClasses = std::countr_zero(kMaxCachedBlock) - kMinShift + 1;

constexpr std::size_t class_size(unsigned c) { return kMinCachedBlock << c; }
// The most blocks of a class the cache can hold.
constexpr std::size_t class_limit(unsigned c) { return kBlockCacheBytes / class_size(c); }

class BlockCache {
 public:
  BlockCache() {
    for (unsigned c = 0; c < kClasses; ++c) idle_[c].reserve(class_limit(c));
  }

  char* take(unsigned c) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_[c].empty()) {
        char* p = idle_[c].back();
        idle_[c].pop_back();
        bytes_ -= class_size(c);
        return p;
      }
    }
    return new char[class_size(c)];
  }

  void give_back(unsigned c, char* p) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (bytes_ + class_size(c) <= kBlockCacheBytes) {
        idle_[c].push_back(p);  // never allocates: the room was reserved
        bytes_ += class_size(c);
        return;
      }
    }
    delete[] p;
  }

  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;  // held only for a push or pop of one block
  std::array<std::vector<char*>, kClasses> idle_;
  std::size_t bytes_ = 0;
};

// Never destroyed: a block may be dropped while the process exits.
BlockCache& cache() {
  static BlockCache* c = new BlockCache;
  return *c;
}

struct GiveBack {
  unsigned c;
  void operator()(char* p) const noexcept { cache().give_back(c, p); }
};

}  // namespace

ByteBlock make_byte_block(std::size_t size) {
  if (size < kMinCachedBlock || size > kMaxCachedBlock) return {std::make_shared_for_overwrite<char[]>(size), size};
  const unsigned c = static_cast<unsigned>(std::bit_width(size - 1)) - kMinShift;
  char* p = cache().take(c);
  // Should the owner's record fail to allocate, the block goes back at once.
  return {std::shared_ptr<char[]>(p, GiveBack{c}), class_size(c)};
}

std::size_t cached_block_bytes() { return cache().bytes(); }

}  // namespace mervane
