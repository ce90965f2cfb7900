/*
 * Pins the control frame format down to the byte over a Unix socket pair. The tests either put raw
 * bytes in at the client end and let read_control_frame parse them at the server end, or run a
 * write function on the server end and compare what arrives at the client. Headers are built by
 * hand in header(), so a change of layout cannot pass by agreeing with itself.
 */
#include "core/control/control_frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/runtime/unique_fd.hpp"

namespace mervane::control {
namespace {

struct Pair {
  UniqueFd server;
  UniqueFd client;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server.reset(fds[0]);
    client.reset(fds[1]);
  }
  // ASSERT_EQ returns from the enclosing function, so this must return void. A failed send is
  // recorded, but the calling test goes on.
  void send(std::string_view bytes) const {
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // What the server side wrote, as far as it is there now.
  std::string received() const {
    std::string out(1 << 16, '\0');
    // With nothing to read, recv returns -1 instead of blocking, and that becomes an empty string.
    ssize_t n = ::recv(client.get(), out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
};

// Twelve bytes: magic, version, type, two reserved bytes, then the length with its lowest byte
// first. A length of 1048577 (0x100001) becomes 01 00 10 00. The default for the reserved bytes
// needs its explicit size, since a view made from the bare literal would end at the first zero.
std::string header(std::string_view magic, int version, int type, std::uint32_t length, std::string_view reserved = {"\0\0", 2}) {
  std::string h(magic);
  h += static_cast<char>(version);
  h += static_cast<char>(type);
  h += reserved;
  for (int i = 0; i < 4; ++i) h += static_cast<char>((length >> (8 * i)) & 0xff);
  return h;
}

struct HeaderCase {
  const char* name;
  std::string bytes;
  const char* error;  // nullptr: accepted
};

class ControlFrameHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ControlFrameHeader, ChecksInOrderBeforeReadingThePayload) {
  Pair p;
  p.send(GetParam().bytes);
  ::shutdown(p.client.get(), SHUT_WR);
  auto frame = read_control_frame(p.server.get());
  if (GetParam().error == nullptr) {
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    return;
  }
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().to_string(), std::string("Runtime error: ") + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlFrameHeader,
    ::testing::Values(
        HeaderCase{"bad_magic", header("MRVP", 1, 3, 0), "Invalid control frame magic"},
        HeaderCase{"version_2", header("MRVC", 2, 3, 0), "Unsupported control protocol version"},
        HeaderCase{"type_0", header("MRVC", 1, 0, 0), "Unknown control frame type"},
        // The type is checked before the length.
        HeaderCase{"type_8_and_too_long", header("MRVC", 1, 8, 0xffffffff), "Unknown control frame type"},
        HeaderCase{"one_byte_too_long", header("MRVC", 1, 3, 1048577), "Control frame payload too large"},
        HeaderCase{"reserved_bytes_ignored", header("MRVC", 1, 6, 0, "\xff\xff"), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlFrame, LongestPayloadIsReadWhole) {
  Pair p;
  const std::string payload(1048576, 'x');
  // A megabyte may not fit in the socket buffer, and send() then blocks until the other end reads.
  // Writing and reading on one thread could therefore hang.
  std::thread writer([&] {
    p.send(header("MRVC", 1, 3, static_cast<std::uint32_t>(payload.size())));
    p.send(payload);
  });
  auto frame = read_control_frame(p.server.get());
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would end
  // the whole process.
  writer.join();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->type, 3);
  EXPECT_EQ(frame->payload, payload);
}

TEST(ControlFrame, StreamEndingEarlyIsTheOrderlyClose) {
  // The stream stops before the header, after 5 of its 12 bytes, and after 3 of 10 payload bytes.
  for (std::string sent : {std::string(), header("MRVC", 1, 3, 10).substr(0, 5), header("MRVC", 1, 3, 10) + "abc"}) {
    SCOPED_TRACE(sent.size());
    Pair p;
    p.send(sent);
    ::shutdown(p.client.get(), SHUT_WR);
    auto frame = read_control_frame(p.server.get());
    ASSERT_FALSE(frame.has_value());
    EXPECT_TRUE(is_end_of_stream(frame.error()));
  }
}

TEST(ControlFrame, WritersProduceTheWireBytes) {
  Pair p;
  ASSERT_TRUE(write_subscribed(p.server.get()));
  EXPECT_EQ(p.received(), std::string("MRVC\x01\x02\0\0\x01\0\0\0\x01", 13));

  // Nine bytes go in, but a pong carries just the first eight.
  ASSERT_TRUE(write_pong(p.server.get(), "123456789"));
  EXPECT_EQ(p.received(), header("MRVC", 1, 7, 8) + "12345678");

  // Each string is an 8-byte length and its text, so two one-letter strings make 2 * (8 + 1) = 18
  // bytes.
  ASSERT_TRUE(write_error_frame(p.server.get(), ControlError{"c", "m"}));
  EXPECT_EQ(p.received(), header("MRVC", 1, 5, 18) + std::string("\x01\0\0\0\0\0\0\0c\x01\0\0\0\0\0\0\0m", 18));
}

TEST(ControlFrame, ResponseOverTheLimitIsNotSent) {
  Pair p;
  // The text alone is exactly at the limit; the fields encoded around it push the payload over.
  auto r = write_action_response(p.server.get(), ok_response(1, ConfigText{std::string(1048576, 'x')}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Runtime error: Control payload too large");
  EXPECT_EQ(p.received(), "");
}

}  // namespace
}  // namespace mervane::control
