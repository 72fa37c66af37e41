// IP addresses and UDP endpoints, independent of any socket API. Parsing is
// numeric only (no name lookup); ResolveUDP4 in udp.h looks names up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace net {

template <class T>
using Result = base::Result<T>;

// An IPv4 or IPv6 address. IPv4 is held as its 4 bytes; an IPv4-mapped IPv6
// address stays IPv6 until Unmap() is asked for.
class IP {
 public:
  IP() = default;
  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IP V4(const std::uint8_t* bytes4);
  static IP V6(const std::uint8_t* bytes16);
  // From 4 or 16 raw bytes; anything else gives an invalid IP.
  static IP FromBytes(base::ByteView b);

  bool valid() const { return len_ != 0; }
  bool is_v4() const { return len_ == 4; }
  bool is_v6() const { return len_ == 16; }
  // True for IPv4 and for IPv4-mapped IPv6 (::ffff:a.b.c.d).
  bool Is4In6OrV4() const;
  // The IPv4 form of an IPv4-mapped address; other addresses unchanged.
  IP Unmap() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;

  base::ByteView bytes() const { return {bytes_.data(), len_}; }
  std::uint32_t v4_u32() const;  // big-endian value of an IPv4 address

  // "1.2.3.4" or the canonical compressed IPv6 text ("::1").
  std::string ToString() const;

  friend bool operator==(const IP& a, const IP& b) { return a.len_ == b.len_ && a.bytes_ == b.bytes_; }
  friend bool operator<(const IP& a, const IP& b) {
    return a.len_ != b.len_ ? a.len_ < b.len_ : a.bytes_ < b.bytes_;
  }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t len_ = 0;
};

// An error of the parsers below; the text names the input.
Result<IP> ParseIP(std::string_view text);

struct UDPAddr {
  IP ip;
  std::uint16_t port = 0;

  bool valid() const { return ip.valid(); }
  // host:port, the IPv6 host in square brackets.
  std::string ToString() const;
  friend bool operator==(const UDPAddr& a, const UDPAddr& b) { return a.ip == b.ip && a.port == b.port; }
  friend bool operator!=(const UDPAddr& a, const UDPAddr& b) { return !(a == b); }
  friend bool operator<(const UDPAddr& a, const UDPAddr& b) {
    return a.ip == b.ip ? a.port < b.port : a.ip < b.ip;
  }
};

struct UDPAddrHash {
  std::size_t operator()(const UDPAddr& a) const;
};

// Splits "host:port", "[v6]:port"; the port is not checked. Fails when
// there is no port separator or the brackets are unbalanced.
base::Error SplitHostPort(std::string_view text, std::string* host, std::string* port);
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port 0..65535 (digits only).
Result<std::uint16_t> ParsePort(std::string_view text);

// A numeric "ip:port" (no name lookup).
Result<UDPAddr> ParseUDPAddr(std::string_view text);

// An address with prefix length, "10.88.0.7/24".
struct Prefix {
  IP ip;
  int bits = 0;
  std::string ToString() const { return ip.ToString() + "/" + std::to_string(bits); }
  // The network address (host bits cleared).
  IP Network() const;
  bool Contains(const IP& other) const;
};
Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace net
