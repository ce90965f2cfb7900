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

namespace mervane {

// Hands the free pages of every allocator arena back to the system (glibc's malloc_trim; nothing
// with another allocator). It walks every arena, holding each one's lock a while on a large heap:
// call it off the event loop.
void return_free_memory() noexcept;

}  // namespace mervane
