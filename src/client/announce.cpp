// This node's own addresses, announced to every peer whose tunnel comes up.
// A member that restarts comes back under a new key with the same Ethernet
// address, and the others go on sending its unicast frames to the record
// of its old key until that expires, many seconds later. A gratuitous ARP
// for the tunnel address, sent through the new tunnel alone (never to the
// local device), re-points their switching at once, and their stacks'
// caches with it.
#include <algorithm>

#include "client/internal/engine.h"
#include "tap/constants.h"

namespace client {

namespace {

constexpr std::uint64_t kMACKnown = std::uint64_t{1} << 48;

std::uint64_t PackMAC(base::ByteView mac) {
  std::uint64_t v = kMACKnown;
  for (std::size_t i = 0; i < kEthernetAddrSize; ++i)
    v |= std::uint64_t{mac[i]} << (8 * (kEthernetAddrSize - 1 - i));
  return v;
}

MAC UnpackMAC(std::uint64_t v) {
  MAC m{};
  for (std::size_t i = 0; i < kEthernetAddrSize; ++i)
    m[i] = static_cast<std::uint8_t>(v >> (8 * (kEthernetAddrSize - 1 - i)));
  return m;
}

}  // namespace

base::Bytes gratuitousARP(const MAC& mac, const std::array<std::uint8_t, 4>& ip) {
  base::Bytes f(tap::kARPFrameMin, 0);
  std::fill_n(f.begin(), kEthernetAddrSize, 0xFF);
  std::copy(mac.begin(), mac.end(), f.begin() + kEthernetAddrSize);
  base::PutU16BE(f.data() + tap::kEthTypeOffset, tap::kEthTypeARP);
  std::uint8_t* a = f.data() + kEthernetHeaderSize;
  base::PutU16BE(a, tap::kARPHardwareEthernet);
  base::PutU16BE(a + 2, tap::kEthTypeIPv4);
  a[4] = tap::kARPHardwareLength;
  a[5] = tap::kARPProtocolLength;
  base::PutU16BE(a + 6, tap::kARPRequest);
  // Sender and target protocol address are both our own; the target
  // hardware address stays zero.
  std::copy(mac.begin(), mac.end(), a + 8);
  std::copy(ip.begin(), ip.end(), a + 14);
  std::copy(ip.begin(), ip.end(), a + 24);
  return f;
}

void meshEngine::noteLocalSource(base::ByteView frame) {
  if (frame.size() < kEthernetHeaderSize || (frame[kEthernetAddrSize] & 1) != 0) return;
  const std::uint64_t v = PackMAC(frame.subspan(kEthernetAddrSize, kEthernetAddrSize));
  if (localMAC_.load(std::memory_order_relaxed) != v) localMAC_.store(v, std::memory_order_relaxed);
}

std::optional<MAC> meshEngine::localMAC() const {
  // What the local stack really sends from comes first; the adapter's own
  // address covers a node that has sent nothing yet (a fresh restart).
  if (const std::uint64_t v = localMAC_.load(std::memory_order_relaxed); v != 0) return UnpackMAC(v);
  if (dev_) return tap::HardwareAddressOf(*dev_);
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> meshEngine::localTunnelIP() const {
  return cidrIPv4(cfg_.AutoRole ? slotCIDR(cfg_.TAP.CIDR, localSlot_.load()) : cfg_.TAP.CIDR);
}

void meshEngine::announceSelf(const std::shared_ptr<meshPeer>& peer) {
  const auto mac = localMAC();
  const auto ip = localTunnelIP();
  if (!mac || !ip) return;
  (void)sendEncryptedToPeer(peer, kPayloadFrame, nextSeq(), unixNanos(), gratuitousARP(*mac, *ip));
}

}  // namespace client
