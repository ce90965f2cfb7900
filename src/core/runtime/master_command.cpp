/*
 * Carries commands to the monitor loop and one reply back for each. Both ends of a reply channel
 * share a slot, whose condition variable wakes the receiver on a reply or on the sender's release.
 * The queue pairs its deque with an eventfd, both changed under one mutex.
 */
#include "core/runtime/master_command.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

namespace mervane {

void ReplySender::send(CommandReply reply) {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->reply) slot_->reply = std::move(reply);
  }
  slot_->cv.notify_all();
  release();
}

void ReplySender::release() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    // Set without a reply when a command is dropped unanswered, which ends the receiver's wait
    // early.
    slot_->sender_gone = true;
  }
  slot_->cv.notify_all();
  slot_.reset();
}

std::optional<CommandReply> ReplyReceiver::wait_for(std::chrono::milliseconds timeout) {
  if (!slot_) return std::nullopt;
  std::unique_lock lock(slot_->mutex);
  slot_->cv.wait_for(lock, timeout, [&] { return slot_->reply.has_value() || slot_->sender_gone; });
  return slot_->reply;
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  return {ReplySender(slot), ReplyReceiver(slot)};
}

CommandQueue::CommandQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CommandQueue::push(MasterCommand command) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(command));
  const std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

std::vector<MasterCommand> CommandQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::uint64_t count = 0;
  // One read resets the eventfd's counter, however many pushes raised it.
  if (wake_) (void)!::read(wake_.get(), &count, sizeof count);
  std::vector<MasterCommand> out;
  out.reserve(queue_.size());
  for (auto& c : queue_) out.push_back(std::move(c));
  queue_.clear();
  return out;
}

}  // namespace mervane
