// The master commands of the control socket as the monitor loop carries them out: scale, restart,
// reload and shutdown, and the rolling restart's steps.
//
// A command is answered as soon as it is accepted (checked, and its first step taken where that
// step is what can fail), and carried out after the answer: a control client is never left
// waiting out a drain or a long scale-up, and never told "timed out" of a command that ran.
#include <algorithm>

#include "core/config/validation.hpp"
#include "core/runtime/config_reload.hpp"
#include "core/runtime/detail/worker_table.hpp"
#include "core/runtime/replace_notice.hpp"
#include "core/runtime/worker_manager.hpp"

namespace mervane {
namespace {

using detail::error_reply;
using detail::master_prefix;
using detail::ok_reply;
using detail::signallable;
using detail::stop_predecessors;

// Answers the command now; the work that follows cannot change the answer.
CommandReply answer(MasterCommand& command, CommandReply reply) {
  command.reply.send(reply);
  return reply;
}

void log_failed_step(WorkerManager& m, const ServerError& e) {
  emit_log(m.log, LogLevel::Error, [&] { return master_prefix(m) + e.to_string(); });
}

// The workers a scale counts: those a scale-down has not chosen to retire (a retired one may still
// be finishing its connections).
std::uint64_t kept_count(const WorkerManager& m) {
  return static_cast<std::uint64_t>(
      std::count_if(m.workers.begin(), m.workers.end(), [](const auto& kv) { return !kv.second.retire; }));
}

CommandReply scale_up(WorkerManager& m, MasterCommand& command, std::uint64_t target) {
  // Every worker is a process with an interpreter and an application: a typo in a scale command
  // must not fork the machine to its knees.
  const std::uint64_t bound = std::max(kHighWorkerCount, m.config->read([](const ServerConfig& c) {
    return resolved_worker_count(c);
  }));
  if (target > bound) {
    return answer(command, error_reply(ServerError::runtime_error(
                               "Cannot scale to " + std::to_string(target) + " workers: at most " +
                               std::to_string(bound) + " (configure `workers` for more)")));
  }
  // A shutdown asked for meanwhile ends the scaling: the loop then stops what it started.
  if (m.shutdown->load()) return answer(command, ok_reply("scaled up by 0 workers"));
  std::uint32_t next = 0;
  auto spawn_next = [&] {
    while (m.workers.contains(next)) ++next;
    return spawn_worker(m, next);
  };
  // The first start is what fails when any does (the program, the port): it decides the answer;
  // the others follow it.
  if (auto r = spawn_next(); !r) {
    log_failed_step(m, r.error());
    return answer(command, error_reply(r.error()));
  }
  const std::uint64_t wanted = target - (kept_count(m) - 1);
  CommandReply reply = answer(command, ok_reply("scaled up by " + std::to_string(wanted) + " workers"));
  while (kept_count(m) < target && !m.shutdown->load()) {
    if (auto r = spawn_next(); !r) {
      log_failed_step(m, r.error());
      break;
    }
  }
  return reply;
}

CommandReply scale_down(WorkerManager& m, std::uint64_t target) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, e] : m.workers) {
    if (!e.retire) ids.push_back(id);
  }
  std::sort(ids.rbegin(), ids.rend());
  std::uint64_t count = ids.size();
  std::uint64_t retired = 0;
  for (std::uint32_t id : ids) {
    if (count <= target) break;
    WorkerEntry& e = m.workers.at(id);
    e.retire = true;
    e.restart_pending = false;
    e.state = WorkerState::Stopping;
    // The replace notice: the server runs on, and no successor takes what is queued on the
    // slot's socket. A process already told to go is on its way out.
    bool counted = true;
    if (signallable(e) && !e.end.told_to_go()) {
      counted = detail::tell(e, Told::Replaced, kNoSuccessor).has_value();
    }
    if (counted) {
      ++retired;
      --count;
      // No successor will take the slot's socket: once the worker has let go of it too, new
      // connections go to the other slots.
      if (auto slot = m.slots.find(id); slot != m.slots.end()) slot->second.listener.reset();
      stop_predecessors(m, id, kNoSuccessor);
    }
  }
  return ok_reply("scale down initiated for " + std::to_string(retired) + " workers");
}

CommandReply scale_to(WorkerManager& m, MasterCommand& command, std::uint64_t target) {
  const std::uint64_t n = kept_count(m);
  if (n == target) return answer(command, ok_reply("worker count unchanged"));
  if (n < target) return scale_up(m, command, target);
  return answer(command, scale_down(m, target));
}

