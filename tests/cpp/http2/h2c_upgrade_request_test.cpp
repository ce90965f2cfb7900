/*
 * Puts requests that ask for an upgrade to h2c through take_h2c_upgrade_request and checks which
 * ones it takes, with what body, and what it leaves in the buffer. A row gives the request line
 * with any framing header and the bytes behind the head, and the shared upgrade headers go in
 * between. A request that is taken has its head and body cut from the buffer, so the HTTP/2
 * preface comes next.
 */
#include <gtest/gtest.h>

#include "core/http/engine/http2/h2_connection.hpp"

namespace mervane {
namespace {

// "AAMAAABkAAQAAP__": SETTINGS_MAX_CONCURRENT_STREAMS 100, SETTINGS_INITIAL_WINDOW_SIZE 65535.
constexpr std::string_view kUpgradeHead =
    "Host: t\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n";

TEST(H2cUpgradeRequest, TakesTheRequestAndABufferedBody) {
  struct Row {
    const char* id;
    std::string head_start;  // request line and any framing header
    std::string after;       // bytes after the head
    bool served_on_stream_1;
    std::string body;
    std::string left;  // what stays in the buffer for HTTP/2
  };
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  for (const Row& r : {
           Row{"get", "GET /a?b HTTP/1.1\r\n", preface, true, "", preface},
           Row{"post_whole_body", "POST /up HTTP/1.1\r\nContent-Length: 3\r\n", "abc" + preface, true, "abc", preface},
           Row{"post_body_in_flight", "POST /up HTTP/1.1\r\nContent-Length: 5\r\n", "abc", false, "", ""},
           Row{"chunked_body", "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n", false, "", ""},
       }) {
    SCOPED_TRACE(r.id);
    const std::string head = r.head_start + std::string(kUpgradeHead) + "\r\n";
    std::string bytes = head + r.after;
    auto up = take_h2c_upgrade_request(bytes, head.size(), PeerAddress{});
    ASSERT_EQ(up.has_value(), r.served_on_stream_1);
    if (!up) {
      EXPECT_EQ(bytes, head + r.after) << "a refused mapping leaves the buffer for HTTP/1.1";
      continue;
    }
    // The 16 base64url characters decode to 12 bytes, two settings entries of 6 bytes.
    EXPECT_EQ(up->settings.size(), 12u);
    EXPECT_EQ(up->request.body ? std::string(up->request.body->view()) : std::string(), r.body);
    EXPECT_EQ(bytes, r.left);
  }
}

}  // namespace
}  // namespace mervane
