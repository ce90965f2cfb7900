// Blocking socket helpers of the sync connection handler. Every plain-socket write goes through
// send_all / send_all_v: MSG_NOSIGNAL (a vanished peer is an error, never SIGPIPE), EINTR repeated,
// every other failure returned at once. Each wait for room in the socket is bounded by the
// caller's send time-out in milliseconds (-1: unbounded) and fails with EAGAIN when it expires;
// the kernel's SO_SNDTIMEO is not relied on, since a blocking send that already made progress
// may wait on past it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mervane::engine {

using UniqueFd = ::mervane::UniqueFd;

// Writes every byte. A send that accepts 0 bytes fails as an I/O error "write zero".
Result<void> send_all(int fd, std::string_view bytes, int timeout_ms);
// Gather form: writes every byte of every slice with sendmsg, so a head and a small body leave in
// one system call. `iov` is modified (advanced past what was written).
Result<void> send_all_v(int fd, std::span<iovec> iov, int timeout_ms);
// Waits until `fd` can take more bytes: EAGAIN after `timeout_ms` (-1: no limit).
Result<void> wait_writable(int fd, int timeout_ms);
// A time-out in whole seconds as poll milliseconds: -1 for 0 (no limit), clamped to int range.
int poll_timeout_ms(std::uint64_t seconds) noexcept;

// Whether bytes (or the client's close) wait on `fd`, without waiting.
bool readable_now(int fd) noexcept;
// Whether bytes wait on `fd` (a close alone does not count, nor does a socket whose reading side
// was shut down, which readable_now counts as readable).
bool bytes_waiting(int fd) noexcept;

// Sets SO_RCVTIMEO to `seconds` (values beyond the signed 64-bit range are clamped). Does nothing
// for 0: a zero time-out would mean "wait forever" to the kernel. Failures are ignored.
void set_recv_timeout(int fd, std::uint64_t seconds) noexcept;
// The same in milliseconds (at least 1).
void set_recv_timeout_ms(int fd, std::int64_t ms) noexcept;

// Discards, without waiting, what the client has already sent and nobody will read (at most a few
// hundred KiB). Called just before closing a socket after a last response: closing with unread
// input resets the connection, and a reset can make the client drop that response unread.
void discard_unread_input(int fd) noexcept;

// Ends a connection whose client may still be sending a request body nobody will read (the
// application answered without reading it all): shuts the sending side down, so the client sees
// the response end, then reads and drops what arrives until the client closes, `timeout_ms` pass
// or kLingerBytes were dropped. Closing at once would reset the connection under a client still
// sending, and the reset can make it lose the response before reading it.
void linger_before_close(int fd, int timeout_ms) noexcept;
inline constexpr int kLingerMs = 2000;
inline constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

// Makes sure that writing into a connection the peer has closed is an error (EPIPE) and never ends
// the process: sendfile and OpenSSL's socket writes cannot ask for MSG_NOSIGNAL. Sets SIGPIPE to
// be ignored when it still has its default action (a handler someone installed is left alone).
// Once per process; later calls cost one load. Every entry of the engine calls it.
void ignore_sigpipe() noexcept;

// The ServerError of a failed blocking send or receive (errno read by the caller).
ServerError io_error_from_errno(int err);
ServerError write_zero_error();

}  // namespace mervane::engine
