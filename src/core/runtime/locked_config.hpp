// LockedConfig: the master's one shared configuration.
//
// The master's run path, the worker manager and the control server share it (SharedLockedConfig).
// Readers copy the record or read a field under the lock; a configuration reload replaces the
// whole value, so every reader after it sees the new values.
//
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "core/config/server_config.hpp"

namespace mervane {

class LockedConfig {
 public:
  explicit LockedConfig(ServerConfig config) : config_(std::move(config)) {}

  ServerConfig copy() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  // Runs `f(const ServerConfig&)` under the lock and returns its result. `f` must not keep
  // references into the record.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const ServerConfig&>(config_));
  }
  void replace(ServerConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
  }

 private:
  mutable std::mutex mutex_;
  ServerConfig config_;
};
using SharedLockedConfig = std::shared_ptr<LockedConfig>;

}  // namespace mervane
