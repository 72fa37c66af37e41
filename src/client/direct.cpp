// The direct path: probes to a connected peer's addresses, the answers that
// turn the path on and measure it, and the dispatch of every datagram that
// reaches the relay client's socket straight from a peer.
//
// A probe proves only that its sender knows the room's label, which every
// member and the rendezvous service do. So a probe may aim the path at a
// new address only while no path is in use (a request) or when it answers
// the probe this node has out (a reply carrying its nonce); any other
// probe can at most keep alive the path it arrived on. Sealed datagrams
// (0xD3) prove the peer itself and move the path wherever they come from.
#include "base/log.h"
#include "client/internal/engine.h"

namespace client {

bool meshEngine::sendDirectProbe(const std::shared_ptr<meshPeer>& peer) {
  std::array<std::uint8_t, 8> random{};
  if (base::CryptoRandom(random)) return false;
  const std::uint64_t nonce = base::U64BE(random.data());
  std::optional<net::UDPAddr> external;
  std::optional<net::UDPAddr> direct;
  {
    std::lock_guard lock(peer->mu);
    external = peer->external;
    direct = peer->directAddr;
    if (!usableUDPAddr(direct)) direct.reset();
    if (!usableUDPAddr(external) || (direct && direct->ToString() == external->ToString())) external.reset();
    // A peer known only from its datagrams has no address yet: nothing is
    // sent, and nothing counts as a probe out (so its own first probe is
    // met with one at once).
    if (!direct && !external) return false;
    peer->probeNonce = nonce;
    peer->probeSent = base::Now();
  }
  const base::Bytes probe = sealDirectProbe(kDirectProbeRequest, nonce, probeKey_, localPub_);
  // Send errors are left to the next probe cycle.
  if (direct) (void)transport_->SendDirect(*direct, probe);
  if (external) (void)transport_->SendDirect(*external, probe);
  return true;
}

void meshEngine::handleDirectPacket(const net::UDPAddr& from, base::ByteView data) {
  if (data.size() <= kKeySize || !usableUDPAddr(from)) return;
  const std::uint8_t type = data[0];
  if (type == kDirectEncrypted) {
    if (data.size() < kMeshHeaderSize) return;
    Key32 key{};
    std::copy_n(data.begin() + 1, kKeySize, key.begin());
    if (key == localPub_) return;
    auto peer = findPeer(key);
    if (!peer) return;
    handleEncryptedData(peer, data.subspan(kMeshHeaderSize), true, from, nullptr);
    return;
  }
  if (type != kDirectProbeRequest && type != kDirectProbeReply) return;

  const std::optional<DirectProbe> probe = openDirectProbe(data, probeKey_);
  if (!probe || probe->sender == localPub_) return;
  auto peer = findPeer(probe->sender);
  if (!peer) return;
  const base::TimePoint now = base::Now();

  if (type == kDirectProbeRequest) {
    bool probe_back = false;
    {
      std::lock_guard lock(peer->mu);
      const bool same_path = peer->directAddr && *peer->directAddr == from;
      if (!peer->directActive || same_path) {
        peer->directAddr = from;
        peer->lastDirectRecv = now;
        peer->lastSeen = now;
      }
      probe_back = peer->sess && !peer->directActive &&
                   (!peer->probeBackSent || now - *peer->probeBackSent >= kProbeBackOff);
      if (probe_back) peer->probeBackSent = now;
    }
    // Answered wherever it came from, session or not: the asker learns
    // whether it can reach us, and this side switches only on an answer to
    // its own probe.
    (void)transport_->SendDirect(from,
                                 sealDirectProbe(kDirectProbeReply, probe->nonce, probeKey_, localPub_));
    if (probe_back) sendDirectProbe(peer);
    return;
  }

  bool upgraded = false;
  base::Duration rtt{};
  {
    std::lock_guard lock(peer->mu);
    const bool answers_ours = peer->probeSent && probe->nonce == peer->probeNonce;
    const bool same_path = peer->directAddr && *peer->directAddr == from;
    if (!answers_ours && !same_path) return;
    upgraded = !peer->directActive;
    peer->directAddr = from;
    peer->lastDirectRecv = now;
    peer->lastSeen = now;
    peer->directActive = true;
    if (answers_ours) peer->directRTT = now - *peer->probeSent;
    rtt = peer->directRTT;
    if (upgraded) post(transportNotice(*peer, true));
  }
  if (upgraded) {
    base::log::Info(kLogDirectUpgraded, {{"peer", peer->pubHex}, {"addr", from.ToString()}, {"rtt", rtt}});
    deliverNotices();
  }
  emitPeers();
}

}  // namespace client
