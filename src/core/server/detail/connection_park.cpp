#include "core/server/detail/connection_park.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/http/engine/detail/blocking_io.hpp"

namespace mervane::detail {
namespace {

// A stopping worker keeps no connection that waits for its client: a parked one has nothing in
// flight, or a head (or first bytes) that came in part, with no request to answer. One whose
// client has spoken meanwhile is served (and then closed).
bool ends_at_stop(const SyncConnection& c) { return !engine::readable_now(c.fd()); }

}  // namespace

ConnectionPark::ConnectionPark(int queue_ready_fd) : epoll_(::epoll_create1(EPOLL_CLOEXEC)), queue_fd_(queue_ready_fd) {
  if (epoll_.get() < 0) {
    error_ = errno;
    return;
  }
  epoll_event ev{};
  // One thread at a time is told of queued connections; it watches again once it took one.
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = nullptr;
  if (queue_fd_ >= 0 && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, queue_fd_, &ev) != 0) error_ = errno;
}

ConnectionPark::~ConnectionPark() {
  // Only parked entries are still linked; nobody else can reach them now.
  while (Entry* e = head_) {
    unlink(e);
    delete e;
  }
}

void ConnectionPark::link(Entry* e) {
  // Most waits are idle waits of one length, so the new deadline is usually the latest.
  Entry* after = tail_;
  while (after && after->deadline > e->deadline) after = after->prev;
  e->prev = after;
  e->next = after ? after->next : head_;
  if (e->next) e->next->prev = e;
  else tail_ = e;
  if (after) after->next = e;
  else head_ = e;
}

void ConnectionPark::unlink(Entry* e) noexcept {
  if (e->prev) e->prev->next = e->next;
  else head_ = e->next;
  if (e->next) e->next->prev = e->prev;
  else tail_ = e->prev;
  e->prev = e->next = nullptr;
}

void ConnectionPark::expire(Entry* e, Entry::State why) noexcept {
  unlink(e);
  e->state = why;
  // Its one armed event fires now (or has fired and is on its way to a thread).
  ::shutdown(e->connection->fd(), SHUT_RD);
}

bool ConnectionPark::evict_idle() {
  std::lock_guard lock(mutex_);
  // By deadline, and every keep-alive wait is as long: the first idle one has idled the longest.
  for (Entry* e = head_; e != nullptr; e = e->next) {
    if (!e->connection->idle()) continue;
    expire(e, Entry::State::Evicted);
    return true;
  }
  return false;
}

bool ConnectionPark::park(EntryPtr& entry) {
  Entry* e = entry.get();
  const int fd = e->connection->fd();
  bool add;
  {
    std::lock_guard lock(mutex_);
    if (error_ != 0 || (draining_ && ends_at_stop(*e->connection))) return false;
    e->deadline = e->connection->deadline();
    e->state = Entry::State::Parked;
    link(e);
    if (e->deadline < next_expiry()) next_expiry_.store(e->deadline.time_since_epoch().count(), std::memory_order_relaxed);
    ++count_;
    add = !e->registered;
    e->registered = true;
  }
  entry.release();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = e;
  if (::epoll_ctl(epoll_.get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0) return true;
  // Not watched, so no event can deliver it to anyone: it is still ours.
  std::lock_guard lock(mutex_);
  if (e->state == Entry::State::Parked) unlink(e);
  e->state = Entry::State::Held;
  e->registered = false;
  --count_;
  entry.reset(e);
  return false;
}

std::optional<ConnectionPark::Event> ConnectionPark::wait(std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  // The list is looked at only when its earliest deadline has come.
  const auto now = Clock::now();
  if (next_expiry() <= now) {
    std::lock_guard lock(mutex_);
    while (head_ && head_->deadline <= now) expire(head_, Entry::State::Expired);
    next_expiry_.store(head_ ? head_->deadline.time_since_epoch().count() : kNever, std::memory_order_relaxed);
  }
  if (const auto next = next_expiry(); next != Clock::time_point::max()) {
    const auto until = std::max(ceil<milliseconds>(next - now), milliseconds(0));
    if (until < timeout) timeout = until;
  }
  epoll_event ev{};
  int n;
  do {
    n = ::epoll_wait(epoll_.get(), &ev, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  if (ev.data.ptr == nullptr) return Event{nullptr, Event::Why::Queue};
  if (ev.data.ptr == &listener_tag_) return Event{nullptr, Event::Why::Listener};
  Entry* e = static_cast<Entry*>(ev.data.ptr);
  Event::Why why;
  {
    std::lock_guard lock(mutex_);
    if (e->state == Entry::State::Expired) {
      why = Event::Why::Expired;
    } else if (e->state == Entry::State::Evicted) {
      why = Event::Why::Evicted;
    } else {
      why = Event::Why::Ready;
      unlink(e);
    }
    e->state = Entry::State::Held;
    --count_;
  }
  return Event{EntryPtr(e), why};
}

void ConnectionPark::watch_queue() {
  std::lock_guard lock(mutex_);
  if (intake_closed_ || queue_fd_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = nullptr;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, queue_fd_, &ev);
}

bool ConnectionPark::watch_listener(int fd) {
  std::lock_guard lock(mutex_);
  if (intake_closed_ || listener_fd_ >= 0) return true;
  epoll_event ev{};
  // Level-triggered: a thread woken for one client accepts one, and the clients still waiting wake
  // the next thread; no client is left waiting unseen.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listener_tag_;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  listener_fd_ = fd;
  return true;
}

void ConnectionPark::unwatch_listener_locked() noexcept {
  // Removed by hand: closing the socket would not remove it while the master or a successor
  // holds the same socket.
  if (listener_fd_ >= 0) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_fd_, nullptr);
  listener_fd_ = -1;
}

void ConnectionPark::unwatch_listener() {
  std::lock_guard lock(mutex_);
  unwatch_listener_locked();
}

void ConnectionPark::close_intake_locked() noexcept {
  if (intake_closed_) return;
  intake_closed_ = true;
  if (queue_fd_ >= 0) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, queue_fd_, nullptr);
  unwatch_listener_locked();
}

void ConnectionPark::close_intake() {
  std::lock_guard lock(mutex_);
  close_intake_locked();
}

void ConnectionPark::drain() {
  std::lock_guard lock(mutex_);
  if (draining_) return;
  draining_ = true;
  close_intake_locked();
  for (Entry* e = head_; e != nullptr;) {
    Entry* next = e->next;
    if (ends_at_stop(*e->connection)) expire(e, Entry::State::Evicted);
    e = next;
  }
  next_expiry_.store(head_ ? head_->deadline.time_since_epoch().count() : kNever, std::memory_order_relaxed);
}

void ConnectionPark::wake_one_at_end() {
  std::lock_guard lock(mutex_);
  if (!intake_closed_ || count_ != 0 || queue_fd_ < 0) return;
  // The closed queue's readiness stays set: armed for one event, it wakes one waiter.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, queue_fd_, &ev) != 0 && errno == ENOENT)
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, queue_fd_, &ev);
}

std::size_t ConnectionPark::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace mervane::detail
