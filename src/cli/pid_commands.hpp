// `status`, `stop` and `restart`: the server named by a PID file (default "mervane.pid" in the
// working directory). Signals go through kill(2) only to a pid that passed the checks of
// pid_file.hpp and belongs to the process still holding the file's lock, so a stale file whose
// pid now belongs to another program never leads to a signal.
#pragma once

#include "cli/commands.hpp"
#include "core/error.hpp"

namespace mervane::cli {

// Prints whether the server runs; changes nothing. With --verbose also its line from ps.
Result<void> status_command(const StatusArgs& args);

// Stops the server: SIGTERM (SIGKILL with --force), waits up to 30 s for it to end, removes the
// PID file. A stale file is removed without any signal.
Result<void> stop_command(const StopArgs& args);

// Stops the server like `stop` (SIGTERM; unless --graceful, SIGKILL when it outlives the wait)
// and tells how to start it again.
Result<void> restart_command(const RestartArgs& args);

}  // namespace mervane::cli
