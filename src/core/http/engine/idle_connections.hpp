// The kept-alive HTTP/1 connections of one async runtime thread that wait, idle, for their next
// request, and its HTTP/2 connections with no stream open, the longest idle first.
//
// A worker at its connection limit closes the longest idle of them for a new client, so that
// clients holding idle connections cannot keep the server unreachable: a kept-alive connection
// may close between two requests, and its client opens a new one when it has another request
// (RFC 9112 section 9.5).
//
// A stopping worker ends them all at once (stop()): a kept-alive connection with nothing in flight
// has nothing to finish. The list also holds the thread's HTTP/2 connections (Watcher), which
// must hear of the stop to tell their clients (GOAWAY) and close once their streams are done, and
// the waits that a stop cuts short (a new connection's first bytes, the rest of a head, a TLS
// handshake: see detail/cut_at_stop.hpp).
//
// A worker that is replaced while the server runs on (replace()) keeps its kept-alive connections
// waiting for their next request, which is answered and closes the connection (a client may well
// have sent it already); its HTTP/2 connections say GOAWAY as at a stop, and hear of the stop
// that may follow (a request head still arriving is then dropped).
//
// Each runtime thread has its list (Scope makes it the thread's own), and so has the private
// event loop of a sync worker's HTTP/2 connection, for the stop alone; a connection links itself
// while it waits and unlinks when its wait ends, so the list costs a connection a few pointer
// writes per request and no lock. evict_oldest() and stop() must run on the list's thread (post
// them there); claim() and waiting() may be called from any thread.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>

struct ssl_st;

namespace mervane::engine {

class IdleConnections {
 public:
  // A connection's socket, beneath any TLS.
  using Socket = asio::ip::tcp::socket::lowest_layer_type;

  // A connection's place in the list; a member of the connection, linked only while it waits.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { leave(); }

    // The wait of the connection for a read on `socket` (through the TLS connection `tls`, if
    // any) begins: it joins its thread's list, if the thread has one.
    void enter(Socket& socket, ssl_st* tls = nullptr) noexcept;
    // The same for a connection that ends itself when it is chosen (an HTTP/2 connection, which
    // says GOAWAY first): `end(arg)` runs, on the list's thread, in place of the read's cancel. It
    // must not touch the list.
    void enter(Socket& socket, ssl_st* tls, void (*end)(void*), void* arg) noexcept;
    // The wait ended (completed, failed or cut short by an eviction).
    void leave() noexcept;
    // An eviction (or the stop) cancelled the wait's read: unless that read had already
    // completed with bytes, which are then served, the connection ends without a word.
    bool evicted() const noexcept { return evicted_; }

   private:
    friend class IdleConnections;
    void cancel() noexcept;
    IdleConnections* list_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Socket* socket_ = nullptr;
    ssl_st* tls_ = nullptr;
    void (*end_)(void*) = nullptr;
    void* end_arg_ = nullptr;
    bool evicted_ = false;
  };

  // A connection that hears of the stop for as long as it is linked (an HTTP/2 connection, for
  // its life), and of a replacement too unless `stop_only`. `on_stop` runs on the list's thread,
  // within stop() or replace(), once for each (stopped() tells which): it must not unlink
  // watchers.
  class Watcher {
   public:
    Watcher(void (*on_stop)(void*), void* arg, bool stop_only = false) noexcept
        : on_stop_(on_stop), arg_(arg), stop_only_(stop_only) {}
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher() { leave(); }

    // Joins the calling thread's list, if it has one. False when that list has stopped already
    // (the watcher is not linked), or been replaced, for a watcher that hears of it (it is linked,
    // and hears of the stop): the connection then acts on it itself.
    bool enter() noexcept;
    void leave() noexcept;

   private:
    friend class IdleConnections;
    void (*on_stop_)(void*);
    void* arg_;
    bool stop_only_;
    IdleConnections* list_ = nullptr;
    Watcher* prev_ = nullptr;
    Watcher* next_ = nullptr;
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
  // The worker stops: every waiting connection ends as an evicted one does, except one whose
  // client has spoken (or closed) meanwhile, whose read completes and is served; every watcher is
  // told (also those told of a replacement before). Connections that come to wait later end at
  // once (stopped()). On the list's thread.
  void stop() noexcept;
  // The worker is replaced: the watchers that hear of it are told; the waiting connections wait
  // on (the worker's RequestQuota closes each after its next response). On the list's thread.
  void replace() noexcept;
  // Whether stop() has run on the calling thread's list (false on a thread without one).
  static bool stopped() noexcept;
  // Whether the client of socket `fd` (through `tls`, if any) has sent something, or closed, that
  // a read would take at once.
  static bool input_waiting(int fd, ssl_st* tls) noexcept;

 private:
  Entry* head_ = nullptr;  // the longest idle
  Entry* tail_ = nullptr;
  Watcher* watchers_ = nullptr;
  bool stopped_ = false;
  bool replaced_ = false;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> claimed_{0};
};

}  // namespace mervane::engine
