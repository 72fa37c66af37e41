// The IPv4 address forms the adapter code handles: the tunnel subnet test on
// raw address bytes (the filter's hot path), and the parsing of an address
// with prefix length into the host address, mask and broadcast a device is
// given. Platform set-up code shares these so that every device reads a CIDR
// text the same way.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tap {

using IPv4 = std::array<std::uint8_t, 4>;

// Whether the address bytes lie in 10.88.0.0/24 (the first three octets).
bool InTunnelSubnet(const std::uint8_t* ip4);
inline bool InTunnelSubnet(const IPv4& ip) { return InTunnelSubnet(ip.data()); }

// An IPv4 host address with its prefix length, as written in a CIDR text:
// "10.88.0.5/24" is the host 10.88.0.5, not the network.
struct IPv4CIDR {
  IPv4 address{};
  int bits = 0;

  IPv4 Mask() const;
  IPv4 Network() const;
  IPv4 Broadcast() const;
  // "10.88.0.5" and "10.88.0.5/24".
  std::string AddressText() const;
  std::string ToString() const;
  friend bool operator==(const IPv4CIDR&, const IPv4CIDR&) = default;
};

// Parses an address handed to a running device. A text that does not parse
// gives "tap: invalid cidr %q: %w"; an IPv6 address (other than the
// IPv4-mapped form) gives "tap: non-IPv4 cidr %q". The prefix length of a
// mapped form counts from the IPv4 part (::ffff:10.88.0.5/120 is a /24).
[[nodiscard]] base::Result<IPv4CIDR> ParseIPv4CIDR(std::string_view text);

std::string FormatIPv4(const IPv4& ip);

}  // namespace tap
