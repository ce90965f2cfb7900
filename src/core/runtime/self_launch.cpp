#include "core/runtime/self_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/file_write.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/text.hpp"

extern char** environ;

namespace mervane {
namespace {

std::mutex g_prefix_mutex;
std::vector<std::string> g_prefix;

// Frees the posix_spawn attribute objects on every return path.
struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnAttrs() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

bool env_name_matches(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

void set_self_launch_prefix(std::vector<std::string> prefix) {
  std::lock_guard lock(g_prefix_mutex);
  g_prefix = std::move(prefix);
}

Result<std::vector<std::string>> self_launch_prefix() {
  if (const char* bin = std::getenv("MERVANE_BIN_PATH"); bin != nullptr && is_valid_utf8(bin)) {
    return std::vector<std::string>{bin};
  }
  {
    std::lock_guard lock(g_prefix_mutex);
    if (!g_prefix.empty()) return g_prefix;
  }
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= exe.size()) return fail(ServerError::io_error(n < 0 ? errno : ENAMETOOLONG));
  exe.resize(static_cast<std::size_t>(n));
  return std::vector<std::string>{std::move(exe)};
}

void add_option_value(std::vector<std::string>& args, std::string_view name, std::string_view value) {
  if (value.empty()) {
    args.emplace_back(name);
    args.emplace_back();
    return;
  }
  std::string word;
  word.reserve(name.size() + 1 + value.size());
  word.append(name).append("=").append(value);
  args.push_back(std::move(word));
}

Result<pid_t> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail(ServerError::io_error(EINVAL));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The inherited environment, minus the variables that options.env replaces.
  std::vector<std::string> added;
  added.reserve(options.env.size());
  for (const auto& [name, value] : options.env) added.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& [name, value] : options.env) replaced = replaced || env_name_matches(*e, name);
    if (!replaced) envp.push_back(*e);
  }
  for (auto& a : added) envp.push_back(a.data());
  envp.push_back(nullptr);

  SpawnAttrs s;
  int rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return fail(ServerError::io_error(rc));
  s.attr_ok = true;
  rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return fail(ServerError::io_error(rc));
  s.actions_ok = true;

  // The spawning thread may block signals (the master's signal thread relies on that); a child
  // must not inherit the mask. SIGPIPE goes back to its default: the Python runtime ignores it in
  // its own process, and an ignored disposition would survive the exec.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;  // group 0: the child's own pid
  if ((rc = posix_spawnattr_setsigmask(&s.attr, &empty)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&s.attr, &defaults)) != 0 ||
      (rc = posix_spawnattr_setflags(&s.attr, flags)) != 0) {
    return fail(ServerError::io_error(rc));
  }
  if (options.null_stdin && !options.null_stdio && !options.stdin_data) {
    if ((rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) != 0) {
      return fail(ServerError::io_error(rc));
    }
  }
  if (options.null_stdio) {
    if ((!options.stdin_data && (rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) != 0) ||
        (rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0)) != 0 ||
        (rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0)) != 0) {
      return fail(ServerError::io_error(rc));
    }
  }

  // dup2 onto itself clears the close-on-exec flag in the child only (POSIX.1-2024; glibc 2.29).
  for (int fd : options.inherit_fds) {
    if ((rc = posix_spawn_file_actions_adddup2(&s.actions, fd, fd)) != 0) return fail(ServerError::io_error(rc));
  }

  // The bytes are in the pipe before the child exists and only the child holds its read end
  // (close-on-exec here, so no other child inherits either end): it reads them, then the end.
  UniqueFd stdin_pipe;
  if (options.stdin_data) {
    if (options.stdin_data->size() > kMaxStdinData) return fail(ServerError::io_error(EMSGSIZE));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(ServerError::io_error(errno));
    stdin_pipe.reset(fds[0]);
    UniqueFd write_end(fds[1]);
    if (options.stdin_data->size() > 4096) (void)::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(kMaxStdinData));
    if (const int err = write_all(write_end.get(), *options.stdin_data); err != 0) return fail(ServerError::io_error(err));
    if ((rc = posix_spawn_file_actions_adddup2(&s.actions, stdin_pipe.get(), 0)) != 0)
      return fail(ServerError::io_error(rc));
  }

  pid_t pid = -1;
  rc = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), envp.data());
  if (rc != 0) return fail(ServerError::io_error(rc));
  return pid;
}

}  // namespace mervane
