#include "core/runtime/requests_in_flight.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/text.hpp"

namespace mervane {
namespace detail {

// One thread's requests in flight. Lanes are never freed: an entry may end on another thread
// than its own (an async connection's task is destroyed with its runtime, after the runtime's
// threads have ended), and the taker walks every lane. A lane whose thread has ended goes to the
// next thread that needs one.
struct InFlightLane {
  void lock() noexcept {
    while (locked.exchange(true, std::memory_order_acquire)) {
      while (locked.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { locked.store(false, std::memory_order_release); }

  void link(RequestInFlight& e) noexcept {
    lock();
    e.next_ = first;
    if (first) first->prev_ = &e;
    first = &e;
    unlock();
  }
  // False when the entry was taken already.
  bool unlink(RequestInFlight& e) noexcept {
    lock();
    const bool linked = e.linked_;
    if (linked) {
      if (e.prev_) e.prev_->next_ = e.next_;
      else first = e.next_;
      if (e.next_) e.next_->prev_ = e.prev_;
      e.linked_ = false;
    }
    unlock();
    return linked;
  }

  std::atomic<bool> locked{false};
  RequestInFlight* first = nullptr;  // under the lock
  InFlightLane* next_lane = nullptr;  // in the process's list, under lanes_mutex()
  bool in_use = true;                 // a live thread owns it (under lanes_mutex())
};

}  // namespace detail

namespace {

using detail::InFlightLane;

// Never destroyed: a thread may end after the statics of the process.
std::mutex& lanes_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
InFlightLane* g_lanes = nullptr;  // under lanes_mutex()

thread_local InFlightLane* t_lane = nullptr;

// Gives the thread's lane back when the thread ends.
struct LaneRelease {
  ~LaneRelease() {
    std::lock_guard lock(lanes_mutex());
    t_lane->in_use = false;
  }
};

InFlightLane& adopt_lane() {
  {
    std::lock_guard lock(lanes_mutex());
    for (InFlightLane* l = g_lanes; l && !t_lane; l = l->next_lane) {
      if (l->in_use) continue;
      l->in_use = true;
      t_lane = l;
    }
    if (!t_lane) {
      t_lane = new InFlightLane;
      t_lane->next_lane = g_lanes;
      g_lanes = t_lane;
    }
  }
  thread_local LaneRelease release;
  (void)release;
  return *t_lane;
}

InFlightLane& this_thread_lane() { return t_lane ? *t_lane : adopt_lane(); }

}  // namespace

RequestInFlight::RequestInFlight(std::string_view method, std::string_view path, Clock::time_point start,
                                 CutHook hook, void* owner) noexcept
    : lane_(&this_thread_lane()), method_(method), path_(path), start_(start), hook_(hook), owner_(owner) {
  lane_->link(*this);
}

bool RequestInFlight::end() noexcept {
  if (!ended_) {
    ended_ = true;
    cut_ = !lane_->unlink(*this);
  }
  return !cut_;
}

std::uint64_t take_requests_in_flight(std::vector<CutRequest>& named, std::size_t most) {
  std::uint64_t taken = 0;
  const auto now = RequestInFlight::Clock::now();
  std::lock_guard lanes(lanes_mutex());
  for (InFlightLane* lane = g_lanes; lane; lane = lane->next_lane) {
    lane->lock();
    for (RequestInFlight* e = lane->first; e; e = e->next_) {
      ++taken;
      const auto ran = std::chrono::duration_cast<std::chrono::nanoseconds>(now - e->start_);
      if (named.size() < most) named.push_back(CutRequest{std::string(e->method_), utf8_lossy(e->path_), ran});
      if (e->hook_) e->hook_(e->owner_, ran);
      e->linked_ = false;
    }
    lane->first = nullptr;
    lane->unlock();
  }
  return taken;
}

}  // namespace mervane
