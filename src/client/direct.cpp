// The direct path: probes to a connected peer's addresses, the sealed echo
// requests that test them, the one function that moves a peer's path
// between the relay and the direct address, and the dispatch of every
// datagram that reaches the relay client's socket straight from a peer.
//
// A probe proves only that its sender knows the room's label, which every
// member and the rendezvous service do. So a probe only proposes an
// address (the candidate); it never aims the path anywhere, and never keeps
// it alive. What does is an authentic datagram sealed under the pair's
// session (0xD3) arriving from an address: that address becomes the one
// sends go to, and such datagrams alone keep it fresh. On every probe cycle
// a sealed echo request goes to the addresses known for a peer on the
// relay, and to the confirmed address of a peer already direct, so that
// the sealed answer turns the path on, and keeps an idle path fresh.
#include "base/log.h"
#include "client/internal/engine.h"
#include "crypto/constants.h"

namespace client {

bool meshEngine::sendDirectProbe(const std::shared_ptr<meshPeer>& peer) {
  std::array<std::uint8_t, 8> random{};
  if (base::CryptoRandom(random)) return false;
  const std::uint64_t nonce = base::U64BE(random.data());
  // The confirmed address, the candidate and the one the server observed,
  // each once.
  std::vector<net::UDPAddr> targets;
  std::shared_ptr<crypto::Session> session;
  bool direct_only = false;
  {
    std::lock_guard lock(peer->mu);
    for (const std::optional<net::UDPAddr>& a : {peer->directAddr, peer->candidateAddr, peer->external}) {
      if (!usableUDPAddr(a)) continue;
      const std::string text = a->ToString();
      if (std::none_of(targets.begin(), targets.end(),
                       [&](const net::UDPAddr& t) { return t.ToString() == text; })) {
        targets.push_back(*a);
      }
    }
    // A peer known only from its datagrams has no address yet: nothing is
    // sent, and nothing counts as a probe out (so its own first probe is
    // met with one at once).
    if (targets.empty()) return false;
    peer->probeNonce = nonce;
    peer->probeSent = base::Now();
    peer->probeAnswered = false;
    session = peer->sess;
    direct_only = peer->directFresh(*peer->probeSent);
  }
  const base::Bytes probe = sealDirectProbe(kDirectProbeRequest, nonce, probeKey_, localPub_);
  // Send errors are left to the next probe cycle. A fresh path needs its
  // own address kept fresh only (targets[0] is the confirmed address).
  for (std::size_t i = 0; i < targets.size(); ++i) {
    (void)transport_->SendDirect(targets[i], probe);
    if (session && (!direct_only || i == 0)) sendDirectEcho(*peer, session, targets[i]);
  }
  return true;
}

void meshEngine::sendDirectEcho(meshPeer& peer, const std::shared_ptr<crypto::Session>& session,
                                const net::UDPAddr& to) {
  const auto header = frameHeader(kPayloadEchoRequest, nextSeq(), unixNanos());
  base::Bytes out(kMeshHeaderSize + crypto::Session::SealedSize(header.size()));
  out[0] = kDirectEncrypted;
  std::copy(localPub_.begin(), localPub_.end(), out.begin() + 1);
  base::Result<std::size_t> sealed = base::Error(crypto::ErrDecryptFailed);
  {
    std::lock_guard seal_lock(peer.sendMu);
    sealed = session->SealDatagramInto(std::span(out).subspan(kMeshHeaderSize), {header});
  }
  if (!sealed) return;
  out.resize(kMeshHeaderSize + *sealed);
  (void)transport_->SendDirect(to, out);
}

bool meshEngine::moveDirect(meshPeer& peer, DirectMove move, base::TimePoint now, const net::UDPAddr* from) {
  const DirectState before = peer.direct;
  if (move == DirectMove::kConfirmed) {
    peer.directAddr = *from;
    peer.lastDirectRecv = now;
    peer.direct = DirectState::kDirect;
  } else {
    peer.direct = DirectState::kRelay;
  }
  if (peer.direct == before) return false;
  const bool direct = peer.direct == DirectState::kDirect;
  switch (move) {
    case DirectMove::kConfirmed:
      base::log::Info(kLogDirectUpgraded,
                      {{"peer", peer.pubHex}, {"addr", from->ToString()}, {"rtt", peer.directRTT}});
      break;
    case DirectMove::kSendStale:
      base::log::Info(kLogDirectTimedOut, {{"peer", peer.pubHex}});
      break;
    case DirectMove::kTickStale:
      base::log::Info(kLogDirectIdle, {{"peer", peer.pubHex}});
      break;
    case DirectMove::kSendFailed:
    case DirectMove::kReRegistered:
      break;
  }
  post(transportNotice(peer, direct));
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
      peer->candidateAddr = from;
      probe_back = peer->connected() && peer->direct == DirectState::kRelay &&
                   (!peer->probeBackSent || now - *peer->probeBackSent >= kProbeBackOff);
      if (probe_back) peer->probeBackSent = now;
    }
    // Answered wherever it came from, session or not: the asker learns
    // whether it can reach us. This side tests the address it proposes with
    // a sealed echo request (the probe back) and goes there only on a
    // sealed answer.
    (void)transport_->SendDirect(from,
                                 sealDirectProbe(kDirectProbeReply, probe->nonce, probeKey_, localPub_));
    if (probe_back) sendDirectProbe(peer);
    return;
  }

  // A reply to the probe this node has out says that the hole towards its
  // source is open: the address is tested at once rather than at the next
  // probe cycle. Each probe's answer does this once.
  std::shared_ptr<crypto::Session> session;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->probeSent || probe->nonce != peer->probeNonce || peer->probeAnswered) return;
    peer->candidateAddr = from;
    peer->probeAnswered = true;  // a copy of the same reply tests nothing new
    if (peer->direct == DirectState::kRelay) session = peer->sess;
  }
  if (session) sendDirectEcho(*peer, session, from);
  emitPeers();
}

}  // namespace client
