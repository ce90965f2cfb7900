// Giving the memory of closed connections back to the system.
//
// The allocator keeps what a thread frees in that thread's arena, ready for its next allocation,
// and returns pages to the system only from the top of a heap. After a burst of connections has
// come and gone, each runtime thread's arena holds the pages those connections used, scattered
// between what is still live: a worker that once served many connections would keep their memory
// for good. Once enough connections have closed, the async worker hands the free pages back.
//
// Thread-safety: any thread may call it.
#pragma once

#include <string>
#include <string_view>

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
// operator's setting wins). The setting is read when a process starts, so the master passes it in
// the environment of the workers it spawns; an allocator other than glibc's ignores it.
std::string worker_malloc_tunables(std::string_view inherited);

// Hands the free pages of every allocator arena back to the system (glibc's malloc_trim; nothing
// with another allocator). It walks every arena, holding each one's lock a while on a large heap:
// call it off the event loop.
void return_free_memory() noexcept;

}  // namespace mervane
