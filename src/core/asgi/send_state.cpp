#include "core/asgi/send_state.hpp"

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
  if (waiter) waiter->cancel();
  return true;
}

}  // namespace mervane::asgi
