// WorkerSnapshot: one published row per worker of the master, read by the control server.
//
// The monitor loop rewrites the whole list (SnapshotList::replace); readers copy it.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mervane {

struct WorkerSnapshot {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> pid;
  std::string state;  // "running", "stopping", "stopped" or "failed"
  std::uint32_t restarts = 0;
  std::uint64_t uptime_secs = 0;
  friend bool operator==(const WorkerSnapshot&, const WorkerSnapshot&) = default;
};

class SnapshotList {
 public:
  std::vector<WorkerSnapshot> rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  void replace(std::vector<WorkerSnapshot> rows) {
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WorkerSnapshot> rows_;
};
using SharedSnapshotList = std::shared_ptr<SnapshotList>;

}  // namespace mervane
