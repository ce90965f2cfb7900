// The requests a worker has in flight, so that a stop's deadline can name the ones it cuts.
//
// The HTTP engines hold a RequestInFlight for each request from the application's call until its
// response is written (an HTTP/2 stream's until its task has handed the whole response to the
// session). What ends a worker at its deadline takes them all (take_requests_in_flight): the sync
// worker's watchdog while the handler threads still run, the async worker once its runtime has
// stopped. A request taken is cut: its end() then says so, and its own thread logs nothing more
// of it, since the taker has said all there is (the entry's hook logs the access line of a
// response that had started).
//
// Costs next to nothing per request: the entry lives in the request's own frame, and is linked on
// a list of its thread's own, under a lock that only the taker ever contends for.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervane {

namespace detail {
struct InFlightLane;
}

// A request as the cut names it.
struct CutRequest {
  std::string method;
  std::string path;  // without the query, which may hold secrets; invalid UTF-8 replaced
  std::chrono::nanoseconds ran{};
};

class RequestInFlight {
 public:
  using Clock = std::chrono::steady_clock;
  // What a cut request's end would have logged, had it come: run by the taker, on its thread,
  // while the request's own thread cannot get past end(). `owner` is the entry's; `ran`: how long
  // the request has run.
  using CutHook = void (*)(void* owner, std::chrono::nanoseconds ran);

  // The request is in flight from now on, on the calling thread's list. `method` and `path` are
  // borrowed, and `owner` too when given: they must outlive the entry.
  RequestInFlight(std::string_view method, std::string_view path, Clock::time_point start, CutHook hook = nullptr,
                  void* owner = nullptr) noexcept;
  ~RequestInFlight() { (void)end(); }
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;

  // The request is over: true when it ends as usual, false when it was cut (its end was logged by
  // the taker). Waits while a taker holds this thread's list. Later calls give the same answer.
  bool end() noexcept;

 private:
  friend struct detail::InFlightLane;
  friend std::uint64_t take_requests_in_flight(std::vector<CutRequest>&, std::size_t);

  detail::InFlightLane* lane_;
  RequestInFlight* prev_ = nullptr;
  RequestInFlight* next_ = nullptr;
  std::string_view method_;
  std::string_view path_;
  Clock::time_point start_;
  CutHook hook_;
  void* owner_;
  bool linked_ = true;  // under the lane's lock
  bool ended_ = false;  // the owner's alone, like cut_
  bool cut_ = false;
};

// Takes every request in flight in this process: each one is cut (its hook runs, and its end()
// gives false). The first `most` are copied into `named`, in no particular order. Returns how many
// were taken.
std::uint64_t take_requests_in_flight(std::vector<CutRequest>& named, std::size_t most);

}  // namespace mervane
