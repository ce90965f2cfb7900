// Pooled read buffers: every HTTP/1 connection reads its requests into one growable buffer taken
// from the worker's pool when the connection starts and given back when it ends.
//
// ReadBuffer: bytes held [0, size()) followed by spare capacity. A prefix of the held bytes can be
// split off as an immutable Bytes without copying (the buffer's start moves forward); split-off
// views keep the storage alive on their own and are never written again, because writes go only
// into the spare capacity after the held bytes. Growing may move the held bytes to new storage;
// earlier views stay valid. Storage comes from make_byte_block, so the large storage a body
// needed goes back to the block cache once the buffer and every view let go of it. Not
// thread-safe: one connection uses it at a time.
//
// BufferPool: cheap to copy (copies share both queues); any thread may acquire and release.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace mervane {

// Buffers never grow beyond this; a larger need (a huge declared body) fails with PayloadTooLarge
// rather than asking the allocator for it.
inline constexpr std::size_t kMaxReadBufferCapacity = std::size_t{1} << 36;

class ReadBuffer {
 public:
  ReadBuffer() = default;
  explicit ReadBuffer(std::size_t capacity);
  ReadBuffer(ReadBuffer&& other) noexcept { *this = std::move(other); }
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    block_ = std::move(other.block_);
    block_size_ = std::exchange(other.block_size_, 0);
    start_ = std::exchange(other.start_, 0);
    len_ = std::exchange(other.len_, 0);
    return *this;
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return block_size_ - start_; }
  std::size_t spare() const noexcept { return capacity() - len_; }
  bool empty() const noexcept { return len_ == 0; }
  const char* data() const noexcept { return block_ ? block_.get() + start_ : nullptr; }
  std::string_view view() const noexcept { return {data(), len_}; }

  // Makes sure at least `n` bytes are spare (PayloadTooLarge beyond kMaxReadBufferCapacity).
  Result<void> reserve(std::size_t n);
  // The spare capacity to receive into (call reserve first).
  std::span<char> spare_span() noexcept { return {block_.get() + start_ + len_, spare()}; }
  // Adds `n` received bytes. More than spare() is a programming error and aborts with
  // "advance_len would exceed capacity (len={}, n={}, cap={})".
  void advance(std::size_t n);
  // Appends bytes, growing as needed.
  Result<void> append(std::string_view bytes);

  // Splits the first `n` held bytes off as an immutable view (no copy).
  Bytes split_front(std::size_t n);
  // Drops the first `n` held bytes.
  void discard_front(std::size_t n) noexcept;
  // Empties the buffer (length 0); the capacity stays what it is.
  void clear() noexcept { len_ = 0; }
  // Empties the buffer for its next user. When no split-off view shares the storage, all of it is
  // usable again; when less than `min_capacity` is usable, fresh storage of that size (as
  // make_byte_block rounds it) replaces it (not a doubling: a recycled buffer keeps its size
  // class). Allocation failure leaves the buffer empty and smaller; the next reserve reports it.
  void recycle(std::size_t min_capacity) noexcept;

 private:
  Result<void> grow_to(std::size_t needed_capacity);

  std::shared_ptr<char[]> block_;
  std::size_t block_size_ = 0;
  std::size_t start_ = 0;
  std::size_t len_ = 0;
};

class PooledBuffer;

class BufferPool {
 public:
  // small_size = buffer_size; large_size = max(buffer_size, 1 MiB). Nothing is allocated ahead.
  explicit BufferPool(std::uint64_t buffer_size);

  std::uint64_t small_size() const noexcept { return shared_->small_size; }
  std::uint64_t large_size() const noexcept { return shared_->large_size; }
  // Idle buffers of each class: the queues', and the calling thread's own (see ThreadSlot).
  std::size_t idle_small() const;
  std::size_t idle_large() const;

  // Takes a buffer holding `initial` (the bytes a connection entry already read). Never fails.
  // An idle buffer of the wanted class is taken first, then one of the other class; a new buffer
  // is made only when none is idle, so the idle buffers never outnumber the most connections that
  // held one at once.
  PooledBuffer acquire(std::string_view initial = {}) const;

  // The smallest buffer a connection is given.
  static constexpr std::uint64_t kMinAcquire = 512;

 private:
  friend class PooledBuffer;
  struct Queue {
    mutable std::mutex mutex;  // held only for a push or pop of one buffer
    std::vector<ReadBuffer> idle;
    // idle.size(), readable without the lock: a pop from a queue seen empty takes no lock (a
    // buffer pushed meanwhile is found by a later pop).
    std::atomic<std::size_t> count{0};
    std::optional<ReadBuffer> pop();
    void push(ReadBuffer&& buffer);
  };
  struct Shared {
    std::uint64_t small_size;
    std::uint64_t large_size;
    Queue small;
    Queue large;
  };
  void give_back(ReadBuffer&& buffer) const;
  // Each thread keeps the last buffer it gave back outside the queues, without a lock: a thread's
  // connections mostly give back and take one buffer, request after request (an idle connection
  // holds none). It belongs to the pool that gave it back; another pool's buffers use the queues.
  struct ThreadSlot {
    const Shared* pool = nullptr;
    std::optional<ReadBuffer> buffer;
  };
  static ThreadSlot& thread_slot() noexcept;

  std::shared_ptr<Shared> shared_;
};

// A connection's buffer on loan from the pool; returns it on destruction (every ending).
class PooledBuffer {
 public:
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  // The buffer; using a released handle aborts with "buffer already taken from PooledBuffer".
  ReadBuffer& buffer();
  ReadBuffer* operator->() { return &buffer(); }
  // Whether the buffer is still on loan (not released).
  bool held() const noexcept { return buffer_.has_value(); }
  // Gives the buffer back now (idempotent).
  void release() noexcept;

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool pool, ReadBuffer&& buffer) : pool_(std::move(pool)), buffer_(std::move(buffer)) {}
  std::optional<BufferPool> pool_;
  std::optional<ReadBuffer> buffer_;
};

inline PooledBuffer acquire_buffer(const BufferPool& pool, std::string_view initial = {}) {
  return pool.acquire(initial);
}

// Receives once into the buffer's spare capacity, after making at least `read_size` bytes spare
// (at least one byte when read_size is 0). `receive(span)` performs the one read and returns the
// count (0: the peer closed) or its error. Returns the count added.
template <class Receive>
Result<std::size_t> recv_into_buffer(PooledBuffer& pooled, std::size_t read_size, Receive&& receive) {
  ReadBuffer& buf = pooled.buffer();
  if (auto r = buf.reserve(read_size == 0 ? 1 : read_size); !r) return fail(std::move(r.error()));
  Result<std::size_t> n = receive(buf.spare_span());
  if (!n) return n;
  buf.advance(*n);
  return n;
}

// The blocking-socket form: one recv() without flags on `fd` (IoError with errno on failure; an
// interrupted call is not retried).
Result<std::size_t> recv_into_buffer(int fd, PooledBuffer& pooled, std::size_t read_size);

}  // namespace mervane
