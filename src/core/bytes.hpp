// Bytes: a shared, immutable view of bytes.
//
// A Bytes value is a (data, size) view plus a reference to the storage it points into, so a view
// split off a read buffer, a request body or a response body can be handed to another thread and
// outlive the buffer it came from without a copy. Copying a Bytes copies one reference (one atomic
// increment), never the bytes. Thread-safety: a Bytes value is not synchronised, but the bytes it
// views never change, so distinct copies may be used on distinct threads.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mervane {

// Writable storage for bytes that become a Bytes: `size` bytes at least, uninitialised.
//
// Blocks of kMinCachedBlock to kMaxCachedBlock bytes (rounded up to a power of two, which `size`
// then reports) come from a process-wide cache of blocks that went out of use, and go back to it
// when their last owner lets go. Large bodies, one request after another, thus reuse memory that
// is mapped already instead of taking fresh pages from the allocator and giving them back each
// time. The cache keeps at most kBlockCacheBytes. Any thread may make and drop blocks.
struct ByteBlock {
  std::shared_ptr<char[]> data;
  std::size_t size = 0;
};
inline constexpr std::size_t kMinCachedBlock = std::size_t{32} << 10;
inline constexpr std::size_t kMaxCachedBlock = std::size_t{4} << 20;
inline constexpr std::size_t kBlockCacheBytes = std::size_t{16} << 20;
// Throws std::bad_alloc as operator new does.
ByteBlock make_byte_block(std::size_t size);
// The bytes of the blocks the cache holds now.
std::size_t cached_block_bytes();

class Bytes {
 public:
  Bytes() = default;
  // A view of `size` bytes at `data` kept alive by `owner` (which must own or share that storage).
  Bytes(std::shared_ptr<const void> owner, const char* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Copies the text into new storage (one allocation; none for an empty text).
  static Bytes copy_of(std::string_view text) {
    if (text.empty()) return {};
    ByteBlock block = make_byte_block(text.size());
    std::memcpy(block.data.get(), text.data(), text.size());
    const char* p = block.data.get();
    return Bytes(std::move(block.data), p, text.size());
  }
  // Takes over an owned string (no copy of the bytes; one small allocation for the owner).
  static Bytes from_string(std::string&& text) {
    if (text.empty()) return {};
    auto owner = std::make_shared<const std::string>(std::move(text));
    return Bytes(owner, owner->data(), owner->size());
  }
  static Bytes from_vector(std::vector<char>&& bytes) {
    if (bytes.empty()) return {};
    auto owner = std::make_shared<const std::vector<char>>(std::move(bytes));
    return Bytes(owner, owner->data(), owner->size());
  }

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }

  // A sub-view sharing the same storage; `offset + length` must not exceed size().
  Bytes slice(std::size_t offset, std::size_t length) const noexcept {
    return Bytes(owner_, data_ + offset, length);
  }
  // A Bytes for a view that lies inside this one's storage (e.g. a header value of a head).
  Bytes share(std::string_view inner) const noexcept { return Bytes(owner_, inner.data(), inner.size()); }

  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace mervane
