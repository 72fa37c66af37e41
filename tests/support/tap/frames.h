// Builders of the Ethernet frames that tests feed to devices and to the
// game-port filter: ARP, and IPv4 carrying UDP, TCP or ICMP, with correct
// IPv4 header checksums so that a real kernel accepts them too. Tests that
// need a malformed frame build a good one and then change its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace taptest {

using MAC = std::array<std::uint8_t, 6>;
using IP4 = std::array<std::uint8_t, 4>;

inline constexpr MAC kBroadcastMAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr MAC kPeerMAC = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
inline constexpr std::uint16_t kEthIPv4 = 0x0800;
inline constexpr std::uint16_t kEthARP = 0x0806;
inline constexpr std::uint16_t kEthIPv6 = 0x86DD;
inline constexpr std::uint16_t kEthVLAN = 0x8100;

inline base::Bytes Ethernet(const MAC& dst, const MAC& src, std::uint16_t type, base::ByteView payload) {
  base::Bytes f(14 + payload.size());
  for (std::size_t i = 0; i < 6; ++i) {
    f[i] = dst[i];
    f[6 + i] = src[i];
  }
  base::PutU16BE(f.data() + 12, type);
  for (std::size_t i = 0; i < payload.size(); ++i) f[14 + i] = payload[i];
  return f;
}

// A 42-byte ARP frame (Ethernet, IPv4), broadcast for a request.
inline base::Bytes ARPFrame(std::uint16_t op, const MAC& sender_mac, const IP4& sender_ip,
                            const IP4& target_ip, const MAC& target_mac = {}) {
  base::Bytes a(28);
  base::PutU16BE(a.data(), 1);
  base::PutU16BE(a.data() + 2, kEthIPv4);
  a[4] = 6;
  a[5] = 4;
  base::PutU16BE(a.data() + 6, op);
  for (std::size_t i = 0; i < 6; ++i) {
    a[8 + i] = sender_mac[i];
    a[18 + i] = target_mac[i];
  }
  for (std::size_t i = 0; i < 4; ++i) {
    a[14 + i] = sender_ip[i];
    a[24 + i] = target_ip[i];
  }
  return Ethernet(op == 1 ? kBroadcastMAC : target_mac, sender_mac, kEthARP, a);
}

inline std::uint16_t InternetChecksum(base::ByteView b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += base::U16BE(b.data() + i);
  if (b.size() % 2 != 0) sum += std::uint32_t{b.back()} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

struct IPv4Header {
  std::uint8_t protocol = 17;
  IP4 src{};
  IP4 dst{};
  // Flags and fragment offset as they appear in bytes 6-7 of the header.
  std::uint16_t fragment = 0;
  // Extra header bytes (IPv4 options), a multiple of 4.
  std::size_t options = 0;
};

// An IPv4 packet with a correct header checksum around `l4`.
inline base::Bytes IPv4Packet(const IPv4Header& h, base::ByteView l4) {
  const std::size_t header = 20 + h.options;
  base::Bytes p(header + l4.size());
  p[0] = static_cast<std::uint8_t>(0x40 | (header / 4));
  base::PutU16BE(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  base::PutU16BE(p.data() + 6, h.fragment);
  p[8] = 64;
  p[9] = h.protocol;
  for (std::size_t i = 0; i < 4; ++i) {
    p[12 + i] = h.src[i];
    p[16 + i] = h.dst[i];
  }
  for (std::size_t i = 20; i < header; ++i) p[i] = 1;  // NOP options
  base::PutU16BE(p.data() + 10, InternetChecksum(base::ByteView(p).first(header)));
  for (std::size_t i = 0; i < l4.size(); ++i) p[header + i] = l4[i];
  return p;
}

// A UDP datagram (checksum 0: none) in an IPv4 frame.
inline base::Bytes UDPFrame(const IP4& src, std::uint16_t sport, const IP4& dst, std::uint16_t dport,
                            base::ByteView payload = base::AsBytes("game"),
                            const MAC& dst_mac = kBroadcastMAC, const MAC& src_mac = kPeerMAC,
                            IPv4Header h = {}) {
  base::Bytes u(8 + payload.size());
  base::PutU16BE(u.data(), sport);
  base::PutU16BE(u.data() + 2, dport);
  base::PutU16BE(u.data() + 4, static_cast<std::uint16_t>(u.size()));
  for (std::size_t i = 0; i < payload.size(); ++i) u[8 + i] = payload[i];
  h.protocol = 17;
  h.src = src;
  h.dst = dst;
  return Ethernet(dst_mac, src_mac, kEthIPv4, IPv4Packet(h, u));
}

// A bare 20-byte TCP SYN segment in an IPv4 frame.
inline base::Bytes TCPFrame(const IP4& src, std::uint16_t sport, const IP4& dst, std::uint16_t dport) {
  base::Bytes t(20);
  base::PutU16BE(t.data(), sport);
  base::PutU16BE(t.data() + 2, dport);
  t[12] = 0x50;
  t[13] = 0x02;
  IPv4Header h;
  h.protocol = 6;
  h.src = src;
  h.dst = dst;
  return Ethernet(kBroadcastMAC, kPeerMAC, kEthIPv4, IPv4Packet(h, t));
}

// An IPv4 frame of any protocol with `l4` as its payload.
inline base::Bytes IPFrame(std::uint8_t protocol, const IP4& src, const IP4& dst, base::ByteView l4) {
  IPv4Header h;
  h.protocol = protocol;
  h.src = src;
  h.dst = dst;
  return Ethernet(kBroadcastMAC, kPeerMAC, kEthIPv4, IPv4Packet(h, l4));
}

}  // namespace taptest
