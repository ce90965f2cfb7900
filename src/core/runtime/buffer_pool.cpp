/*
 * Supplies the byte buffers that connections read into and keeps used ones for later connections.
 * A pooled buffer is acquired, filled, has its front split off as views that share its storage
 * without a copy, and goes back to the pool when released. Because views may outlive that return,
 * storage is rewound or reused from its beginning only while its use count is one. Idle buffers
 * sit first in a one-buffer slot of the current thread, which needs no lock, then in two
 * mutex-guarded queues, one for small and one for large capacities.
 */
#include "core/runtime/buffer_pool.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace mervane {

namespace {

[[noreturn]] void invariant_broken(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

}  // namespace

// --- ReadBuffer --------------------------------------------------------------------------------

ReadBuffer::ReadBuffer(std::size_t capacity) {
  if (capacity > 0) {
    ByteBlock block = make_byte_block(capacity);
    block_ = std::move(block.data);
    block_size_ = block.size;
  }
}

// Makes room for `needed` bytes in total, counting those already held. Moving the bytes or
// replacing the storage invalidates raw pointers into the buffer, while views split off earlier
// keep the old block alive.
Result<void> ReadBuffer::grow_to(std::size_t needed) {
  if (needed > kMaxReadBufferCapacity) return fail(ServerError::payload_too_large(kMaxReadBufferCapacity));
  // When no split-off view shares the storage and it is big enough from its beginning, slide the
  // held bytes back to the front instead of allocating.
  if (block_ && block_.use_count() == 1 && block_size_ >= needed) {
    // The two ranges may overlap, so memcpy would not do here.
    std::memmove(block_.get(), block_.get() + start_, len_);
    start_ = 0;
    return {};
  }
  // Grow geometrically so a body arriving in many reads is not copied many times.
  std::size_t size = std::max(needed, std::min(kMaxReadBufferCapacity, capacity() * 2));
  ByteBlock block;
  try {
    block = make_byte_block(size);
  } catch (const std::bad_alloc&) {
    return fail(ServerError::io_error(ENOMEM));
  }
  // Nothing is held on the first growth of an empty buffer, whose `block_` may still be null.
  if (len_ > 0) std::memcpy(block.data.get(), block_.get() + start_, len_);
  block_ = std::move(block.data);
  block_size_ = block.size;
  start_ = 0;
  return {};
}

Result<void> ReadBuffer::reserve(std::size_t n) {
  if (spare() >= n) return {};
  // Subtracting from the limit, rather than adding to `len_`, keeps a huge `n` from wrapping
  // around.
  if (n > kMaxReadBufferCapacity - len_) return fail(ServerError::payload_too_large(kMaxReadBufferCapacity));
  return grow_to(len_ + n);
}

// Counts `n` bytes that the caller has already written into the spare room. More than fits means
// memory was overrun, so the process aborts.
void ReadBuffer::advance(std::size_t n) {
  if (n > spare()) {
    std::string text = "advance_len would exceed capacity (len=" + std::to_string(len_) +
                       ", n=" + std::to_string(n) + ", cap=" + std::to_string(capacity()) + ")";
    invariant_broken(text.c_str());
  }
  len_ += n;
}

Result<void> ReadBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (auto r = reserve(bytes.size()); !r) return r;
  std::memcpy(block_.get() + start_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return {};
}

// Hands out the first `n` held bytes, clamped to what is held. With 100 bytes held at offset 0,
// splitting off 30 leaves `start_` at 30 and `len_` at 70, so later writes never touch the view.
Bytes ReadBuffer::split_front(std::size_t n) {
  if (n > len_) n = len_;
  if (n == 0) return {};
  Bytes out(block_, block_.get() + start_, n);
  start_ += n;
  len_ -= n;
  return out;
}

void ReadBuffer::recycle(std::size_t min_capacity) noexcept {
  len_ = 0;
  // While a view still shares the block, `start_` stays behind the bytes handed out, so new data
  // cannot overwrite them.
  if (block_ && block_.use_count() == 1) start_ = 0;
  if (capacity() >= min_capacity) return;
  try {
    ByteBlock block = make_byte_block(min_capacity);
    block_ = std::move(block.data);
    block_size_ = block.size;
  } catch (const std::bad_alloc&) {
    // The old, smaller block stays usable; a later reserve() can still grow it.
    return;
  }
  start_ = 0;
}

void ReadBuffer::discard_front(std::size_t n) noexcept {
  if (n > len_) n = len_;
  start_ += n;
  len_ -= n;
}

// --- BufferPool --------------------------------------------------------------------------------

std::optional<ReadBuffer> BufferPool::Queue::pop() {
  // Lets an empty queue be skipped without the lock. A stale count does no harm: a missed buffer
  // only costs an allocation, and `idle` is checked again under the lock.
  if (count.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(mutex);
  if (idle.empty()) return std::nullopt;
  ReadBuffer b = std::move(idle.back());
  idle.pop_back();
  count.store(idle.size(), std::memory_order_relaxed);
  return b;
}

void BufferPool::Queue::push(ReadBuffer&& buffer) {
  std::lock_guard lock(mutex);
  idle.push_back(std::move(buffer));
  count.store(idle.size(), std::memory_order_relaxed);
}

BufferPool::BufferPool(std::uint64_t buffer_size) : shared_(std::make_shared<Shared>()) {
  shared_->small_size = buffer_size;
  shared_->large_size = std::max<std::uint64_t>(buffer_size, 1024 * 1024);
}

BufferPool::ThreadSlot& BufferPool::thread_slot() noexcept {
  // One slot per thread serves every pool, so users must compare `slot.pool` before taking its
  // buffer.
  thread_local ThreadSlot slot;
  return slot;
}

// Counts the queue and the calling thread's own slot; buffers held in other threads' slots are not
// included.
std::size_t BufferPool::idle_small() const {
  const ThreadSlot& slot = thread_slot();
  const bool own = slot.pool == shared_.get() && slot.buffer && slot.buffer->capacity() <= shared_->small_size;
  std::lock_guard lock(shared_->small.mutex);
  return shared_->small.idle.size() + (own ? 1 : 0);
}

std::size_t BufferPool::idle_large() const {
  const ThreadSlot& slot = thread_slot();
  const bool own = slot.pool == shared_.get() && slot.buffer && slot.buffer->capacity() > shared_->small_size;
  std::lock_guard lock(shared_->large.mutex);
  return shared_->large.idle.size() + (own ? 1 : 0);
}

PooledBuffer BufferPool::acquire(std::string_view initial) const {
  const std::uint64_t wanted = std::max<std::uint64_t>(kMinAcquire, initial.size());
  Queue* queue;
  std::uint64_t size;
  if (wanted <= shared_->small_size) {
    queue = &shared_->small;
    size = shared_->small_size;
  } else if (shared_->small_size < shared_->large_size) {
    // A new large buffer is sized to the need, not to the class's upper bound.
    queue = &shared_->large;
    // With a small size of 64 KiB the large size is 1 MiB, so a `wanted` of 200 KiB asks for 200
    // KiB.
    size = std::min(wanted, shared_->large_size);
  } else {
    // Both classes have the same size when the configured one is 1 MiB or more; append() then
    // grows the buffer for a longer `initial`.
    queue = &shared_->small;
    size = shared_->small_size;
  }
  // Without falling back to the other class, buffers that grew during a connection would pile up
  // in `large` while every plain connection made a new small one.
  Queue* other = queue == &shared_->small ? &shared_->large : &shared_->small;
  std::optional<ReadBuffer> idle;
  if (ThreadSlot& slot = thread_slot(); slot.pool == shared_.get() && slot.buffer) {
    // Taken whatever its class, since recycle() below replaces storage that is too small.
    idle = std::move(slot.buffer);
    slot.buffer.reset();
  }
  if (!idle) idle = queue->pop();
  if (!idle) idle = other->pop();
  ReadBuffer buffer;
  if (idle) {
    buffer = std::move(*idle);
    buffer.recycle(static_cast<std::size_t>(size));
  } else {
    buffer = ReadBuffer(static_cast<std::size_t>(size));
  }
  (void)buffer.append(initial);
  return PooledBuffer(*this, std::move(buffer));
}

void BufferPool::give_back(ReadBuffer&& buffer) const {
  // Storage no view shares any more counts at its full size, not at what the split-offs left.
  buffer.recycle(0);
  // Read after recycle(), which with a minimum of 0 never allocates.
  const std::uint64_t cap = buffer.capacity();
  if (cap > shared_->large_size) return;  // grown for a big body: freed rather than kept
  // A slot already filled, even by another pool, is left alone and the buffer goes to a shared
  // queue.
  if (ThreadSlot& slot = thread_slot(); !slot.buffer) {
    slot.pool = shared_.get();
    slot.buffer = std::move(buffer);
    return;
  }
  if (cap <= shared_->small_size) shared_->small.push(std::move(buffer));
  else shared_->large.push(std::move(buffer));
}

// --- PooledBuffer ------------------------------------------------------------------------------

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(std::move(other.pool_)), buffer_(std::move(other.buffer_)) {
  // Moving alone need not empty the source, and a source that still looked full would give its
  // buffer back a second time on release().
  other.pool_.reset();
  other.buffer_.reset();
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    buffer_ = std::move(other.buffer_);
    other.pool_.reset();
    other.buffer_.reset();
  }
  return *this;
}

ReadBuffer& PooledBuffer::buffer() {
  if (!buffer_) invariant_broken("buffer already taken from PooledBuffer");
  return *buffer_;
}

// Harmless to repeat: the first call leaves both members empty.
void PooledBuffer::release() noexcept {
  if (buffer_ && pool_) pool_->give_back(std::move(*buffer_));
  buffer_.reset();
  pool_.reset();
}

Result<std::size_t> recv_into_buffer(int fd, PooledBuffer& pooled, std::size_t read_size) {
  return recv_into_buffer(pooled, read_size, [fd](std::span<char> out) -> Result<std::size_t> {
    // A result of 0 passes through as success and, for a non-empty span, means the peer closed its
    // side. EAGAIN and EINTR are reported as errors like any other, without a retry here.
    ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n < 0) return fail(ServerError::io_error(errno));
    return static_cast<std::size_t>(n);
  });
}

}  // namespace mervane
