#include "core/runtime/small_blocks.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace mervane {
namespace {

// In front of every block: its usable size and its class (kClasses for a block of its own size,
// which goes back to malloc when freed). Its size keeps the block as aligned as malloc's.
struct Header {
  std::uint64_t capacity;
  std::uint32_t size_class;
  std::uint32_t unused;
};
static_assert(sizeof(Header) == SmallBlocks::kAlignment);

constexpr unsigned kMinShift = std::countr_zero(SmallBlocks::kMinClassSize);

constexpr std::size_t class_size(std::size_t c) { return SmallBlocks::kMinClassSize << c; }

std::size_t class_of(std::size_t size) {
  if (size <= SmallBlocks::kMinClassSize) return 0;
  return static_cast<std::size_t>(std::bit_width(size - 1)) - kMinShift;
}

Header* header_of(const void* block) {
  return reinterpret_cast<Header*>(static_cast<char*>(const_cast<void*>(block)) - sizeof(Header));
}

void* block_of(Header* h) { return reinterpret_cast<char*>(h) + sizeof(Header); }

void* fresh(std::size_t capacity, std::uint32_t size_class) {
  if (capacity > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
  if (!h) return nullptr;
  h->capacity = capacity;
  h->size_class = size_class;
  return block_of(h);
}

// Keeps nothing, so any thread may use it at once: for threads whose own cache has gone, and for
// every thread under AddressSanitizer.
SmallBlocks& pass_through() {
  static SmallBlocks* blocks = new SmallBlocks(0);  // never destroyed: blocks are freed at exit too
  return *blocks;
}

#if !defined(__SANITIZE_ADDRESS__)
// The thread's cache lives in storage with no destructor of its own, so that a block freed while
// the thread's other objects are destroyed at its exit, after the cache has gone, still finds
// where to go (back to malloc).
struct ThreadSlot {
  alignas(SmallBlocks) unsigned char storage[sizeof(SmallBlocks)];
  bool live;
  bool gone;
};
thread_local ThreadSlot t_slot{};

SmallBlocks* slot_blocks() { return std::launder(reinterpret_cast<SmallBlocks*>(t_slot.storage)); }

struct SlotReaper {
  ~SlotReaper() {
    t_slot.live = false;
    t_slot.gone = true;
    slot_blocks()->~SmallBlocks();
  }
};

void reap_at_exit() { thread_local SlotReaper reaper; }
#endif

}  // namespace

void* SmallBlocks::allocate(std::size_t size) noexcept {
  if (size > kMaxClassSize) return fresh(size, kClasses);
  const std::size_t c = class_of(size);
  if (FreeBlock* b = lists_[c]) {
    lists_[c] = b->next;
    --counts_[c];
    return b;
  }
  return fresh(class_size(c), static_cast<std::uint32_t>(c));
}

void SmallBlocks::deallocate(void* block) noexcept {
  if (!block) return;
  Header* h = header_of(block);
  const std::size_t c = h->size_class;
  if (c < kClasses && (counts_[c] + std::size_t{1}) * class_size(c) <= bytes_per_class_) {
    auto* b = static_cast<FreeBlock*>(block);
    b->next = lists_[c];
    lists_[c] = b;
    ++counts_[c];
    return;
  }
  std::free(h);
}

void* SmallBlocks::reallocate(void* block, std::size_t size) noexcept {
  if (!block) return allocate(size);
  Header* h = header_of(block);
  if (size <= h->capacity) return block;
  if (h->size_class == kClasses) {
    if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
    auto* grown = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
    if (!grown) return nullptr;
    grown->capacity = size;
    return block_of(grown);
  }
  void* moved = allocate(size);
  if (!moved) return nullptr;
  std::memcpy(moved, block, h->capacity);
  deallocate(block);
  return moved;
}

std::size_t SmallBlocks::capacity(const void* block) noexcept { return header_of(block)->capacity; }

std::size_t SmallBlocks::kept() const noexcept {
  std::size_t n = 0;
  for (auto count : counts_) n += count;
  return n;
}

void SmallBlocks::release() noexcept {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = lists_[c]) {
      lists_[c] = b->next;
      std::free(header_of(b));
    }
    counts_[c] = 0;
  }
}

SmallBlocks& SmallBlocks::this_thread() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  return pass_through();
#else
  if (t_slot.live) [[likely]]
    return *slot_blocks();
  if (t_slot.gone) return pass_through();
  new (t_slot.storage) SmallBlocks();
  t_slot.live = true;
  reap_at_exit();
  return *slot_blocks();
#endif
}

}  // namespace mervane
