// What the master answers to one control request.
//
// `status`, `workers` and `config` are answered from shared state at once. `reload`, `scale`,
// `restart` and `shutdown` become a MasterCommand on the master's command queue; the monitor loop
// runs it and replies, and the action waits for that reply at most `reply_wait` (2 s), holding no
// lock meanwhile. Every outcome, failures included, is a ControlResponse carrying the request's id.
//
// Thread-safety: any number of connection threads may call execute_control_action at once; the
// state it reads is shared and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/control/control_protocol.hpp"
#include "core/runtime/locked_config.hpp"
#include "core/runtime/master_command.hpp"
#include "core/runtime/worker_snapshot.hpp"

namespace mervane::control {

inline constexpr std::string_view kServerVersion = "0.1.0";

// The master's state that the actions read or feed.
struct ControlState {
  SharedLockedConfig config;
  SharedSnapshotList snapshots;
  SharedCommandQueue commands;
  std::chrono::steady_clock::time_point started;  // the master's start, for `status`
  std::uint32_t master_pid = 0;
  std::chrono::milliseconds reply_wait{2000};
};

// Runs one request:
//   status    Status {version "0.1.0", master pid, "host:port", published row count, worker class,
//             application module and callable, whole seconds since `started`};
//   workers   the published rows, in their published order;
//   config    the running configuration as flat TOML, each auth token that is set shown as "***"
//             ("<failed_to_serialize>" when a value cannot be written);
//   reload, scale, restart, shutdown   the master's message, or an error response:
//             missing_payload "{Variant} payload required" (payload absent or of another variant),
//             missing_config_path (reload without a path while the running configuration has no
//             file a reload can read: none at all, or the sectioned file `run --config` read),
//             timeout "Command timed out" (no reply within `reply_wait`), command_failed (the
//             master's own text).
// Payloads of status, workers and config are ignored.
ControlResponse execute_control_action(ControlRequest request, const ControlState& state);

}  // namespace mervane::control
