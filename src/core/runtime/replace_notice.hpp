// The replace notice: how the master tells a worker that it is being replaced while the server
// runs on (a graceful restart, a rolling restart, a recycle once the successor accepts, a
// scale-down), as opposed to the whole server's stop, which is SIGTERM.
//
// The master sends kReplaceSignal with sigqueue(3), once, and the value says whether a successor
// accepts on the worker's slot socket: kSuccessorAccepts, and the worker leaves the connections
// still queued there to it; kNoSuccessor, and the worker serves them itself, as at a stop. The
// worker stops accepting, finishes its kept connections (each closed after its next response) and
// ends within worker_timeout of the notice. A worker takes the notice only from its own master.
#pragma once

#include <signal.h>

namespace mervane {

inline constexpr int kReplaceSignal = SIGUSR2;
inline constexpr int kNoSuccessor = 0;
inline constexpr int kSuccessorAccepts = 1;

}  // namespace mervane
