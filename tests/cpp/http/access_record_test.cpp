// Access records: the fields of the record and the gate on the handle's output flag.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "core/http/access_record.hpp"
#include "logging/logging_test_support.hpp"

namespace mervane {
namespace {

// Parses a request line with no header fields into a request from `peer`.
HttpRequest request(const std::string& line, const PeerAddress& peer) {
  std::string head = line + "\r\n\r\n";
  // The second argument is the offset where the blank line's four bytes begin, not the full size:
  // for "GET / HTTP/1.1" the head is 18 bytes long and the offset is 14.
  auto p = parse_request_head(Bytes::copy_of(head), head.size() - 4, peer);
  EXPECT_TRUE(p) << line;
  return std::move(p->request);
}

// The port is arbitrary, since the remote field holds the address alone.
PeerAddress v6(const char* text) { return PeerAddress::parse(text, 1234); }

// Status, size and duration are the same for all the table's cases, so what differs between their
// records comes from the request line or the peer.
TEST(AccessRecord, Fields) {
  struct Case {
    std::string line;
    PeerAddress peer;
    std::string remote, method, uri, version;
  };
  // The uri is the target as sent, with its query, and even a bare trailing "?" is kept. The last
  // address has two zero runs of equal length; only the first is shortened, giving
  // 2001:db8::1:0:0:1.
  const Case cases[] = {
      {"GET /search?q=x HTTP/1.1", PeerAddress::v4(127, 0, 0, 1, 5), "127.0.0.1", "GET", "/search?q=x", "HTTP/1.1"},
      {"POST /a? HTTP/1.0", PeerAddress::v4(10, 1, 2, 3, 5), "10.1.2.3", "POST", "/a?", "HTTP/1.0"},
      {"DELETE /a HTTP/1.1", v6("::1"), "::1", "DELETE", "/a", "HTTP/1.1"},
      {"GET / HTTP/1.1", v6("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1", "GET", "/", "HTTP/1.1"},
  };
  LogHandle log;
  // The worker id reaches the record through the handle, not through an argument of
  // make_access_record.
  log.worker_id = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto a = make_access_record(log, request(c.line, c.peer), 404, 11, 1500);
    EXPECT_EQ(a.remote, c.remote);
    EXPECT_EQ(a.method, c.method);
    EXPECT_EQ(a.uri, c.uri);
    EXPECT_EQ(a.version, c.version);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.size, 11u);
    EXPECT_EQ(a.duration_micros, 1500u);
    EXPECT_EQ(a.worker_id, 3u);
    EXPECT_EQ(a.pid, static_cast<std::uint32_t>(::getpid()));
    // The wall clock cannot be pinned, so the test only asks that a time was filled in.
    EXPECT_GT(a.ts_millis, 0u);
  }
  // A target that is not UTF-8 (one an HTTP/1 head cannot carry) is written lossily.
  HttpRequest raw = HttpRequest::from_parts(HttpMethod::GET, HttpVersion::Http11, v6("::ffff:10.0.0.1"), "/\xff", {});
  // The byte 0xff can start no UTF-8 sequence and is replaced by U+FFFD, whose three bytes are ef
  // bf bd. The IPv4-mapped peer keeps its ::ffff: prefix and is not reduced to plain IPv4.
  auto lossy = make_access_record(log, raw, 404, 11, 1500);
  EXPECT_EQ(lossy.remote, "::ffff:10.0.0.1");
  EXPECT_EQ(lossy.uri, "/\xef\xbf\xbd");
  HttpRequest h2 = HttpRequest::from_parts(HttpMethod::GET, HttpVersion::Http20, {}, "/", {});
  EXPECT_EQ(make_access_record(log, h2, 200, 0, 0).version, "HTTP/2.0");
  // A version made from the bare number 9 is written as HTTP/1.1, so the field still holds a
  // usable text.
  h2.version = static_cast<HttpVersion>(9);
  EXPECT_EQ(make_access_record(log, h2, 200, 0, 0).version, "HTTP/1.1");
}

// IPv4 text is written by hand; it must match the C library's for every byte value.
TEST(AccessRecord, Ipv4TextMatchesInetNtop) {
  // The fixed seed gives the same addresses on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The hand-picked addresses mix octets of one, two and three digits and put zeros at the start,
  // in the middle and at the end, where digit code tends to slip.
  std::vector<std::array<std::uint8_t, 4>> addrs = {{0, 0, 0, 0}, {255, 255, 255, 255}, {10, 0, 100, 9}, {1, 20, 199, 0}};
  for (int i = 0; i < 2000; ++i)
    addrs.push_back({static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                     static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())});
  for (const auto& a : addrs) {
    char want[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, a.data(), want, sizeof want), nullptr);
    EXPECT_EQ(PeerAddress::v4(a[0], a[1], a[2], a[3], 80).ip_text(), want);
  }
}

