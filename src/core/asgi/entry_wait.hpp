// The waits of the ASGI request entry: a request waiting for its response, a streamed body
// waiting for its next chunk.
//
// Nearly every such wait is woken by the application, long before its deadline. An asio timer
// per wait would be set and cancelled through the runtime's timer queue and reactor for every
// request, under their locks; here a wait is a link in its context's list, kept in deadline order,
// and one timer per context stands for the earliest deadline. Waking a wait takes it off the list
// and posts its resumption.
//
// Thread-safety: WaitList is thread-safe; an EntryWait is armed by the thread running its
// coroutine and may be woken from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace mervane::asgi {

class WaitList;

// What resumes a coroutine suspended in an asio awaitable operation with no result.
using WaitResume = asio::detail::awaitable_handler<asio::any_io_executor>;

// One wait: armed while its coroutine is suspended, disarmed by its wake-up, its deadline, or the
// coroutine's frame going away.
class EntryWait {
 public:
  EntryWait() = default;
  EntryWait(const EntryWait&) = delete;
  EntryWait& operator=(const EntryWait&) = delete;
  ~EntryWait();

  // Resumes the coroutine if it waits (posted to its executor). Thread-safe.
  void wake();

  // What resumes a wait taken off its list, and the work it stands for until it has run.
  struct Taken {
    WaitResume resume;
    asio::any_io_executor work;
  };
  // Takes the wait off its list for the caller to resume (calling `resume` on a thread that runs
  // the wait's context, no lock held); none when it does not wait. Thread-safe.
  std::optional<Taken> take();

 private:
  friend class WaitList;
  // The list it is armed on: set by the thread that arms it, before any other thread can see it,
  // and cleared (under the list's lock) when it comes off, so that a wait that is not armed refers
  // to no list, even one whose context has gone.
  std::atomic<WaitList*> owner_{nullptr};
  bool linked_ = false;  // armed; guarded by the owner's lock, as are the fields below
  EntryWait* prev_ = nullptr;
  EntryWait* next_ = nullptr;
  std::chrono::steady_clock::time_point deadline_{};
  std::optional<WaitResume> resume_;
  // Its executor, tracking outstanding work while armed, as a pending timer would: the context
  // does not run out of work while a request waits for its application.
  asio::any_io_executor work_;
};

class WaitList final : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static asio::execution_context::id id;
  explicit WaitList(asio::execution_context& context);
  ~WaitList() override;

  // The list of the context `executor` runs on.
  static WaitList& of(const asio::any_io_executor& executor);

  // Arms `wait` with the resumption of its suspended coroutine, until `deadline` (max: none).
  // A deadline that has passed resumes it at once.
  void arm(EntryWait& wait, WaitResume resume, Clock::time_point deadline);
  // Takes `wait` off the list without resuming it (its frame is going away). Nothing when it is
  // not armed.
  void disarm(EntryWait& wait) noexcept;
  // Takes `wait` off the list and posts its resumption. Nothing when it is not armed.
  void wake(EntryWait& wait);
  // Takes `wait` off the list for its caller to resume. None when it is not armed.
  std::optional<EntryWait::Taken> take(EntryWait& wait);

  // How many waits are armed (tests).
  std::size_t armed() const;

  // Changes whenever a list goes away with its context: a thread that keeps the services of the
  // context it serves looks them up again after a change (a new context may take the address
  // of one that went).
  static std::uint64_t generation() noexcept { return generation_.load(std::memory_order_acquire); }

 private:
  void shutdown() override;
  void unlink(EntryWait& wait) noexcept;  // requires mutex_
  // Unlinks an armed wait and hands over its resumption and work. Requires mutex_.
  EntryWait::Taken release(EntryWait& wait) noexcept;
  void arm_timer(Clock::time_point at);   // requires mutex_
  void expire(Clock::time_point fired_for);

  struct Chain {
    EntryWait* head = nullptr;
    EntryWait* tail = nullptr;
  };
  Chain& chain_of(const EntryWait& wait) noexcept { return wait.deadline_ == Clock::time_point::max() ? open_ : timed_; }

  mutable std::mutex mutex_;
  Chain timed_;  // the waits with a deadline, earliest first
  Chain open_;   // the waits without one (streamed bodies), in no order
  std::size_t count_ = 0;
  asio::any_io_executor executor_;  // the context's, from the first wait
  std::optional<asio::steady_timer> timer_;
  Clock::time_point timer_at_ = Clock::time_point::max();  // when the timer fires; max: not armed
  bool shut_ = false;
  static inline std::atomic<std::uint64_t> generation_{0};
};

}  // namespace mervane::asgi
