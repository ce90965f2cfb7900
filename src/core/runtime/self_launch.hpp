// Starting the processes of this system (workers, the logger daemon, the daemon-mode copy of `run`).
//
// Every child is the mervane command line again, so every child needs the same launch prefix: the
// argv words that reach `cli_main`. When mervane runs from the console script, `python -m mervane`,
// `cli_main` inside a program or the Python server class, the running executable is the Python
// interpreter, and running it with `run app:callable ...` would not start mervane at all. So:
//   1. MERVANE_BIN_PATH, when set and valid UTF-8, names the program (a name without a slash is
//      looked up in PATH);
//   2. otherwise the prefix the Python module registered at import time (the interpreter the
//      process runs, as the user started it so that a virtual environment stays in effect,
//      followed by "-m mervane");
//   3. otherwise the running executable (/proc/self/exe), for a native program embedding the core.
//
// Children are started with posix_spawn (never fork: the master is multi-threaded and may hold the
// Python runtime), with an empty signal mask whatever the spawning thread blocks.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace mervane {

// Registers the launch prefix used when MERVANE_BIN_PATH is unset, e.g.
// {"/srv/app/.venv/bin/python", "-m", "mervane"}. An empty list clears it. The Python module calls
// this when it is imported; the last call wins.
void set_self_launch_prefix(std::vector<std::string> prefix);

// The argv prefix of a child of this system (see the header comment). Fails with IoError only when
// no rule gives a program (no MERVANE_BIN_PATH, nothing registered, /proc/self/exe unreadable).
Result<std::vector<std::string>> self_launch_prefix();

// Appends an option with its value to a child's command line as one word, "--name=value", so that
// no value (an access-log format beginning with "--", say) can be read as an option of its own.
// An empty value, which the parser does not take after "=", goes as the two words "--name" and ""
// (an empty word cannot be taken for an option either). `name` includes its dashes.
void add_option_value(std::vector<std::string>& args, std::string_view name, std::string_view value);

struct SpawnOptions {
  // Variables added to (or replacing those of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard input, output and error on /dev/null instead of inherited.
  bool null_stdio = false;
  // Standard input alone on /dev/null (output and error inherited).
  bool null_stdin = false;
  // Start the child in a session of its own (a daemon leaves the terminal's process group).
  bool new_session = false;
  // Start the child in a process group of its own, in the same session: a terminal's Ctrl-C
  // (sent to the foreground group) then reaches the master, not this child.
  bool new_process_group = false;
  // Descriptors the child inherits under the same numbers although they are close-on-exec here
  // (every other close-on-exec descriptor stays behind).
  std::vector<int> inherit_fds;
  // When set, the child's standard input is a pipe that holds these bytes and then ends (in place
  // of null_stdin or null_stdio's /dev/null): how a child is handed secrets, which its command
  // line would show to every local user. At most kMaxStdinData bytes.
  std::optional<std::string> stdin_data;
};

// The most that SpawnOptions::stdin_data may hold: the pipe is filled before the child starts, so
// that no write can wait on a child that never reads.
inline constexpr std::size_t kMaxStdinData = 64 * 1024;

// Starts argv[0] (looked up in PATH when it has no slash) with `argv`, the inherited environment
// plus `options.env`, an empty signal mask and SIGPIPE at its default action. Returns the child's
// pid; the caller reaps it. Errors: IoError with the system's error (for example ENOENT for a
// program that does not exist, EACCES, EAGAIN), or when `argv` is empty (EINVAL), or EMSGSIZE
// for stdin_data beyond kMaxStdinData.
Result<pid_t> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace mervane
