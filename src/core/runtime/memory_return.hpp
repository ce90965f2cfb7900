// The worker's allocator: how deep its per-thread caches are, and giving the memory of closed
// connections back to the system.
//
// The allocator keeps what a thread frees in that thread's arena, ready for its next allocation,
// and returns pages to the system only from the top of a heap. After a burst of connections has
// come and gone, each runtime thread's arena holds the pages those connections used, scattered
// between what is still live: a worker that once served many connections would keep their memory
// for good. Once enough connections have closed, the async worker hands the free pages back.
//
// Thread-safety: return_free_memory and the pure functions may be called from any thread;
// restore_operator_tunables changes the environment and must run before other threads start.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mervane {

// How many freed blocks of each size a worker's thread keeps at hand for its next allocations.
// An HTTP/2 connection starts every stream of a read at once (ten or more per connection, a
// hundred or more per runtime thread): the objects of a batch are allocated together and freed
// together, and glibc's default of seven blocks per size sends every one past the seventh to the
// locked arena, where freeing blocks merges them and allocating splits them again (a quarter of
// the CPU of an HTTP/2 request). A few hundred blocks cover such a batch; the bound is per size
// and per thread, whatever the number of connections.
inline constexpr unsigned kWorkerCachedBlocks = 256;

// The value of GLIBC_TUNABLES for a worker process: `inherited` (the master's own, possibly
// empty) with the thread cache depth of kWorkerCachedBlocks added, unless it sets one itself (the
// operator's setting wins). An allocator other than glibc's ignores it.
std::string worker_malloc_tunables(std::string_view inherited);

// The setting is read once, as a process starts, so the master passes it in the environment of
// the workers it spawns; but that environment is the application's too, and what the application
// starts inherits it. So the master also passes the operator's own value (`own`, the master's
// GLIBC_TUNABLES, null when it has none) in kOperatorTunablesEnv, and each worker puts it back
// before its application loads (restore_operator_tunables). The variables to add to a worker's
// environment.
std::vector<std::pair<std::string, std::string>> worker_allocator_env(const char* own);

// In a worker started with worker_allocator_env's variables (the allocator has read its setting by
// then): sets GLIBC_TUNABLES back to the operator's value, or removes it when the operator set
// none, and removes kOperatorTunablesEnv (a value no master writes leaves GLIBC_TUNABLES as it
// is). Nothing when kOperatorTunablesEnv is absent (a worker started by hand). True when it was
// there. Call before any other thread reads the environment.
bool restore_operator_tunables();

// Hands the free pages of every allocator arena back to the system (glibc's malloc_trim; nothing
// with another allocator). It walks every arena, holding each one's lock a while on a large heap:
// call it off the event loop.
void return_free_memory() noexcept;

}  // namespace mervane
