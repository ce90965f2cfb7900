/*
 * Moves whole frames over a Unix stream socket. connect() hands an open descriptor to a
 * ClientSocket, which closes it on destruction; send_frame() writes header and payload together,
 * and read_frame() calls fill() twice, first for the header and then for the whole frame. Unread
 * bytes lie in buf_ between begin_ and end_ and survive from one call to the next. Both directions
 * share broken_: once it is set, sends and reads are refused before they touch the descriptor.
 */
#include "core/client/client_socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/codec/socket_frame.hpp"

namespace mervane::client {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// An absent value leaves the timeval zeroed, which the kernel takes as no time-out; an explicit 0
// would mean the same, so it is refused. 1500 ms becomes 1 s and 500000 us.
ClientResult<void> set_timeout(int fd, int option, std::optional<std::uint64_t> ms) {
  timeval tv{};
  if (ms) {
    if (*ms == 0) return client_fail(ClientError::io("cannot set a 0 duration timeout"));
    tv.tv_sec = static_cast<time_t>(*ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((*ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return client_fail(ClientError::io(errno));
  return {};
}

}  // namespace

ClientResult<ClientSocket> ClientSocket::connect(std::string_view path, std::optional<std::chrono::milliseconds> timeout) {
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, since the terminating NUL needs the last byte; the
  // zeroed addr supplies it.
  if (path.size() >= sizeof addr.sun_path) {
    return client_fail(ClientError::io("socket path is longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes"));
  }
  if (path.find('\0') != std::string_view::npos) return client_fail(ClientError::io("socket path contains a NUL byte"));
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return client_fail(ClientError::io(errno));
  // From here the object owns fd, so every early return below closes it.
  ClientSocket socket(fd);
  // A Unix connect waits for room in a full listen queue as long as the send time-out allows.
  if (timeout) {
    // Raised to at least 1 ms: set_timeout refuses 0, and a negative count would turn into a huge
    // unsigned value.
    if (auto r = set_timeout(fd, SO_SNDTIMEO, static_cast<std::uint64_t>(std::max<std::int64_t>(timeout->count(), 1)));
        !r) {
      return client_fail(r.error());
    }
  }
  // The length covers the fields before sun_path, the path and its NUL, not the whole structure.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINTR) return client_fail(ClientError::io(errno));
  }
  return socket;
}

// The source is left with fd_ at -1, so its destructor closes nothing and the descriptor has one
// owner.
ClientSocket::ClientSocket(ClientSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      broken_(o.broken_),
      interrupt_check_(o.interrupt_check_),
      buf_(std::move(o.buf_)),
      begin_(o.begin_),
      end_(o.end_) {}

ClientSocket& ClientSocket::operator=(ClientSocket&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before it is overwritten; the self-assignment test
    // keeps this from closing the one being moved.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    broken_ = o.broken_;
    interrupt_check_ = o.interrupt_check_;
    buf_ = std::move(o.buf_);
    begin_ = o.begin_;
    end_ = o.end_;
  }
  return *this;
}

ClientSocket::~ClientSocket() {
  if (fd_ >= 0) ::close(fd_);
}

ClientResult<void> ClientSocket::set_receive_timeout(std::optional<std::uint64_t> ms) {
  return set_timeout(fd_, SO_RCVTIMEO, ms);
}

ClientResult<void> ClientSocket::set_send_timeout(std::optional<std::uint64_t> ms) {
  return set_timeout(fd_, SO_SNDTIMEO, ms);
}

ClientResult<void> ClientSocket::send_frame(std::string_view magic, std::uint8_t type, std::string_view payload) {
  if (broken_) return client_fail(ClientError::io(std::string(kBrokenConnectionText)));
  std::string header;
  codec::append_frame_header(header, magic, type, static_cast<std::uint32_t>(payload.size()));
  iovec iov[2] = {{header.data(), header.size()}, {const_cast<char*>(payload.data()), payload.size()}};
  std::size_t first = 0;
  std::size_t sent = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = 2 - first;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Part of the frame went out: what follows on this stream would no longer be in step.
      if (sent > 0) broken_ = true;
      return client_fail(n == 0 ? ClientError::io("failed to write whole buffer") : ClientError::io(errno));
    }
    sent += static_cast<std::size_t>(n);
    // Steps over buffers that went out whole, then trims the one cut short. With a 12-byte header
    // and a 100-byte payload, n = 50 leaves first at 1 and 62 bytes to send. An empty payload is
    // stepped over with the header, as 0 >= 0 holds.
    auto left = static_cast<std::size_t>(n);
    while (first < 2 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

ClientResult<void> ClientSocket::fill(std::size_t n) {
  if (end_ - begin_ >= n) return {};
  // Moves the unread bytes to the front so that the frame ends up contiguous. With begin_ at 0,
  // end_ alone is the buffered count, which the loop below relies on.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // At least kReadChunk, so one recv can bring in several small frames and later reads may need no
  // system call.
  if (buf_.size() < std::max(n, kReadChunk)) buf_.resize(std::max(n, kReadChunk));
  while (end_ < n) {
    ssize_t got = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) {
      if (interrupt_check_ != nullptr && interrupt_check_()) return client_fail(ClientError::io(EINTR));
      continue;
    }
    if (got == 0) return client_fail(ClientError::io("failed to fill whole buffer"));
    // A time-out keeps what arrived of the frame in the buffer, so the stream stays in step;
    // any other failure ends the connection.
    if (errno != EAGAIN && errno != EWOULDBLOCK) broken_ = true;
    return client_fail(ClientError::io(errno));
  }
  return {};
}

ClientResult<ClientFrame> ClientSocket::read_frame(std::string_view magic) {
  if (broken_) return client_fail(ClientError::io(std::string(kBrokenConnectionText)));
  if (auto r = fill(codec::kFrameHeaderSize); !r) return client_fail(r.error());
  auto header = codec::parse_frame_header(buf_.data() + begin_);
  auto refuse = [&](const char* text) {
    broken_ = true;
    return client_fail(ClientError::protocol(text));
  };
  if (header.magic != magic) return refuse("invalid frame magic");
  if (header.version != codec::kFrameVersion) return refuse("unsupported protocol version");
  if (header.length > codec::kMaxFramePayload) return refuse("frame too large");
  const std::size_t whole = codec::kFrameHeaderSize + header.length;
  // On a time-out here begin_ still points at the header, so the next call parses it again and
  // carries on. fill() may shift or reallocate buf_, so the payload's address is taken only
  // afterwards.
  if (auto r = fill(whole); !r) return client_fail(r.error());
  ClientFrame frame{header.type, std::string(buf_.data() + begin_ + codec::kFrameHeaderSize, header.length)};
  begin_ += whole;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // Give back the room a large frame needed.
    if (buf_.size() > 2 * kReadChunk) {
      buf_.resize(kReadChunk);
      buf_.shrink_to_fit();
    }
  }
  return frame;
}

}  // namespace mervane::client
