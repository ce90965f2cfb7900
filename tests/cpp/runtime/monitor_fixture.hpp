// A WorkerManager whose monitor loop runs on a thread of the test, driven as the control server
// drives it.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/worker_manager.hpp"

namespace mervane::testing {

using namespace std::chrono_literals;

inline SharedLogHandle quiet_log() { return make_log_handle(LogSender{}, std::nullopt, false, false, LogLevel::Info); }

// A manager with short clocks whose monitor loop runs on its own thread; the test talks to it only
// through the command queue and the published rows, as the control server does.
class Monitor {
 public:
  explicit Monitor(MonitorTiming timing = {30ms, 20ms, 1000ms}) {
    ServerConfig c = default_server_config();
    c.port = 0;  // the slots share a free port
    m_ = new_worker_manager(std::make_shared<LockedConfig>(c), quiet_log(), nullptr);
    m_.timing = timing;
  }
  ~Monitor() {
    if (thread_.joinable()) stop();
  }
  WorkerManager& manager() { return m_; }

  void run() {
    thread_ = std::thread([this] {
      result_ = monitor_workers(m_);
      done_ = true;
    });
  }
  // The loop has ended by itself.
  bool done() const { return done_; }
  Result<void> stop() {
    m_.shutdown->store(true);
    thread_.join();
    return result_;
  }
  CommandReply command(decltype(MasterCommand::action) action) {
    auto [tx, rx] = make_reply_channel();
    m_.commands->push(MasterCommand{std::move(action), std::move(tx)});
    auto reply = rx.wait_for(10s);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(CommandReply{"no reply", false});
  }
  // Returns once the loop has gone through a whole cycle after the call: a command is taken at
  // the start of a cycle, and the second of two only in the cycle after the first's. (A reload of
  // a file that is not there changes nothing.)
  void a_cycle_passes() {
    for (int i = 0; i < 2; ++i) command(MasterCommand::ReloadConfig{"/nonexistent/mervane.toml", false});
  }
  std::vector<WorkerSnapshot> rows() const { return m_.snapshots->rows(); }
  std::optional<WorkerSnapshot> row(std::uint32_t id) const {
    for (const auto& r : rows()) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }
  std::vector<std::uint32_t> ids() const {
    std::vector<std::uint32_t> out;
    for (const auto& r : rows()) out.push_back(r.id);
    return out;
  }

 private:
  WorkerManager m_;
  std::thread thread_;
  Result<void> result_;
  std::atomic<bool> done_{false};
};

}  // namespace mervane::testing
