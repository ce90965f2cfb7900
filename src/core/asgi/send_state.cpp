#include "core/asgi/send_state.hpp"

#include <asio/execution/context_as.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <vector>

#include "core/runtime/loop_follower.hpp"

namespace mervane::asgi {

EventList SendBufferPool::take() {
  std::lock_guard lk(m_);
  if (lists_.empty()) return {};
  EventList l = std::move(lists_.back());
  lists_.pop_back();
  return l;
}

void SendBufferPool::give_back(EventList list) {
  list.clear();
  std::lock_guard lk(m_);
  if (lists_.size() < max_kept_) lists_.push_back(std::move(list));
}

std::size_t SendBufferPool::size() const {
  std::lock_guard lk(m_);
  return lists_.size();
}

SendState::~SendState() = default;

bool SendState::fire_locked() noexcept {
  done = true;
  if (!sender) return false;
  sender = false;
  wake_locked();
  return true;
}

void SendState::wake_locked() noexcept {
  if (!waiter) return;
  if (inbox) {
    if (auto s = self.lock()) {
      try {
        if (inbox->leave(std::move(s))) return;
      } catch (...) {
        // No room to queue it: wake the waiter from here instead.
      }
    }
  }
  waiter->wake();
}

asio::execution_context::id WakeInbox::id;

WakeInbox::WakeInbox(asio::execution_context& context) : asio::execution_context::service(context) {}

WakeInbox& WakeInbox::of(const asio::any_io_executor& executor) {
  auto& inbox = asio::use_service<WakeInbox>(asio::query(executor, asio::execution::context_as<asio::execution_context&>));
  std::lock_guard lk(inbox.mutex_);
  if (!inbox.executor_) inbox.executor_ = executor;
  return inbox;
}

namespace {

// Drains held back by the threads that hold theirs, each with where it goes. An inbox that goes
// away takes its own out first, so every entry here is alive.
struct HeldDrain {
  WakeInbox* inbox;
  asio::any_io_executor target;
};
std::mutex g_held_mutex;
std::vector<HeldDrain> g_held;
thread_local bool t_hold = false;

}  // namespace

bool WakeInbox::leave(std::shared_ptr<SendState> state) {
  asio::any_io_executor target;
  {
    std::lock_guard lk(mutex_);
    if (!executor_) return false;  // the context is going away
    pending_.push_back(std::move(state));
    if (posted_) return true;
    posted_ = true;
    if (t_hold) {
      std::lock_guard held(g_held_mutex);
      g_held.push_back({this, executor_});
      return true;
    }
    target = executor_;
  }
  post_drain(target);
  return true;
}

void WakeInbox::post_drain(const asio::any_io_executor& target) {
  asio::post(target, [this] { drain(); });
}

void WakeInbox::hold_drains_on_this_thread(bool hold) noexcept { t_hold = hold; }

void WakeInbox::release_held() {
  std::lock_guard lk(g_held_mutex);
  for (HeldDrain& h : g_held) h.inbox->post_drain(h.target);
  g_held.clear();
}

void WakeInbox::drain() {
  LoopFollower::follow();
  std::vector<std::shared_ptr<SendState>> batch;
  {
    std::lock_guard lk(mutex_);
    batch.swap(spare_);
    batch.swap(pending_);
    posted_ = false;
  }
  // The waits are resumed here, on their own thread, once no lock is held: a post for each would
  // only queue them behind this drain.
  thread_local std::vector<EntryWait::Taken> t_due;
  std::vector<EntryWait::Taken> due;
  due.swap(t_due);
  for (auto& s : batch) {
    std::lock_guard lk(s->mutex);
    if (s->waiter)
      if (auto taken = s->waiter->take()) due.push_back(std::move(*taken));
  }
  batch.clear();
  {
    std::lock_guard lk(mutex_);
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
  }
  for (EntryWait::Taken& t : due) t.resume();
  due.clear();
  if (t_due.capacity() < due.capacity()) t_due.swap(due);
}

void WakeInbox::shutdown() {
  std::vector<std::shared_ptr<SendState>> dropped;
  std::lock_guard lk(mutex_);
  executor_ = {};  // no wake-up is left here from now on
  dropped.swap(pending_);
  std::lock_guard held(g_held_mutex);
  std::erase_if(g_held, [this](const HeldDrain& h) { return h.inbox == this; });
}

}  // namespace mervane::asgi
