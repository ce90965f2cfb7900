#include "core/http/engine/idle_connections.hpp"

#include <sys/socket.h>

namespace mervane::engine {
namespace {

thread_local IdleConnections* t_current = nullptr;

}  // namespace

IdleConnections::Scope::Scope(IdleConnections& list) noexcept : previous_(t_current) { t_current = &list; }

IdleConnections::Scope::~Scope() { t_current = previous_; }

void IdleConnections::Entry::enter(int fd) noexcept {
  IdleConnections* list = t_current;
  if (list == nullptr || list_ != nullptr) return;
  list_ = list;
  fd_ = fd;
  evicted_ = false;
  prev_ = list->tail_;
  next_ = nullptr;
  if (prev_ != nullptr) prev_->next_ = this;
  else list->head_ = this;
  list->tail_ = this;
  // Only this thread writes the count: a plain store, readable by the accept loop.
  list->waiting_.store(list->waiting_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void IdleConnections::Entry::leave() noexcept {
  IdleConnections* list = list_;
  if (list == nullptr) return;
  if (prev_ != nullptr) prev_->next_ = next_;
  else list->head_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  else list->tail_ = prev_;
  prev_ = next_ = nullptr;
  list_ = nullptr;
  list->waiting_.store(list->waiting_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

bool IdleConnections::claim() noexcept {
  const std::size_t claimed = claimed_.load(std::memory_order_relaxed);
  if (claimed >= waiting()) return false;
  claimed_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void IdleConnections::evict_oldest() noexcept {
  claimed_.fetch_sub(1, std::memory_order_relaxed);
  Entry* e = head_;
  if (e == nullptr) return;
  const int fd = e->fd_;
  e->leave();
  e->evicted_ = true;
  // The pending read completes (end of input) and the connection ends; the client reads the
  // close like any keep-alive time-out.
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace mervane::engine
