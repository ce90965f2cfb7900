// How far a worker has wound down, in the terms both worker classes use.
//
// A worker serves until it is replaced or stopped:
//   - replaced: the server runs on and a successor takes the worker's place. Accepting ends, and
//     each kept-alive connection closes after its next response or at its keep-alive time-out.
//   - stopping: the whole server's stop. Accepting ends, the connections with nothing in flight
//     end now and the others by the stop's deadline.
// A replaced worker may still be stopped (it keeps its deadline); nothing goes back to serving.
// Either way accepting is over. Each class's WindDown makes these moves and does what each one
// asks of its own threads.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace mervane::detail {

class WindDownMode {
 public:
  enum class Mode : std::uint8_t { Serving, Replaced, Stopping };

  // Serving to replaced; false (nothing changes) from any other mode. `successor`: a successor
  // accepts on the worker's socket, and takes the clients still queued there.
  bool replace(bool successor) noexcept {
    Mode from = Mode::Serving;
    if (!mode_.compare_exchange_strong(from, Mode::Replaced)) return false;
    take_queued_.store(!successor);
    return true;
  }
  // Serving or replaced to stopping; false when stopping already. A successor stops as well: the
  // clients queued on the socket are served here.
  bool stop() noexcept {
    take_queued_.store(true);
    return mode_.exchange(Mode::Stopping) != Mode::Stopping;
  }

  Mode mode() const noexcept { return mode_.load(); }
  bool stopping() const noexcept { return mode() == Mode::Stopping; }
  bool replaced() const noexcept { return mode() == Mode::Replaced; }
  bool accepting_over() const noexcept { return mode() != Mode::Serving; }
  // The clients still queued on the socket once accepting is over are served here: unless the
  // worker was replaced by a successor that accepts on the same socket.
  bool take_queued() const noexcept { return take_queued_.load(); }

 private:
  std::atomic<Mode> mode_{Mode::Serving};
  std::atomic<bool> take_queued_{true};
};

}  // namespace mervane::detail
