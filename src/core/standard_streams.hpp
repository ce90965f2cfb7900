// A process started with a standard stream closed (a service manager's `>&-`, a parent that closed
// its own) would give that stream's number to the next descriptor it opens: a log file, a socket,
// an eventfd, which then gets what is printed, and so do the children that inherit it. The server's
// processes put /dev/null on such a stream before they open anything.
#pragma once

namespace mervane {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; leaves open ones alone.
void hold_standard_streams() noexcept;

}  // namespace mervane
