// A sync worker's listening socket, accepted from by every thread of the worker: a handler thread
// accepts when its epoll wait reports a client and serves the connection itself, so a new
// connection costs no hand-over from one thread to another; the accept loop accepts only when no
// handler thread is free to, or after a failed accept.
//
// Closing waits for the accepts in progress, so that no thread accepts on a descriptor number
// that has been closed and perhaps given to another file. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/http/peer_address.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mervane::detail {

class SharedListener {
 public:
  struct Accepted {
    UniqueFd socket;  // blocking, close-on-exec
    PeerAddress peer;
  };
  // Accepted: `out` holds the connection. None: no client waits (another thread or worker took
  // it). Failed: the accept failed (`error` holds errno; a peer that is neither IPv4 nor IPv6 is
  // EINVAL). Closed: the socket is closed.
  enum class Outcome { Accepted, None, Failed, Closed };

  // `socket`: listening; made non-blocking. `wake`: an eventfd written when a failure is reported.
  SharedListener(UniqueFd socket, std::shared_ptr<UniqueFd> wake);
  SharedListener(const SharedListener&) = delete;
  SharedListener& operator=(const SharedListener&) = delete;

  // The descriptor, for epoll sets; valid until close().
  int fd() const noexcept { return socket_.get(); }

  // Takes one waiting connection, without waiting for one.
  Outcome accept(Accepted& out, int& error);

  // Connections accepted so far, by every thread: whether the handler threads keep up.
  std::uint64_t accepted() const noexcept { return accepted_.load(std::memory_order_relaxed); }

  // A handler thread met a failed accept and leaves the next tries to the accept loop: records
  // `error` and wakes it.
  void report_failure(int error) noexcept;
  // The failure reported since the last call, 0 for none.
  int take_failure() noexcept { return failure_.exchange(0, std::memory_order_acq_rel); }

  // Closes the socket once no accept is in progress; accept() reports Closed from then on.
  void close() noexcept;

 private:
  UniqueFd socket_;
  std::shared_ptr<UniqueFd> wake_;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<int> failure_{0};
  std::atomic<int> accepting_{0};  // accepts in progress
  std::atomic<bool> closed_{false};
};

}  // namespace mervane::detail
