// Where a sync worker's connections wait for their clients between turns (SyncConnection), held
// by no thread.
//
// One epoll set watches every parked connection, the queue of new connections (its readiness
// eventfd) and the listening socket; the handler threads wait on it themselves, so a connection
// whose input arrives, and a new client, is taken by whichever handler thread is free, with no
// thread in between, and parked connections are taken in the order their input came.
//
// Each parked connection is armed for one event (EPOLLONESHOT), and the thread that receives the
// event owns the connection from then on. A wait that reaches its deadline shuts the connection's
// reading side down: its event then fires, and whoever receives it learns why and closes the
// connection. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "core/http/engine/sync_connection.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mervane::detail {

class ConnectionPark {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection with its place in the park; made once per connection, not per wait.
  struct Entry {
    explicit Entry(std::unique_ptr<SyncConnection> c) : connection(std::move(c)) {}
    std::unique_ptr<SyncConnection> connection;

   private:
    friend class ConnectionPark;
    enum class State { Held, Parked, Expired, Evicted };
    Entry* prev = nullptr;
    Entry* next = nullptr;
    Clock::time_point deadline{};
    State state = State::Held;
    bool registered = false;  // its socket is in the epoll set (armed or not)
  };
  using EntryPtr = std::unique_ptr<Entry>;

  // What a wait brought: a connection whose input arrived (Ready), whose wait reached its
  // deadline (Expired), or that evict_idle() chose (Evicted: close it without a word); or word
  // that new connections are queued (Queue, without an entry: the caller takes one and then calls
  // watch_queue()) or that a client waits on the listening socket (Listener, without an entry:
  // the caller accepts it).
  struct Event {
    enum class Why { Ready, Expired, Evicted, Queue, Listener };
    EntryPtr entry;
    Why why;
  };

  // `queue_ready_fd`: the new-connection queue's readiness eventfd, watched along (not owned).
  explicit ConnectionPark(int queue_ready_fd);
  ~ConnectionPark();
  ConnectionPark(const ConnectionPark&) = delete;
  ConnectionPark& operator=(const ConnectionPark&) = delete;

  // The epoll set could not be made: errno of the failure, else 0.
  int error() const noexcept { return error_; }

  // Parks a connection until input arrives on its socket or its deadline() passes. Refused (false,
  // the entry left with the caller, who closes it) when the socket cannot be watched, or when
  // the worker stops and no input waits on it (see drain()).
  bool park(EntryPtr& entry);

  // Waits at most `timeout` (less when a deadline comes first) for a parked connection's event or
  // the queue's readiness. Nothing: the time passed.
  std::optional<Event> wait(std::chrono::milliseconds timeout);

  // Watches the queue's readiness again after a Queue event, for one thread (the next if more
  // connections are queued). Called once the connection it announced was taken, so that a single
  // connection wakes a single thread.
  void watch_queue();

  // Watches the listening socket `fd` (not owned) as well. Each new client wakes one waiting
  // thread (EPOLLEXCLUSIVE), and an epoll set that watches the socket exclusively too but starts
  // doing so later is woken only when no thread waits here. False, with errno, when it cannot be
  // watched.
  bool watch_listener(int fd);
  // Stops watching the listening socket (a thread woken for it may still be on its way).
  void unwatch_listener();

  // The worker stops accepting (it is replaced): the queue's readiness (which stays set once the
  // queue is closed) and the listening socket are no longer watched. Parked connections wait on.
  void close_intake();

  // The worker stops: close_intake(), and every parked connection ends as an evicted one does
  // (a kept-alive one has nothing in flight; one whose head or first bytes came in part has no
  // request to answer), unless its client has spoken meanwhile: that one is served. From then
  // on, park() refuses a connection that waits with no input: its caller closes it.
  void drain();

  // Once intake is closed and nothing is parked: wakes one thread waiting here (with a Queue
  // event), which then finds the end too and wakes the next, so that every handler thread ends at
  // once rather than at its wait's time-out.
  void wake_one_at_end();

  // Room for a new client when the worker is full: the parked connection idle the longest
  // between two requests (SyncConnection::idle()) is shut down and comes out of wait() as Evicted.
  // False when no parked connection is idle. Runs on the accept loop's thread, only at the limit.
  bool evict_idle();

  // Connections parked, or expired or evicted and not yet taken out by wait().
  std::size_t size() const;

 private:
  void unwatch_listener_locked() noexcept;
  void close_intake_locked() noexcept;
  void link(Entry* e);
  void unlink(Entry* e) noexcept;
  // Takes a parked entry out of the list and shuts its reading side down, so that its event fires.
  void expire(Entry* e, Entry::State why) noexcept;

  static constexpr Clock::rep kNever = Clock::time_point::max().time_since_epoch().count();
  // The earliest deadline of a parked connection (kNever: none), read without the lock.
  Clock::time_point next_expiry() const noexcept {
    return Clock::time_point(Clock::duration(next_expiry_.load(std::memory_order_relaxed)));
  }

  UniqueFd epoll_;
  int queue_fd_;
  int listener_fd_ = -1;  // watched while not -1
  char listener_tag_ = 0;  // its epoll data: the address tells it from entries and the queue
  int error_ = 0;
  mutable std::mutex mutex_;
  Entry* head_ = nullptr;  // parked entries by deadline, earliest first
  Entry* tail_ = nullptr;
  std::size_t count_ = 0;
  bool intake_closed_ = false;
  bool draining_ = false;
  std::atomic<Clock::rep> next_expiry_{kNever};
};

}  // namespace mervane::detail
