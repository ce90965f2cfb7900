// The kept-alive HTTP/1 connections of one async runtime thread that wait, idle, for their next
// request, the longest idle first.
//
// A worker at its connection limit closes the longest idle of them for a new client, so that
// clients holding idle connections cannot keep the server unreachable: a kept-alive connection
// may close between two requests, and its client opens a new one when it has another request
// (RFC 9112 section 9.5).
//
// Each runtime thread has its list (Scope makes it the thread's own); a connection links itself
// while it waits and unlinks when its wait ends, so the list costs a connection a few pointer
// writes per request and no lock. evict_oldest() must run on the list's thread (post it there);
// claim() and waiting() may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace mervane::engine {

class IdleConnections {
 public:
  // A connection's place in the list; a member of the connection, linked only while it waits.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { leave(); }

    // The wait of the connection on socket `fd` begins: it joins its thread's list, if the
    // thread has one.
    void enter(int fd) noexcept;
    // The wait ended (completed, failed or cut short by an eviction).
    void leave() noexcept;
    // The wait was ended by an eviction: the connection ends without a word.
    bool evicted() const noexcept { return evicted_; }

   private:
    friend class IdleConnections;
    IdleConnections* list_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    int fd_ = -1;
    bool evicted_ = false;
  };

  // Makes `list` the calling thread's list for the scope's life.
  class Scope {
   public:
    explicit Scope(IdleConnections& list) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    IdleConnections* previous_;
  };

  IdleConnections() = default;
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Connections waiting now.
  std::size_t waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }
  // Reserves one of the waiting connections for an eviction about to be posted: false when every
  // waiting one is reserved already. The reserving side (the accept loop) is a single thread.
  bool claim() noexcept;
  // Shuts down the connection waiting the longest, which then ends, and releases one claim.
  // Nothing when none waits (it woke meanwhile). On the list's thread.
  void evict_oldest() noexcept;

 private:
  Entry* head_ = nullptr;  // the longest idle
  Entry* tail_ = nullptr;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> claimed_{0};
};

}  // namespace mervane::engine
