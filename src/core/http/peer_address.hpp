// PeerAddress: the remote end of a connection (IPv4 or IPv6 address and port), held without any
// socket header so protocol code can carry it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct sockaddr;

namespace mervane {

struct PeerAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  static PeerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  static PeerAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);
  // From a sockaddr_in or sockaddr_in6; any other family gives 0.0.0.0:0.
  static PeerAddress from_sockaddr(const ::sockaddr* address);
  // Parses "1.2.3.4" or an IPv6 text (no brackets); nothing on failure is reported as 0.0.0.0.
  static PeerAddress parse(const std::string& ip, std::uint16_t port);

  // The address as text without the port: dotted decimal for IPv4, the compressed form of
  // RFC 5952 for IPv6 (an IPv4-mapped address as ::ffff:a.b.c.d), no brackets.
  std::string ip_text() const;
  // "ip:port", with the IPv6 address in brackets.
  std::string to_string() const;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

}  // namespace mervane
