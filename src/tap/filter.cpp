// The filter's rule set. Every test works on the frame's bytes in place:
// one decision per game packet, with no allocation and no copy.
#include "tap/filter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tap/cidr.h"
#include "tap/constants.h"

namespace tap {

namespace {

// A view into one frame: the pointers and the payload borrow the frame's bytes and hold only as
// long as those do. parseIPv4 fills it in, and only when it returns true.
struct IPv4Packet {
  std::uint8_t protocol = 0;
  const std::uint8_t* src = nullptr;
  const std::uint8_t* dst = nullptr;
  base::ByteView payload;
};

// Reads two bytes in network order with no bounds check, so callers test the length first.
std::uint16_t U16(base::ByteView b, std::size_t at) { return base::U16BE(b.data() + at); }

bool isUnspecified(const std::uint8_t* ip4) { return (ip4[0] | ip4[1] | ip4[2] | ip4[3]) == 0; }

bool Equal4(const std::uint8_t* ip4, const std::array<std::uint8_t, 4>& want) {
  return std::equal(want.begin(), want.end(), ip4);
}

bool isBroadcastIP(const std::uint8_t* ip4) {
  return Equal4(ip4, kLimitedBroadcast) || Equal4(ip4, kTunnelBroadcast);
}

bool isWindowsNoisePort(std::uint16_t port) {
  return std::find(kWindowsNoisePorts.begin(), kWindowsNoisePorts.end(), port) != kWindowsNoisePorts.end();
}

// The length test comes first because the fixed offsets below are read unchecked.
bool isVivuroARP(base::ByteView f) {
  if (f.size() < kARPFrameMin) return false;
  if (U16(f, kEthTypeOffset) != kEthTypeARP) return false;
  if (U16(f, 14) != kARPHardwareEthernet || U16(f, 16) != kEthTypeIPv4) return false;
  if (f[18] != kARPHardwareLength || f[19] != kARPProtocolLength) return false;
  const std::uint16_t op = U16(f, 20);
  if (op != kARPRequest && op != kARPReply) return false;
  if (!InTunnelSubnet(f.data() + kARPTargetIPOffset)) return false;
  const std::uint8_t* sender = f.data() + kARPSenderIPOffset;
  return InTunnelSubnet(sender) || isUnspecified(sender);
}

bool parseIPv4(base::ByteView f, IPv4Packet* out) {
  if (f.size() < kIPv4FrameMin || U16(f, kEthTypeOffset) != kEthTypeIPv4) return false;
  const std::uint8_t vihl = f[kEthHeaderSize];
  if ((vihl >> 4) != kIPv4Version) return false;
  // The low four bits count 32-bit words, so 5 means a 20-byte header and 15 the longest, 60
  // bytes.
  const std::size_t header = std::size_t{vihl & 0x0Fu} * 4;
  if (header < kIPv4HeaderMin || header > f.size() - kEthHeaderSize) return false;
  // The IP total length, not the frame size, ends the payload, because Ethernet pads short frames.
  // A 60-byte frame with total 28 and a 20-byte header yields 8 payload bytes, and the 18 bytes of
  // padding stay out.
  const std::size_t total = U16(f, 16);
  if (total < header || f.size() < total + kEthHeaderSize) return false;
  // Later fragments carry no transport header, so their data would be misread as ports.
  if ((U16(f, 20) & kIPv4FragmentOffsetMask) != 0) return false;
  // Protocol and addresses sit ahead of any IP options, so their offsets hold for every header
  // length.
  out->protocol = f[23];
  out->src = f.data() + 26;
  out->dst = f.data() + 30;
  out->payload = f.subspan(kEthHeaderSize + header, total - header);
  return true;
}

}  // namespace

// The set has one bit for each 16-bit value, so no port can index outside it; Allow is noexcept
// and depends on that.
Filter::Filter(std::span<const std::uint16_t> ports) {
  for (std::uint16_t p : ports) {
    if (p != 0) ports_.set(p);
  }
}

std::vector<std::uint16_t> Filter::Ports() const {
  std::vector<std::uint16_t> out;
  // The index is wider than a port: a 16-bit one would wrap to 0 after 65535 and never end the
  // loop.
  for (std::size_t p = 1; p < ports_.size(); ++p) {
    if (ports_.test(p)) out.push_back(static_cast<std::uint16_t>(p));
  }
  return out;
}

bool Filter::Allow(base::ByteView frame) const noexcept {
  if (isVivuroARP(frame)) return true;
  IPv4Packet ip;
  if (!parseIPv4(frame, &ip)) return false;
  const bool both_in_subnet = InTunnelSubnet(ip.src) && InTunnelSubnet(ip.dst);
  switch (ip.protocol) {
    case kProtoICMP:
      return both_in_subnet;
    case kProtoTCP: {
      if (!both_in_subnet || ip.payload.size() < kTCPPortsSize) return false;
      return !isWindowsNoisePort(U16(ip.payload, 0)) && !isWindowsNoisePort(U16(ip.payload, 2));
    }
    case kProtoUDP: {
      if (ip.payload.size() < kUDPHeaderSize) return false;
      const std::uint16_t src_port = U16(ip.payload, 0);
      const std::uint16_t dst_port = U16(ip.payload, 2);
      const bool game = IsGamePort(src_port) || IsGamePort(dst_port);
      // This must precede the broadcast test, which would otherwise let noise broadcasts through.
      if (!game && (isWindowsNoisePort(src_port) || isWindowsNoisePort(dst_port))) return false;
      if (isBroadcastIP(ip.dst)) return true;
      if (game) return true;
      return both_in_subnet;
    }
    default:
      return false;
  }
}

Filter NewFilter(std::span<const std::uint16_t> ports) { return Filter(ports); }

base::Result<base::Bytes> Filtered::ReadFrame(const base::Token& token) {
  for (;;) {
    auto frame = dev_.ReadFrame(token);
    // Errors leave the loop too, so cancellation or closing reported by the wrapped device ends
    // the wait.
    if (!frame || filter_.Allow(*frame)) return frame;
  }
}

base::Error Filtered::WriteFrame(const base::Token& token, base::ByteView frame) {
  if (!filter_.Allow(frame)) return {};
  return dev_.WriteFrame(token, frame);
}

base::Result<std::size_t> Filtered::ReadFrames(const base::Token& token, std::vector<base::Bytes>& frames) {
  for (;;) {
    TRY_ASSIGN(const std::size_t n, dev_.ReadFrames(token, frames));
    // The allowed frames move to the front; the rejected ones' buffers go
    // behind them to be reused.
    std::size_t kept = 0;
    // Allowed frames keep their order. With A B C D read and only B and D allowed, the swaps give
    // B A C D, then B D C A, and the result is 2.
    for (std::size_t i = 0; i < n; ++i) {
      if (!filter_.Allow(frames[i])) continue;
      if (kept != i) std::swap(frames[kept], frames[i]);
      ++kept;
    }
    // A batch with nothing allowed leads to another read, since a count of 0 would break the
    // ReadFrames contract.
    if (kept > 0) return kept;
  }
}

base::Error Filtered::WriteFrames(const base::Token& token, std::span<const base::ByteView> frames) {
  // Small batches are the common case; they are sorted without allocating.
  constexpr std::size_t kInline = 64;
  std::array<base::ByteView, kInline> inline_allowed;
  std::vector<base::ByteView> more;
  std::size_t n = 0;
  for (base::ByteView frame : frames) {
    if (!filter_.Allow(frame)) continue;
    if (n < kInline) {
      inline_allowed[n++] = frame;
      continue;
    }
    // The 65th allowed frame moves the first 64 over, in order. From then on n stays at 64 and
    // later frames go straight to the vector.
    if (more.empty()) more.assign(inline_allowed.begin(), inline_allowed.end());
    more.push_back(frame);
  }
  if (!more.empty()) return dev_.WriteFrames(token, more);
  if (n == 0) return {};
  return dev_.WriteFrames(token, std::span<const base::ByteView>(inline_allowed.data(), n));
}

// The wrapper holds its own copy of the filter, so the ports need to last only for this call.
std::unique_ptr<Filtered> NewFiltered(Device& device, std::span<const std::uint16_t> ports) {
  return std::make_unique<Filtered>(device, NewFilter(ports));
}

}  // namespace tap
