#include "core/asgi/entry_wait.hpp"

#include <asio/associated_executor.hpp>
#include <asio/execution/context_as.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/query.hpp>
#include <vector>

namespace mervane::asgi {

EntryWait::~EntryWait() {
  if (WaitList* list = owner_.load(std::memory_order_acquire)) list->disarm(*this);
}

void EntryWait::wake() {
  if (WaitList* list = owner_.load(std::memory_order_acquire)) list->wake(*this);
}

std::optional<EntryWait::Taken> EntryWait::take() {
  if (WaitList* list = owner_.load(std::memory_order_acquire)) return list->take(*this);
  return std::nullopt;
}

asio::execution_context::id WaitList::id;

WaitList::WaitList(asio::execution_context& context) : asio::execution_context::service(context) {}

WaitList::~WaitList() = default;

WaitList& WaitList::of(const asio::any_io_executor& executor) {
  return asio::use_service<WaitList>(asio::query(executor, asio::execution::context_as<asio::execution_context&>));
}

namespace {

void post_resume(WaitResume resume) {
  const auto ex = asio::get_associated_executor(resume);
  asio::post(ex, std::move(resume));
}

}  // namespace

void WaitList::arm(EntryWait& wait, WaitResume resume, Clock::time_point deadline) {
  // A wait already decided passes min() and is resumed without a look at the clock; any other
  // deadline that has passed is met by the timer, which then fires at once.
  if (deadline == Clock::time_point::min()) return post_resume(std::move(resume));
  std::unique_lock lk(mutex_);
  if (shut_) {
    // The context is going away: the resumption is queued there, to go with the context's other
    // work (not destroyed here, under the frame that is arming it).
    lk.unlock();
    return post_resume(std::move(resume));
  }
  if (!executor_) executor_ = asio::get_associated_executor(resume);
  wait.owner_.store(this, std::memory_order_release);
  wait.work_ = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
  wait.deadline_ = deadline;
  wait.resume_.emplace(std::move(resume));
  // Deadlines come nearly in order (the same time-out from the moment each wait began): the
  // place is found from the back.
  Chain& chain = chain_of(wait);
  EntryWait* after = chain.tail;
  if (&chain == &timed_)
    while (after && after->deadline_ > deadline) after = after->prev_;
  wait.prev_ = after;
  wait.next_ = after ? after->next_ : chain.head;
  (wait.next_ ? wait.next_->prev_ : chain.tail) = &wait;
  (after ? after->next_ : chain.head) = &wait;
  wait.linked_ = true;
  ++count_;
  if (deadline != Clock::time_point::max() && deadline < timer_at_) arm_timer(deadline);
}

void WaitList::unlink(EntryWait& wait) noexcept {
  Chain& chain = chain_of(wait);
  (wait.prev_ ? wait.prev_->next_ : chain.head) = wait.next_;
  (wait.next_ ? wait.next_->prev_ : chain.tail) = wait.prev_;
  wait.prev_ = wait.next_ = nullptr;
  wait.linked_ = false;
  wait.owner_.store(nullptr, std::memory_order_release);  // it refers to no list when not on one
  --count_;
  // A timer left pending with nothing to wait for would keep the context from running out of
  // work.
  if (!timed_.head && timer_at_ != Clock::time_point::max()) {
    timer_at_ = Clock::time_point::max();
    timer_->cancel();
  }
}

EntryWait::Taken WaitList::release(EntryWait& wait) noexcept {
  unlink(wait);
  EntryWait::Taken taken{std::move(*wait.resume_), std::move(wait.work_)};
  wait.resume_.reset();
  wait.work_ = {};
  return taken;
}

std::optional<EntryWait::Taken> WaitList::take(EntryWait& wait) {
  std::lock_guard lk(mutex_);
  if (!wait.linked_) return std::nullopt;
  return release(wait);
}

void WaitList::disarm(EntryWait& wait) noexcept {
  // Destroyed outside the lock: it may end the frames of other coroutines.
  std::optional<EntryWait::Taken> dropped = take(wait);
}

void WaitList::wake(EntryWait& wait) {
  std::optional<EntryWait::Taken> taken = take(wait);
  if (!taken) return;
  post_resume(std::move(taken->resume));
  // Its work ends after the post, which is work of its own.
}

std::size_t WaitList::armed() const {
  std::lock_guard lk(mutex_);
  return count_;
}

// The timer stays set for a deadline whose wait has gone since, while others wait: it then fires
// early, finds nothing due and is set again for the earliest, once per time-out at most.
void WaitList::arm_timer(Clock::time_point at) {
  if (!timer_) timer_.emplace(executor_);
  timer_at_ = at;
  timer_->expires_at(at);
  timer_->async_wait([this, at](std::error_code ec) {
    if (!ec) expire(at);
  });
}

void WaitList::expire(Clock::time_point fired_for) {
  std::vector<EntryWait::Taken> due;
  {
    std::lock_guard lk(mutex_);
    if (shut_ || fired_for != timer_at_) return;  // set again since, for an earlier deadline
    timer_at_ = Clock::time_point::max();
    const auto now = Clock::now();
    while (timed_.head && timed_.head->deadline_ <= now) due.push_back(release(*timed_.head));
    if (timed_.head) arm_timer(timed_.head->deadline_);
  }
  for (EntryWait::Taken& t : due) post_resume(std::move(t.resume));
}

void WaitList::shutdown() {
  std::vector<EntryWait::Taken> dropped;
  {
    std::lock_guard lk(mutex_);
    shut_ = true;
    generation_.fetch_add(1, std::memory_order_acq_rel);
    for (Chain* c : {&timed_, &open_})
      while (c->head) dropped.push_back(release(*c->head));
    timer_.reset();
    timer_at_ = Clock::time_point::max();
  }
  // Their frames end here, as those of asio's own pending operations do, without being resumed.
  dropped.clear();
}

}  // namespace mervane::asgi
