// The master command queue: how the control server asks the master's monitor loop to act.
//
// The control server builds a MasterCommand with a fresh reply channel, pushes it on the
// CommandQueue and waits on the channel's receiving end (at most 2 s, then it answers "timeout").
// The monitor loop drains the queue once per cycle, runs each command and sends exactly one
// CommandReply on its channel. Sending never blocks; a reply whose receiver is gone is dropped.
//
// Thread-safety: CommandQueue, ReplySender and ReplyReceiver may be used from any thread; each
// channel end is meant for one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/runtime/unique_fd.hpp"

namespace mervane {

struct CommandReply {
  std::string message;  // the command's message, or the failing error's display text
  bool ok = true;
  friend bool operator==(const CommandReply&, const CommandReply&) = default;
};

namespace detail {
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CommandReply> reply;
  bool sender_gone = false;
};
}  // namespace detail

// The sending end of a one-shot reply channel. Move-only; the first send wins.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    release();
    slot_ = std::move(other.slot_);
    return *this;
  }
  ~ReplySender() { release(); }

  // Delivers the reply without blocking and releases the channel. A no-op on an empty sender.
  void send(CommandReply reply);

 private:
  void release();
  std::shared_ptr<detail::ReplySlot> slot_;
};

// The receiving end of a one-shot reply channel.
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}

  // Waits up to `timeout` for the reply. nullopt on timeout, or when the sender was released
  // without replying (the loop will never answer).
  std::optional<CommandReply> wait_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

// A new one-shot reply channel.
std::pair<ReplySender, ReplyReceiver> make_reply_channel();

struct MasterCommand {
  // Read the flat TOML file at `path`, validate it, replace the shared configuration and restart
  // every worker, all at once or one at a time (`rolling`).
  struct ReloadConfig {
    std::string path;
    bool rolling = false;
  };
  // Start or retire workers until the table holds `workers` entries.
  struct ScaleTo {
    std::uint64_t workers = 0;
  };
  // Restart one worker, or every worker when `id` is absent.
  struct RestartWorker {
    std::optional<std::uint32_t> id;
    bool graceful = true;
  };
  // Stop every worker and end the master.
  struct Shutdown {
    bool graceful = true;
  };

  std::variant<ReloadConfig, ScaleTo, RestartWorker, Shutdown> action;
  ReplySender reply;
};

// The FIFO between the control server and the monitor loop. A push makes wake_fd() readable, so
// that the loop, waiting on it beside its other descriptors, runs the command at once rather than
// at the end of its pause.
class CommandQueue {
 public:
  CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  void push(MasterCommand command);
  // Takes every queued command, in arrival order, and clears wake_fd().
  std::vector<MasterCommand> take_all();
  // Readable while commands wait (an eventfd; -1 when none could be made: then only the loop's
  // own pace runs them).
  int wake_fd() const noexcept { return wake_.get(); }

 private:
  std::mutex mutex_;
  std::deque<MasterCommand> queue_;
  UniqueFd wake_;
};
using SharedCommandQueue = std::shared_ptr<CommandQueue>;

}  // namespace mervane
