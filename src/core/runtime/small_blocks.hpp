// Small heap blocks kept by the thread that frees them, for its next allocation of that size.
//
// An HTTP/2 connection serving tens of streams at once allocates and frees the same few sizes
// (its stream records, the map nodes that find them, nghttp2's per-stream and per-frame items) in
// bursts as large as the streams in flight, which overflow the allocator's own per-thread cache
// and reach its locked arenas. SmallBlocks keeps freed blocks of each size class (64 to 2048
// bytes, powers of two), up to kBytesPerClass of each, per thread, so a thread serving a steady
// load allocates from its own lists. Larger blocks go straight to malloc.
//
// Every block carries a header naming its class, so any thread may free any block: a block freed
// on another thread joins that thread's lists. A thread's lists are freed when it exits; a block
// freed after that goes back to malloc. What one thread keeps is bounded (384 KiB at most).
// Under AddressSanitizer the thread's cache keeps nothing, so that a block used after it is freed
// is still caught.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace mervane {

class SmallBlocks {
 public:
  static constexpr std::size_t kClasses = 6;  // usable sizes 64, 128, ..., 2048 bytes
  static constexpr std::size_t kMinClassSize = 64;
  static constexpr std::size_t kMaxClassSize = kMinClassSize << (kClasses - 1);
  static constexpr std::size_t kBytesPerClass = std::size_t{64} << 10;
  // Blocks are aligned as malloc aligns them (16 bytes on the platforms built for).
  static constexpr std::size_t kAlignment = 16;

  // Keeps freed blocks of each class up to `bytes_per_class` (0: keeps none, every block goes back).
  explicit SmallBlocks(std::size_t bytes_per_class = kBytesPerClass) noexcept : bytes_per_class_(bytes_per_class) {}
  ~SmallBlocks() { release(); }
  SmallBlocks(const SmallBlocks&) = delete;
  SmallBlocks& operator=(const SmallBlocks&) = delete;

  // At least `size` usable bytes (size 0 gets a block too); nullptr when memory is exhausted.
  void* allocate(std::size_t size) noexcept;
  // Takes a block of any SmallBlocks (or nullptr, which does nothing).
  void deallocate(void* block) noexcept;
  // As realloc: the contents up to the smaller size are kept; nullptr (and `block` untouched) when
  // memory is exhausted. A block that already has room is returned as it is.
  void* reallocate(void* block, std::size_t size) noexcept;
  // The usable bytes of a block.
  static std::size_t capacity(const void* block) noexcept;
  // The blocks held for reuse now.
  std::size_t kept() const noexcept;
  // Frees every block held; the cache stays usable.
  void release() noexcept;

  // The calling thread's cache.
  static SmallBlocks& this_thread() noexcept;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  std::size_t bytes_per_class_;
  std::array<FreeBlock*, kClasses> lists_{};
  std::array<std::uint32_t, kClasses> counts_{};
};

// A standard allocator drawing on the calling thread's SmallBlocks (for node-based containers and
// std::allocate_shared). Types aligned beyond kAlignment are not supported.
template <typename T>
struct SmallBlockAllocator {
  using value_type = T;
  static_assert(alignof(T) <= SmallBlocks::kAlignment);

  SmallBlockAllocator() noexcept = default;
  template <typename U>
  SmallBlockAllocator(const SmallBlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* p = SmallBlocks::this_thread().allocate(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { SmallBlocks::this_thread().deallocate(p); }

  template <typename U>
  friend bool operator==(const SmallBlockAllocator&, const SmallBlockAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace mervane
