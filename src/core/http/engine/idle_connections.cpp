#include "core/http/engine/idle_connections.hpp"

#include <openssl/ssl.h>

#include "core/http/engine/detail/blocking_io.hpp"

namespace mervane::engine {
namespace {

thread_local IdleConnections* t_current = nullptr;

}  // namespace

IdleConnections::Scope::Scope(IdleConnections& list) noexcept : previous_(t_current) { t_current = &list; }

IdleConnections::Scope::~Scope() { t_current = previous_; }

void IdleConnections::Entry::enter(Socket& socket, ssl_st* tls) noexcept { enter(socket, tls, nullptr, nullptr); }

void IdleConnections::Entry::enter(Socket& socket, ssl_st* tls, void (*end)(void*), void* arg) noexcept {
  IdleConnections* list = t_current;
  if (list == nullptr || list_ != nullptr) return;
  list_ = list;
  socket_ = &socket;
  tls_ = tls;
  end_ = end;
  end_arg_ = arg;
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

bool IdleConnections::Watcher::enter() noexcept {
  IdleConnections* list = t_current;
  if (list == nullptr || list_ != nullptr) return true;
  if (list->stopped_) return false;
  list_ = list;
  prev_ = nullptr;
  next_ = list->watchers_;
  if (next_ != nullptr) next_->prev_ = this;
  list->watchers_ = this;
  return stop_only_ || !list->replaced_;
}

void IdleConnections::Watcher::leave() noexcept {
  IdleConnections* list = list_;
  if (list == nullptr) return;
  if (prev_ != nullptr) prev_->next_ = next_;
  else list->watchers_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  list_ = nullptr;
}

bool IdleConnections::stopped() noexcept { return t_current != nullptr && t_current->stopped_; }

bool IdleConnections::input_waiting(int fd, ssl_st* tls) noexcept {
  // OpenSSL may hold the start of a record that the socket no longer shows.
  return (tls != nullptr && SSL_has_pending(tls) == 1) || engine::readable_now(fd);
}

void IdleConnections::stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  for (Entry* e = head_; e != nullptr;) {
    Entry* next = e->next_;
    // Bytes that came meanwhile are a request the client sent before it could know: it is
    // served (and the connection then closed).
    if (!input_waiting(e->socket_->native_handle(), e->tls_)) e->cancel();
    e = next;
  }
  for (Watcher* w = watchers_; w != nullptr; w = w->next_) w->on_stop_(w->arg_);
}

void IdleConnections::replace() noexcept {
  if (stopped_ || replaced_) return;
  replaced_ = true;
  for (Watcher* w = watchers_; w != nullptr; w = w->next_)
    if (!w->stop_only_) w->on_stop_(w->arg_);
}

void IdleConnections::evict_oldest() noexcept {
  claimed_.fetch_sub(1, std::memory_order_relaxed);
  Entry* e = head_;
  if (e == nullptr) return;
  // The connection ends; the client reads the close like any keep-alive time-out.
  e->cancel();
}

void IdleConnections::Entry::cancel() noexcept {
  leave();
  evicted_ = true;
  if (end_ != nullptr) return end_(end_arg_);
  // Its read ends (unless it has completed already and waits to be resumed, with its bytes).
  asio::error_code ignored;
  socket_->cancel(ignored);
}

}  // namespace mervane::engine
