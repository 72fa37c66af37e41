// Tunnel subnet membership and the parsing of device address texts.
#include "tap/cidr.h"

#include "base/format.h"
#include "net/address.h"
#include "tap/constants.h"

namespace tap {

namespace {

// IPv4-mapped IPv6 addresses carry the IPv4 part in their last 32 bits.
constexpr int kMappedPrefixBits = 96;

std::uint32_t ToU32(const IPv4& ip) {
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}

IPv4 FromU32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Shifting a 32-bit value by 32 is undefined, so a prefix length of 0 is handled apart. 24 gives
// 0xFFFFFF00 and 32 gives all ones; bits must not exceed 32.
std::uint32_t MaskU32(int bits) { return bits <= 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }

}  // namespace

// Reads three bytes through the pointer, which must not be null; the last octet is never looked
// at.
bool InTunnelSubnet(const std::uint8_t* ip4) {
  return ip4[0] == kTunnelSubnetPrefix[0] && ip4[1] == kTunnelSubnetPrefix[1] &&
         ip4[2] == kTunnelSubnetPrefix[2];
}

IPv4 IPv4CIDR::Mask() const { return FromU32(MaskU32(bits)); }
IPv4 IPv4CIDR::Network() const { return FromU32(ToU32(address) & MaskU32(bits)); }
IPv4 IPv4CIDR::Broadcast() const { return FromU32(ToU32(address) | ~MaskU32(bits)); }

std::string IPv4CIDR::AddressText() const { return FormatIPv4(address); }
std::string IPv4CIDR::ToString() const { return FormatIPv4(address) + "/" + std::to_string(bits); }

std::string FormatIPv4(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

base::Result<IPv4CIDR> ParseIPv4CIDR(std::string_view text) {
  auto prefix = net::ParsePrefix(text);
  if (!prefix) return base::Errorf(kMsgInvalidCIDR, text, prefix.error());
  int bits = prefix->bits;
  if (prefix->ip.is_v6()) {
    // A mapped address with a prefix shorter than 96 bits reaches beyond its IPv4 part and is
    // refused; 95, for example, would otherwise become -1.
    if (!prefix->ip.Is4In6OrV4() || bits < kMappedPrefixBits) return base::Errorf(kMsgNonIPv4CIDR, text);
    bits -= kMappedPrefixBits;
  }
  // Unmapping comes first so that the leading four bytes are the IPv4 octets, whichever form the
  // text used.
  const net::IP ip = prefix->ip.Unmap();
  IPv4CIDR out;
  for (std::size_t i = 0; i < out.address.size(); ++i) out.address[i] = ip.bytes()[i];
  out.bits = bits;
  return out;
}

}  // namespace tap
