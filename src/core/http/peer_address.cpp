#include "core/http/peer_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace mervane {

PeerAddress PeerAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  PeerAddress p;
  p.family = Family::V4;
  p.address[0] = a;
  p.address[1] = b;
  p.address[2] = c;
  p.address[3] = d;
  p.port = port;
  return p;
}

PeerAddress PeerAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
  PeerAddress p;
  p.family = Family::V6;
  p.address = bytes;
  p.port = port;
  return p;
}

PeerAddress PeerAddress::from_sockaddr(const ::sockaddr* address) {
  PeerAddress p;
  if (address == nullptr) return p;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    // Copying into a local avoids alignment and aliasing trouble; the caller's storage must hold
    // the whole structure. Address bytes stay in network order, and only the port is converted.
    std::memcpy(&in, address, sizeof in);
    std::memcpy(p.address.data(), &in.sin_addr, 4);
    p.port = ntohs(in.sin_port);
  } else if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    p.family = Family::V6;
    std::memcpy(p.address.data(), &in6.sin6_addr, 16);
    p.port = ntohs(in6.sin6_port);
  }
  return p;
}

PeerAddress PeerAddress::parse(const std::string& ip, std::uint16_t port) {
  PeerAddress p;
  p.port = port;
  if (inet_pton(AF_INET, ip.c_str(), p.address.data()) == 1) return p;
  if (inet_pton(AF_INET6, ip.c_str(), p.address.data()) == 1) {
    p.family = Family::V6;
    return p;
  }
  p.address = {};
  return p;
}

std::string PeerAddress::ip_text() const {
  if (family == Family::V4) {
    // Written by hand: glibc formats IPv4 through sprintf, and this runs for every request.
    char text[16];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i) text[n++] = '.';
      const unsigned b = address[i];
      if (b >= 100) text[n++] = static_cast<char>('0' + b / 100);
      // Tests the whole byte, not the digit, so inner zeros survive: 105 writes 1, then 105 / 10 %
      // 10 = 0, then 5.
      if (b >= 10) text[n++] = static_cast<char>('0' + b / 10 % 10);
      text[n++] = static_cast<char>('0' + b % 10);
    }
    return std::string(text, n);
  }
  char text[INET6_ADDRSTRLEN] = {};
  // glibc's inet_ntop writes the RFC 5952 form: lower-case hex, the longest run of two or more
  // zero groups compressed, and IPv4-mapped addresses as ::ffff:a.b.c.d.
  if (inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, address.data(), text, sizeof text) == nullptr)
    return {};
  return text;
}

std::string PeerAddress::to_string() const {
  std::string out;
  // Brackets keep the address's colons apart from the port's, as in [::1]:80.
  if (family == Family::V6) out += '[';
  out += ip_text();
  if (family == Family::V6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace mervane
