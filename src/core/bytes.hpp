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

class Bytes {
 public:
  Bytes() = default;
  // A view of `size` bytes at `data` kept alive by `owner` (which must own or share that storage).
  Bytes(std::shared_ptr<const void> owner, const char* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Copies the text into new storage (one allocation; none for an empty text).
  static Bytes copy_of(std::string_view text) {
    if (text.empty()) return {};
    auto block = std::make_shared_for_overwrite<char[]>(text.size());
    std::memcpy(block.get(), text.data(), text.size());
    const char* p = block.get();
    return Bytes(std::move(block), p, text.size());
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