// The ids a restart addresses: `id` alone, or every worker in ascending order. A worker a
// scale-down retires is not restarted: the scaled count holds.
std::vector<std::uint32_t> restart_ids(const WorkerManager& m, std::optional<std::uint32_t> id) {
  std::vector<std::uint32_t> ids;
  if (id) {
    if (m.workers.contains(*id)) ids.push_back(*id);
  } else {
    for (const auto& [wid, e] : m.workers) {
      if (!e.retire) ids.push_back(wid);
    }
  }
  return ids;
}

Result<void> restart_one(WorkerManager& m, std::uint32_t id, bool graceful) {
  return graceful ? restart_worker_gracefully(m, id) : restart_worker_now(m, id);
}

// Restarts the workers of `ids`: the first before the answer, which is that restart's error when
// it fails (the others are then left as they are), the others after it, their failures logged.
CommandReply restart_and_answer(WorkerManager& m, MasterCommand& command, const std::vector<std::uint32_t>& ids,
                                bool graceful, std::string message) {
  // A new attempt: the error of a successor that cannot start is reported again.
  m.reported_start_failure.clear();
  if (!ids.empty()) {
    if (auto r = restart_one(m, ids.front(), graceful); !r) {
      // Said in the log too: a script that drops the command's error leaves a trace.
      log_failed_step(m, r.error());
      return answer(command, error_reply(r.error()));
    }
  }
  CommandReply reply = answer(command, ok_reply(std::move(message)));
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (auto r = restart_one(m, ids[i], graceful); !r) log_failed_step(m, r.error());
  }
  return reply;
}

CommandReply reload_config(WorkerManager& m, MasterCommand& command, const std::string& path, bool rolling) {
  auto fresh = read_reload_config(path);
  if (!fresh) return answer(command, error_reply(fresh.error()));
  m.config->replace(std::move(*fresh));
  if (!rolling) return restart_and_answer(m, command, restart_ids(m, std::nullopt), true, "config reloaded; restart initiated");
  m.reported_start_failure.clear();
  m.rolling_queue.clear();
  for (const auto& [id, e] : m.workers) m.rolling_queue.push_back(id);  // the map is ordered
  // The first step now, unless a slot is still being handed over: its spawn decides the answer.
  if (auto r = detail::rolling_step(m); !r) {
    log_failed_step(m, r.error());
    return answer(command, error_reply(r.error()));
  }
  return answer(command, ok_reply("config reloaded; rolling restart initiated"));
}

}  // namespace

namespace detail {

Result<void> rolling_step(WorkerManager& m) {
  if (m.rolling_queue.empty()) return {};
  for (const auto& [id, e] : m.workers) {
    if (e.restart_pending || e.state == WorkerState::Stopping) return {};
  }
  // One slot in hand-over at a time: until the old process of the slot before has ended (after
  // its kept connections, at most worker_timeout after its notice), its slot runs two.
  if (!m.retiring.empty()) return {};
  // Ids retired by a scale-down meanwhile are passed over.
  while (!m.rolling_queue.empty() && !m.workers.contains(m.rolling_queue.front())) m.rolling_queue.pop_front();
  if (m.rolling_queue.empty()) return {};
  const std::uint32_t id = m.rolling_queue.front();
  m.rolling_queue.pop_front();
  if (auto r = restart_worker_gracefully(m, id); !r) {
    m.rolling_queue.clear();  // the rest of the old generation serves on
    return r;
  }
  return {};
}

void answer_while_stopping(WorkerManager& m, MasterCommand& command) {
  if (const auto* stop = std::get_if<MasterCommand::Shutdown>(&command.action)) {
    if (!stop->graceful && m.hurry) m.hurry->store(true);
    command.reply.send(ok_reply("shutdown initiated"));
    return;
  }
  command.reply.send(error_reply(ServerError::runtime_error("The server is shutting down")));
}

}  // namespace detail

CommandReply run_master_command(WorkerManager& m, MasterCommand& command) {
  return std::visit(
      [&](auto& action) -> CommandReply {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, MasterCommand::ScaleTo>) {
          return scale_to(m, command, action.workers);
        } else if constexpr (std::is_same_v<T, MasterCommand::RestartWorker>) {
          const auto ids = restart_ids(m, action.id);
          return restart_and_answer(m, command, ids, action.graceful,
                                    "restart scheduled for " + std::to_string(ids.size()) + " workers");
        } else if constexpr (std::is_same_v<T, MasterCommand::Shutdown>) {
          CommandReply reply = answer(command, ok_reply("shutdown initiated"));
          shutdown_workers(m, action.graceful);
          return reply;
        } else {
          return reload_config(m, command, action.path, action.rolling);
        }
      },
      command.action);
}

}  // namespace mervane
