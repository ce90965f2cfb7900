/*
 * Moves body pieces from a source into the shared receive queue until the queue is full, nothing
 * more has arrived or the body ends, then signals waiting receives. How the loop stops decides
 * what the source may wake: the given waker when more input is awaited, nobody when the queue is
 * full. A null source_ makes run() a no-op, and ended_ stops the reading.
 */
#include "core/asgi/body_pump.hpp"

#include <mutex>
#include <utility>

namespace mervane::asgi {

BodyPump::BodyPump(RequestBodySource* source, std::shared_ptr<ReceiveState> receive, std::shared_ptr<SendState> send,
                   BridgeHooks hooks)
    : source_(source), receive_(std::move(receive)), send_(std::move(send)), hooks_(hooks) {}

BodyPump BodyPump::watching(RequestBodySource* source, std::shared_ptr<ReceiveState> receive,
                            std::shared_ptr<SendState> send, BridgeHooks hooks) {
  BodyPump pump(source, std::move(receive), std::move(send), hooks);
  // Starting as ended makes run() skip its loop and go straight to the check for the client
  // leaving.
  pump.ended_ = true;
  return pump;
}

// The source is taken out of `other`, whose destructor would otherwise switch off the wake-ups of
// the source this pump now uses.
BodyPump::BodyPump(BodyPump&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)),
      receive_(std::move(other.receive_)),
      send_(std::move(other.send_)),
      hooks_(other.hooks_),
      ended_(other.ended_) {}

BodyPump& BodyPump::operator=(BodyPump&& other) noexcept {
  if (this == &other) return *this;
  detach();
  source_ = std::exchange(other.source_, nullptr);
  receive_ = std::move(other.receive_);
  send_ = std::move(other.send_);
  hooks_ = other.hooks_;
  ended_ = other.ended_;
  return *this;
}

BodyPump::~BodyPump() { detach(); }

// source_ is kept, so a later run() can register a new waker.
void BodyPump::detach() noexcept {
  if (source_) source_->notify(nullptr);
}

Result<bool> BodyPump::run(BodyWaker* waker, bool watch) {
  if (!source_) return false;
  bool moved = false;
  // Marks the body as failed for the receiving side and drops the source, so later calls to run()
  // return false instead of the error again.
  auto broke_off = [&](ServerError e) -> Result<bool> {
    {
      std::lock_guard lk(receive_->mutex);
      receive_->failed = true;
    }
    source_->notify(nullptr);
    source_ = nullptr;
    return fail(std::move(e));
  };
  while (!ended_) {
    {
      std::lock_guard lk(receive_->mutex);
      // Tested before each take, so the piece taken last may carry queued past the window.
      if (receive_->queued >= kReceiveWindow) {
        // The client waits until the application has taken half of what is queued.
        receive_->engine_waits = true;
        source_->notify(nullptr);
        break;
      }
    }
    auto taken = source_->take(kReceivePiece);
    if (!taken) return broke_off(std::move(taken.error()));
    if (!*taken) {
      source_->notify(waker);
      break;
    }
    std::lock_guard lk(receive_->mutex);
    if (!(*taken)->bytes.empty()) {
      receive_->queued += (*taken)->bytes.size();
      receive_->pieces.push_back(std::move((*taken)->bytes));
    }
    // The end may come with bytes or alone. An empty last piece queues nothing but still counts as
    // moved, so waiting receives learn that the body is over.
    if ((*taken)->end) receive_->ended = ended_ = true;
    moved = true;
  }
  if (ended_) {
    if (watch) {
      // Nothing more is read for this request: what the source sees now is the client leaving.
      auto taken = source_->take(0);
      if (!taken) return broke_off(std::move(taken.error()));
      source_->notify(waker);
    } else {
      source_->notify(nullptr);
    }
  }
  // The receive lock is gone by now and the send lock covers only the count, so the hook runs with
  // neither held.
  if (moved) {
    bool waiting;
    {
      std::lock_guard lk(send_->mutex);
      waiting = send_->receive_waiters > 0;
    }
    if (waiting && hooks_.body_ready) hooks_.body_ready(*send_);
  }
  return moved;
}

}  // namespace mervane::asgi