// Fractions of a microsecond are cut off, not rounded, and a negative duration counts as zero.
TEST(AccessRecord, DurationMicros) {
  using namespace std::chrono;
  EXPECT_EQ(duration_micros(microseconds(1500)), 1500u);
  EXPECT_EQ(duration_micros(nanoseconds(999)), 0u);
  EXPECT_EQ(duration_micros(nanoseconds(-5)), 0u);
  // 1999 ns holds one whole microsecond, so the sum is 2000000 + 1.
  EXPECT_EQ(duration_micros(seconds(2) + nanoseconds(1999)), 2000001u);
  EXPECT_EQ(duration_micros(UINT64_MAX, 0), UINT64_MAX);
  // The seconds alone still fit: 18446744073709 s leaves room for 551615 more microseconds. The
  // nanoseconds add 999999, so it is the addition that overflows, and the result stays at the
  // maximum instead of wrapping.
  EXPECT_EQ(duration_micros(UINT64_MAX / 1000000, 999999999), UINT64_MAX);
}

// Reads one framed record from the logger end of the socket.
std::optional<LogEvent> read_record(int fd) {
  // A stream read may return fewer bytes than asked for, hence the loop. End of stream, an error
  // and an expired receive timeout all count as failure.
  auto read_exact = [fd](char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  };
  unsigned char len[4];
  if (!read_exact(reinterpret_cast<char*>(len), 4)) return std::nullopt;
  // The length prefix is little-endian: the bytes 2c 01 00 00 mean 300. The top byte is widened
  // before its shift because a value of 0x80 or more shifted by 24 would not fit a signed int.
  std::string payload(len[0] | len[1] << 8 | len[2] << 16 | static_cast<std::size_t>(len[3]) << 24, '\0');
  if (!read_exact(payload.data(), payload.size())) return std::nullopt;
  auto e = decode_log_event(payload);
  if (!e) return std::nullopt;
  return *e;
}

// Both handles share one sender and the level Error and differ only in the last flag before the
// level, so that flag alone decides what is sent.
TEST(AccessRecord, SentOnlyWhenOutputIsOnWhateverTheLevel) {
  testing_support::TempDir dir;
  const std::string path = dir.file("log.sock");
  int listener = testing_support::listen_unix(path, 4);
  ASSERT_GE(listener, 0);
  // Bounds the accept and the reads to five seconds, so a record that never comes fails the test
  // instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  LogSender sender = new_log_client(path);
  auto silent = make_log_handle(sender, 1, false, false, LogLevel::Error);
  auto active = make_log_handle(sender, 1, false, true, LogLevel::Error);
  HttpRequest req = request("GET /gate HTTP/1.1", PeerAddress::v4(127, 0, 0, 1, 9));
  // The silent handle logs first and with another status. Had its record been sent, it would be
  // the first one read below, with 200 in place of 400.
  log_access(*silent, req, 200, 1, std::chrono::microseconds(1));
  log_access(*active, req, 400, 2, std::chrono::microseconds(2));

  int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto first = read_record(conn);
  ASSERT_TRUE(first);
  // get_if gives null when the event holds another alternative, so the pointer is checked before
  // it is used.
  auto* access = std::get_if<log_event::Access>(&first->data);
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->status, 400);  // the silent handle's record never left
  EXPECT_EQ(access->uri, "/gate");
  ::close(conn);
  ::close(listener);
}

}  // namespace
}  // namespace mervane
