/*
 * Tests the byte-level decisions that lead a connection from HTTP/1.1 to HTTP/2: spotting an h2c
 * upgrade request, refusing a bad one, decoding its settings, recognising the HTTP/2 preface and
 * knowing when to stop reading a head. The functions under test take the bytes gathered so far and
 * return a verdict or a reply, so no socket is needed. The upgrade rows are built by head() around
 * a varying set of fields and run through one parameterized check.
 */
#include "core/http/engine/h2c.hpp"
#include "core/http/exchange.hpp"

#include <gtest/gtest.h>

#include "core/http/http_date.hpp"

#include <string>

namespace mervane {
namespace {

using Kind = H2cUpgradeCheck::Kind;

struct H2cRow {
  const char* name;
  std::string buffer;
  Kind kind;
  std::string reason;  // Invalid only
};

// Each line in `headers` must bring its own CRLF, because only the final one that makes the blank
// line is added here. An empty argument gives a plain request with just Host.
std::string head(const std::string& headers) { return "GET / HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n"; }

// A complete offer: both tokens in Connection, and settings that decode to six bytes, the size of
// one HTTP/2 settings entry.
const std::string kValid = "Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\nHTTP2-Settings: AAMAAABk\r\n";

class H2cDetect : public ::testing::TestWithParam<H2cRow> {};

TEST_P(H2cDetect, Classifies) {
  const H2cRow& row = GetParam();
  H2cUpgradeCheck check = detect_h2c_upgrade(row.buffer);
  EXPECT_EQ(check.kind, row.kind);
  // A reason is compared only for refusals; what the field holds for other kinds is not pinned.
  if (row.kind == Kind::Invalid) EXPECT_EQ(check.reason, row.reason);
}

// The names are numbered so that no two fields are the same. With 65 of them the Host line brings
// the head to 66.
std::string many_headers(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s;
}

// Unless Upgrade is exactly h2c, in either case, the request is ordinary HTTP/1.1. Once it is, a
// defect makes it Invalid instead of being ignored. An excess of headers is Invalid even with no
// Upgrade field. Of two Connection fields the later counts. Settings must be a non-empty multiple
// of six bytes: ten characters decode to seven and are refused, and so is an empty value, although
// the decoder itself accepts it.
INSTANTIATE_TEST_SUITE_P(
    Rows, H2cDetect,
    ::testing::Values(
        H2cRow{"short", "GET", Kind::NotAnUpgrade, ""},
        H2cRow{"no_blank_line", "GET / HTTP/1.1\r\nUpgrade: h2c\r\n", Kind::NotAnUpgrade, ""},
        H2cRow{"plain", head(""), Kind::NotAnUpgrade, ""},
        H2cRow{"other_protocol", head("Upgrade: websocket\r\nConnection: upgrade\r\n"), Kind::NotAnUpgrade, ""},
        H2cRow{"h2c_in_a_list", head("Upgrade: h2c, websocket\r\nConnection: upgrade\r\n"), Kind::NotAnUpgrade, ""},
        H2cRow{"too_many_headers", head(many_headers(65)), Kind::Invalid,
               "invalid HTTP request: too many headers"},
        H2cRow{"no_connection", head("Upgrade: h2c\r\n"), Kind::Invalid, "missing Connection header"},
        H2cRow{"tokens_missing", head("Upgrade: h2c\r\nConnection: keep-alive, upgrade\r\nHTTP2-Settings: AAMAAABk\r\n"),
               Kind::Invalid, "Connection must include 'Upgrade' and 'HTTP2-Settings'"},
        H2cRow{"last_connection_wins",
               head("Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\nConnection: upgrade\r\n"
                    "HTTP2-Settings: AAMAAABk\r\n"),
               Kind::Invalid, "Connection must include 'Upgrade' and 'HTTP2-Settings'"},
        H2cRow{"no_settings", head("Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n"), Kind::Invalid,
               "missing HTTP2-Settings header"},
        H2cRow{"padded_settings",
               head("Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\nHTTP2-Settings: AAMAAABk==\r\n"),
               Kind::Invalid, "invalid HTTP2-Settings base64"},
        H2cRow{"seven_bytes", head("Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\nHTTP2-Settings: AAMAAABkAA\r\n"),
               Kind::Invalid, "invalid HTTP2-Settings payload length"},
        H2cRow{"empty_settings", head("Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\nHTTP2-Settings: \r\n"),
               Kind::Invalid, "invalid HTTP2-Settings payload length"},
        H2cRow{"upper_case", head("Upgrade: H2C\r\nConnection: UPGRADE, HTTP2-SETTINGS\r\nHTTP2-Settings: AAMAAABk\r\n"),
               Kind::Upgrade, ""},
        H2cRow{"valid", head(kValid), Kind::Upgrade, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(H2cDetect, UpgradeLengthStopsAtTheHead) {
  const std::string h = head(kValid);
  H2cUpgradeCheck check = detect_h2c_upgrade(h + "body bytes");
  ASSERT_EQ(check.kind, Kind::Upgrade);
  // The head length includes the blank line, so it is also the offset of the first byte after the
  // head.
  EXPECT_EQ(check.head_length, h.size());
}

TEST(H2cReplies, RefusalIsExact) {
  std::string reply = h2c_refusal_reply("missing Connection header");
  const std::string dated = "HTTP/1.1 400 Bad Request\r\ndate: ";
  ASSERT_EQ(reply.substr(0, dated.size()), dated);
  // `dated` ends in the six characters "date: ", so the cut starts there and takes the value and
  // its CRLF, leaving the status line directly before content-type.
  reply.erase(dated.size() - 6, 6 + kHttpDateSize + 2);
  // 54 is the 29 characters of "Invalid h2c upgrade request: " plus the 25 of the reason.
  EXPECT_EQ(reply,
            "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 54\r\n"
            "connection: close\r\n\r\nInvalid h2c upgrade request: missing Connection header");
  EXPECT_EQ(kH2cUpgradeReply.size(), 71u);
}

// "QQ" carries 12 bits: the eight of "A" and four spare zeros. "QR" has a spare bit set and is
// refused, so a byte string has only one accepted spelling. "Q" holds just six bits, too few for a
// byte, and "+" and "/" belong to the ordinary alphabet, not the URL one.
TEST(Base64Url, StrictUnpadded) {
  struct Row {
    std::string_view text;
    bool ok;
    std::string bytes;
  };
  for (const Row& row : {Row{"", true, ""}, Row{"AAMAAABk", true, std::string("\0\3\0\0\0d", 6)},
                         Row{"-_8", true, "\xfb\xff"}, Row{"QQ", true, "A"}, Row{"QR", false, ""},
                         Row{"QQ==", false, ""}, Row{"Q", false, ""}, Row{"a+b/", false, ""}}) {
    SCOPED_TRACE(std::string(row.text));
    std::string out;
    // The output is examined only on success; its content after a failure is left open.
    EXPECT_EQ(decode_base64url_unpadded(row.text, out), row.ok);
    if (row.ok) EXPECT_EQ(out, row.bytes);
  }
}

// With false as the second argument a partial match may ask for more bytes. With true the same
// bytes must be settled at once, as "PRI" shows.
TEST(PrefaceSniff, Classifies) {
  const std::string preface(kH2Preface);
  EXPECT_EQ(classify_sniff("", true), SniffState::Http1);
  EXPECT_EQ(classify_sniff("PRI", false), SniffState::ReadMore);
  EXPECT_EQ(classify_sniff("PRI", true), SniffState::Http1);  // too short to be anything
  // Sixteen bytes are the preface's whole first line, "PRI * HTTP/2.0" and its CRLF: too much of
  // it to be taken for HTTP/1.
  EXPECT_EQ(classify_sniff(preface.substr(0, 16), true), SniffState::Malformed);
  EXPECT_EQ(classify_sniff(preface.substr(0, 23), false), SniffState::ReadMore);
  EXPECT_EQ(classify_sniff(preface, false), SniffState::Preface);
  EXPECT_EQ(classify_sniff(preface + "\x00\x00\x00\x04", false), SniffState::Preface);  // a frame follows
  // Only the 24th and last byte of the preface is wrong, which is enough to refuse it without
  // waiting for more.
  EXPECT_EQ(classify_sniff(preface.substr(0, 23) + "!GET", false), SniffState::Malformed);
  EXPECT_EQ(classify_sniff("PRI * HTTP/1.1\r\n", false), SniffState::Malformed);
  // Differs from the preface at the first byte, so it is HTTP/1 even though its head is
  // unfinished.
  EXPECT_EQ(classify_sniff("GET / HTTP/1.1\r\nHost", false), SniffState::Http1);
}

// Complete means stop reading, not that the head is valid: 65536 bytes with no line end also
// count, which bounds how much is buffered. One byte fewer still asks for more.
TEST(UpgradeHead, BoundedAtTheLimit) {
  EXPECT_EQ(classify_upgrade_head("GET / HTTP/1.1\r\n\r\n"), UpgradeHeadState::Complete);
  EXPECT_EQ(classify_upgrade_head(std::string(65535, 'a')), UpgradeHeadState::ReadMore);
  EXPECT_EQ(classify_upgrade_head(std::string(65536, 'a')), UpgradeHeadState::Complete);
  EXPECT_EQ(classify_upgrade_head("GET / HTTP/1.1\nHost: a"), UpgradeHeadState::Complete);  // a bare LF
  EXPECT_EQ(classify_upgrade_head(std::string(65540, 'a') + "\r\n\r\n"), UpgradeHeadState::Complete);
}

}  // namespace
}  // namespace mervane
