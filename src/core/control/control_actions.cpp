#include "core/control/control_actions.hpp"

#include "core/config/flat_toml.hpp"
#include "core/config/sectioned_toml.hpp"

namespace mervane::control {
namespace {

using Clock = std::chrono::steady_clock;

StatusSnapshot status_snapshot(const ControlState& state) {
  return state.config->read([&](const ServerConfig& c) {
    StatusSnapshot s;
    s.version = std::string(kServerVersion);
    s.pid = state.master_pid;
    s.bind_addr = c.host + ":" + std::to_string(c.port);
    s.worker_count = state.snapshots->rows().size();
    s.worker_class = std::string(to_string(c.worker_class));
    s.app_module = c.app_module;
    s.app_callable = c.app_callable;
    const auto now = Clock::now();
    s.uptime_secs = now < state.started ? 0
                                        : static_cast<std::uint64_t>(
                                              std::chrono::duration_cast<std::chrono::seconds>(now - state.started).count());
    return s;
  });
}

std::string config_text(const ControlState& state) {
  // A control client may see the settings but not the tokens: knowing them is a right of its own.
  auto text = state.config->read([](const ServerConfig& c) { return write_flat_config(with_secrets_masked(c)); });
  return text ? std::move(*text) : std::string("<failed_to_serialize>");
}

// The variant of the request payload that `action` needs, or nullptr.
template <class T>
const T* payload_as(const ControlRequest& r) {
  return r.payload ? std::get_if<T>(&*r.payload) : nullptr;
}

ControlResponse missing_payload(std::uint64_t id, std::string_view variant) {
  return error_response(id, kMissingPayload, std::string(variant) + " payload required");
}

// Queues the command and waits for the monitor loop's reply.
ControlResponse run_command(std::uint64_t id, decltype(MasterCommand::action) action, const ControlState& state) {
  auto [reply_tx, reply_rx] = make_reply_channel();
  state.commands->push(MasterCommand{std::move(action), std::move(reply_tx)});
  auto reply = reply_rx.wait_for(state.reply_wait);
  if (!reply) return error_response(id, kTimeout, std::string(kTimeoutMessage));
  if (!reply->ok) return error_response(id, kCommandFailed, std::move(reply->message));
  return ok_response(id, MessageText{std::move(reply->message)});
}

ControlResponse reload(const ControlRequest& r, const ControlState& state) {
  const auto* p = payload_as<ReloadConfigRequest>(r);
  if (p == nullptr) return missing_payload(r.request_id, "ReloadConfig");
  std::string path;
  if (p->path) {
    path = *p->path;  // passed on unchecked: the master reports what it cannot read
  } else {
    auto current = state.config->read([](const ServerConfig& c) { return c.config_path; });
    if (!current) return error_response(r.request_id, kMissingConfigPath, std::string(kMissingConfigPathMessage));
    // A reload reads the flat layout only. The sectioned file `run --config` started from would be
    // refused as invalid TOML, and reading it would in any case lose the environment and
    // command-line settings laid over it: the client has to name a flat file.
    if (is_sectioned_config_file(*current)) {
      return error_response(r.request_id, kMissingConfigPath,
                            std::string(kMissingConfigPathMessage) + ": the server was started from the sectioned file " +
                                *current + ", which a reload cannot read");
    }
    path = std::move(*current);
  }
  return run_command(r.request_id, MasterCommand::ReloadConfig{std::move(path), p->rolling}, state);
}

}  // namespace

ControlResponse execute_control_action(ControlRequest request, const ControlState& state) {
  const std::uint64_t id = request.request_id;
  switch (request.action) {
    case ControlAction::Status: return ok_response(id, status_snapshot(state));
    case ControlAction::Workers: return ok_response(id, state.snapshots->rows());
    case ControlAction::Config: return ok_response(id, ConfigText{config_text(state)});
    case ControlAction::Reload: return reload(request, state);
    case ControlAction::Scale: {
      const auto* p = payload_as<ScaleToRequest>(request);
      if (p == nullptr) return missing_payload(id, "ScaleTo");
      return run_command(id, MasterCommand::ScaleTo{p->workers}, state);
    }
    case ControlAction::Restart: {
      const auto* p = payload_as<RestartWorkerRequest>(request);
      if (p == nullptr) return missing_payload(id, "RestartWorker");
      return run_command(id, MasterCommand::RestartWorker{p->id, p->graceful}, state);
    }
    case ControlAction::Shutdown: {
      const auto* p = payload_as<ShutdownRequest>(request);
      if (p == nullptr) return missing_payload(id, "Shutdown");
      return run_command(id, MasterCommand::Shutdown{p->graceful}, state);
    }
  }
  return error_response(id, kMissingPayload, "unknown action");
}

}  // namespace mervane::control
