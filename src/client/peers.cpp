// The peer table and the handshakes: rosters bring peers in, the
// initiator's first message and the responder's answer travel through the
// relay, and every tunnel that comes up or goes away is counted, which
// drives the run's status and the LiveControl handle.
//
// Who may change a peer's member identifier (where relayed datagrams go):
// the roster, and datagrams that proved they came from the key's holder (a
// first message that read, a sealed datagram that opened). A datagram that
// merely names a key changes nothing, or anyone in the room could redirect
// another member's traffic to itself.
#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "base/log.h"
#include "client/internal/engine.h"
#include "crypto/constants.h"

namespace client {

namespace {

bool allZero(const wire::Identifier& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void meshEngine::applyRoster(const wire::Roster& roster) {
  // A roster that arrives while the engine is being torn down changes
  // nothing: its tunnels are going anyway.
  if (ctx_.Cancelled()) return;
  const std::vector<wire::Peer> entries = dedupeRoster(roster.Peers);
  const base::TimePoint now = base::Now();
  const bool may_start_early = eagerHandshake_.has_value() && !configuredResponder(cfg_.Identity.Role);
  std::vector<std::shared_ptr<meshPeer>> start;
  std::vector<std::shared_ptr<meshPeer>> eager;
  std::vector<std::shared_ptr<meshPeer>> probe;
  std::vector<std::shared_ptr<meshPeer>> claims;
  {
    std::unique_lock lock(mu_);
    noteCreatorLocked(roster);
    std::unordered_set<Key32, KeyHash> present;
    for (const wire::Peer& e : entries) {
      const Key32& key = e.Key;
      if (key == localPub_) continue;
      if (pinned_ && key != *pinned_) continue;
      present.insert(key);
      const std::optional<net::UDPAddr> addr =
          e.Addr.valid() ? std::optional<net::UDPAddr>(e.Addr) : std::nullopt;

      if (auto it = peers_.find(key); it != peers_.end()) {
        const std::shared_ptr<meshPeer>& peer = it->second;
        bool want = false;
        bool silent = false;
        {
          std::lock_guard peer_lock(peer->mu);
          peer->vouched = true;
          // A slot claim that came before the server listed the member is
          // judged now.
          if (!peer->listed && peer->claimPending) claims.push_back(peer);
          peer->listed = true;
          // Set before the arrival is judged: whoever the first roster
          // lists was there when the session began. A newcomer's tunnel
          // often comes up before a later roster lists it, and that roster
          // tells its arrival.
          if (!startRosterApplied_) peer->atStart = true;
          noteArrivalLocked(*peer);
          if (peer->handshake == HandshakeState::kConfirming && e.ID == peer->pendingID &&
              e.ID != peer->peerID) {
            // The server names the member who asked for the pending
            // session: it re-registered, and that session is the one to
            // keep. Its handshake already arrived, so no new one is needed.
            HandshakeStep step;
            step.to = HandshakeState::kEstablished;
            moveHandshakeLocked(*peer, std::move(step), now);
          }
          // A zero identifier was never known (the record came from a
          // datagram), so learning one is not a reconnection.
          const bool changed = !allZero(peer->peerID) && e.ID != peer->peerID;
          peer->peerID = e.ID;
          // A tunnel still on the relay is probed at the address the roster
          // brings the moment it is new, not at the next probe cycle.
          if (usableUDPAddr(addr) && peer->external != addr && peer->connected() &&
              peer->direct == DirectState::kRelay && !changed) {
            probe.push_back(peer);
          }
          if (usableUDPAddr(addr)) peer->external = addr;
          peer->inRoster = true;
          peer->lastSeen = now;
          if (changed) {
            HandshakeStep gone;  // back to kIdle: the old registration's tunnel is gone
            moveHandshakeLocked(*peer, std::move(gone), now);
            want = peer->initiator;
          } else {
            want = peer->initiator && (peer->handshake == HandshakeState::kIdle);
          }
          silent = !peer->initiator && peer->handshake == HandshakeState::kIdle && peer->lastMsg1.empty();
        }
        if (want) start.push_back(peer);
        if (silent && may_start_early) eager.push_back(peer);
        continue;
      }

      if (!makeRoomLocked(&entries)) {
        warnLimited(kLogPeerTableFull, pubHex(key), {});
        continue;
      }
      const bool initiator = decideInitiator(cfg_.Identity.Role, localPub_, key);
      auto peer = std::make_shared<meshPeer>(key, initiator);
      peer->peerID = e.ID;
      peer->external = addr;
      peer->inRoster = true;
      peer->vouched = true;
      peer->listed = true;
      peer->atStart = !startRosterApplied_;
      peer->lastSeen = now;
      peers_.emplace(key, peer);
      if (initiator) {
        start.push_back(peer);
      } else if (may_start_early) {
        eager.push_back(peer);
      }
      base::log::Info(kLogPeerDiscovered, {{"peer", peer->pubHex},
                                           {"initiator", initiator},
                                           {"external", addr ? addr->ToString() : std::string()}});
    }
    for (auto& [key, peer] : peers_) {
      if (present.contains(key)) continue;
      std::lock_guard peer_lock(peer->mu);
      peer->inRoster = false;
    }
    if (!startRosterApplied_) {
      // Whoever the first roster lists, or reached us before it, was in the
      // room when the session began.
      for (auto& [key, peer] : peers_) {
        std::lock_guard peer_lock(peer->mu);
        peer->atStart = true;
      }
      startRosterApplied_ = true;
    }
  }
  deliverNotices();
  for (const auto& peer : claims) judgeSlotClaim(peer);
  for (const auto& peer : start) startInitiatorHandshake(peer);
  for (const auto& peer : probe) (void)sendDirectProbe(peer);
  if (!eager.empty()) scheduleEagerHandshakes(std::move(eager));
}

void meshEngine::noteCreatorLocked(const wire::Roster& roster) {
  if (!roster.Creator) return;
  const Key32& named = *roster.Creator;
  if (std::all_of(named.begin(), named.end(), [](std::uint8_t b) { return b == 0; })) return;
  if (!creatorKey_) {
    creatorKey_ = named;
  } else if (*creatorKey_ != named) {
    // A service that restarted knows as creator whoever registered first;
    // that is no reason to take a delete from them.
    warnLimited(kLogCreatorChanged, pubHex(named), {{"kept", pubHex(*creatorKey_)}});
  }
}

void meshEngine::restartHandshakes() {
  if (ctx_.Cancelled()) return;
  const base::TimePoint now = base::Now();
  std::vector<std::shared_ptr<meshPeer>> start;
  {
    std::unique_lock lock(mu_);
    for (auto& [key, peer] : peers_) {
      std::lock_guard peer_lock(peer->mu);
      HandshakeStep gone;  // back to kIdle: no tunnel of the old identifier is of use
      moveHandshakeLocked(*peer, std::move(gone), now);
      start.push_back(peer);
    }
  }
  deliverNotices();
  base::log::Info(kLogSelfChanged, {{"peers", start.size()}});
  // Whoever started, the handshake race rule leaves one session per pair.
  for (const auto& peer : start) startInitiatorHandshake(peer);
}

void meshEngine::scheduleEagerHandshakes(std::vector<std::shared_ptr<meshPeer>> peers) {
  spawn([this, peers = std::move(peers)] {
    if (ctx_.Wait(*eagerHandshake_)) return;
    for (const auto& peer : peers) {
      // Gone from the table, or heard from meanwhile: nothing to hurry.
      if (findPeer(peer->staticPub) != peer) continue;
      {
        std::lock_guard lock(peer->mu);
        if (peer->handshake != HandshakeState::kIdle || !peer->lastMsg1.empty()) continue;
      }
      // Should the peer start its own meanwhile, the handshake race rule
      // (the smaller key keeps its own handshake) leaves one session.
      startInitiatorHandshake(peer);
    }
  });
}

bool meshEngine::makeRoomLocked(const std::vector<wire::Peer>* keep) {
  if (peers_.size() < kMaxPeers) return true;
  // Only a roster may push a record out, and only one the roster does not
  // list and that carries no tunnel: records that datagrams made up.
  if (keep == nullptr) return false;
  std::unordered_set<Key32, KeyHash> listed;
  for (const wire::Peer& e : *keep) listed.insert(e.Key);
  std::shared_ptr<meshPeer> victim;
  base::TimePoint oldest = base::TimePoint::max();
  for (const auto& [key, peer] : peers_) {
    if (listed.contains(key)) continue;
    std::lock_guard peer_lock(peer->mu);
    if (peer->connected()) continue;
    if (peer->lastSeen < oldest) {
      oldest = peer->lastSeen;
      victim = peer;
    }
  }
  if (!victim) return false;
  removePeerLocked(victim->staticPub);
  return true;
}

void meshEngine::removePeerLocked(const Key32& key, bool left) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  bool had_tunnel = false;
  bool known = false;
  bool listed = false;
  {
    std::lock_guard peer_lock(it->second->mu);
    had_tunnel = it->second->connected();
    known = it->second->everConnected;
    listed = it->second->listed;
  }
  // Told before the status that may follow, so that the leave comes first.
  if (left && known && listed)
    post(Notice{Notice::Kind::kPeerLeft, StatusConnecting, it->second->pubHex, false});
  macTable_.RemovePeer(key);
  peers_.erase(it);
  if (had_tunnel) tunnelCountChangedLocked(false, left);
}

std::shared_ptr<meshPeer> meshEngine::ensurePeer(const Key32& key) {
  const base::TimePoint now = base::Now();
  {
    // Every datagram passes here: the common case needs only the read side.
    std::shared_lock lock(mu_);
    if (auto it = peers_.find(key); it != peers_.end()) {
      std::lock_guard peer_lock(it->second->mu);
      it->second->lastSeen = now;
      return it->second;
    }
  }
  std::unique_lock lock(mu_);
  if (auto it = peers_.find(key); it != peers_.end()) {
    std::lock_guard peer_lock(it->second->mu);
    it->second->lastSeen = now;
    return it->second;
  }
  if (!makeRoomLocked(nullptr)) {
    warnLimited(kLogPeerTableFull, pubHex(key), {});
    return nullptr;
  }
  // The configured role is not consulted for a peer first met through a
  // datagram; should the roster's view differ, the handshake race rule
  // (the smaller key keeps its own handshake) settles it.
  auto peer = std::make_shared<meshPeer>(key, keySortsFirst(localPub_, key));
  peer->inRoster = true;
  peer->lastSeen = now;
  peers_.emplace(key, peer);
  return peer;
}

void meshEngine::startInitiatorHandshake(const std::shared_ptr<meshPeer>& peer) {
  auto eph = crypto::GenerateKey();
  if (!eph) return;
  auto state = std::make_shared<InitiatorHandshake>();
  state->config.Initiator = true;
  state->config.Prologue = base::ToBytes(kPrologue);
  state->config.PSK = psk_;
  state->config.Static = localKey_;
  state->config.RemoteStatic = base::Bytes(peer->staticPub.begin(), peer->staticPub.end());
  state->config.Ephemeral = std::move(*eph);
  const auto announcement = slotPayload();
  state->payload.assign(announcement.begin(), announcement.end());
  auto hs = crypto::NewHandshake(state->config);
  if (!hs) return;
  auto written = hs->WriteMessage(state->payload);
  if (!written) return;
  state->msg1 = std::move(written->message);

  wire::Identifier dest{};
  {
    std::unique_lock engine_lock(mu_);
    std::lock_guard lock(peer->mu);
    // The peer's own handshake may have brought the tunnel up meanwhile.
    if (peer->connected()) return;
    HandshakeStep step;
    step.to = HandshakeState::kInitiated;
    step.started = state;
    moveHandshakeLocked(*peer, std::move(step), base::Now());
    dest = peer->peerID;
  }
  sendRelayEnvelope(kMeshHandshake1, state->msg1, dest);
}

void meshEngine::handleHS1(const std::shared_ptr<meshPeer>& peer, base::ByteView msg,
                           const wire::Identifier& sender) {
  base::Bytes cached;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->lastMsg1.empty() && base::Equal(peer->lastMsg1, msg) && !peer->hsMsg2.empty()) {
      cached = peer->hsMsg2;
    } else if (peer->handshake == HandshakeState::kInitiated && keySortsFirst(localPub_, peer->staticPub)) {
      // Both sides started a handshake. The smaller key keeps its own; the
      // other side answers it, so both end with the same session.
      return;
    }
  }
  if (!cached.empty()) {
    // A retransmission: the same answer again, never a second session. It
    // goes to whoever asked, which may be a new registration of the peer
    // that the roster does not show yet.
    sendRelayEnvelope(kMeshHandshake2, cached, sender);
    return;
  }
  if (!limiter_.Allow(sender, base::Now())) {
    warnLimited(kLogHandshakeLimited, peer->pubHex, {});
    return;
  }

  auto eph = crypto::GenerateKey();
  if (!eph) return;
  crypto::HandshakeConfig hc;
  hc.Initiator = false;
  hc.Prologue = base::ToBytes(kPrologue);
  hc.PSK = psk_;
  hc.Static = localKey_;
  hc.Ephemeral = std::move(*eph);
  auto hs = crypto::NewHandshake(std::move(hc));
  if (!hs) return;
  auto read = hs->ReadMessage(msg);
  if (!read) {
    warnLimited(kLogHS1Failed, peer->pubHex, {{"err", read.error()}});
    return;
  }
  const base::Bytes remote = hs->RemoteStatic();
  if (!base::Equal(remote, peer->staticPub)) {
    warnLimited(kLogStaticMismatch, peer->pubHex, {});
    return;
  }
  // The answer announces the slot after any move it caused, with the same
  // established flag the move was judged by.
  const bool est = established();
  applyPeerSlot(peer, read->payload, est);
  const auto announcement = slotPayload(est);
  auto written = hs->WriteMessage(announcement);
  if (!written || !written->session) return;

  bool first_tunnel = false;
  {
    std::unique_lock engine_lock(mu_);
    std::lock_guard lock(peer->mu);
    // This node began its own handshake while the message was being read
    // (a roster listed the peer meanwhile; a loaded machine makes that
    // window wide). The race rule holds here too: the smaller key keeps its
    // own, because the peer answers that one and drops its own attempt; an
    // answer sent now as well would leave each side with another session.
    if (peer->handshake == HandshakeState::kInitiated && keySortsFirst(localPub_, peer->staticPub)) return;
    const base::TimePoint now = base::Now();
    HandshakeStep step;
    // A working tunnel stays until the new session proves itself.
    first_tunnel = !peer->connected();
    step.to = first_tunnel ? HandshakeState::kEstablished : HandshakeState::kConfirming;
    step.session = written->session;
    step.asker = sender;
    step.msg1 = msg;
    step.msg2 = written->message;
    moveHandshakeLocked(*peer, std::move(step), now);
    peer->lastSeen = now;
  }
  sendRelayEnvelope(kMeshHandshake2, written->message, sender);
  deliverNotices();
  if (first_tunnel) onPeerConnected(peer, false);
}

void meshEngine::handleHS2(const std::shared_ptr<meshPeer>& peer, base::ByteView msg,
                           const wire::Identifier& sender) {
  std::shared_ptr<const InitiatorHandshake> state;
  {
    std::lock_guard lock(peer->mu);
    if (peer->handshake != HandshakeState::kInitiated) return;  // late or repeated answer
    state = peer->hs;
  }
  if (!limiter_.Allow(sender, base::Now())) {
    warnLimited(kLogHandshakeLimited, peer->pubHex, {});
    return;
  }
  auto hs = crypto::NewHandshake(state->config);
  if (!hs) return;
  auto rewritten = hs->WriteMessage(state->payload);
  if (!rewritten || !base::Equal(rewritten->message, state->msg1)) return;
  auto read = hs->ReadMessage(msg);
  if (!read || !read->session) {
    base::Error err = read ? base::Error(crypto::ErrHandshakeFailed) : read.error();
    warnLimited(kLogHS2Failed, peer->pubHex, {{"err", err}});
    return;
  }
  const bool announced_est = state->payload.size() >= kSlotPayloadSize && state->payload[1] != 0;
  applyPeerSlot(peer, read->payload, announced_est);
  {
    std::unique_lock engine_lock(mu_);
    std::lock_guard lock(peer->mu);
    // Only the handshake that was read may complete: a newer one (a
    // re-handshake after the peer re-registered) has its own answer coming.
    if (peer->handshake != HandshakeState::kInitiated || peer->hs != state) return;
    const base::TimePoint now = base::Now();
    HandshakeStep step;
    step.to = HandshakeState::kEstablished;
    step.session = read->session;
    moveHandshakeLocked(*peer, std::move(step), now);
    peer->lastSeen = now;
  }
  deliverNotices();
  onPeerConnected(peer, true);
}

void meshEngine::onPeerConnected(const std::shared_ptr<meshPeer>& peer, bool as_initiator) {
  // The responder keeps its previous session until a datagram opens under
  // the new one; the echo request makes that happen one round trip after
  // the handshake instead of with the next game frame.
  if (as_initiator) (void)sendEncryptedToPeer(peer, kPayloadEchoRequest, nextSeq(), unixNanos(), {});
  // Who we are first (a restarted peer's ghost may still hold our address
  // in the peer's switch), then what waited for the tunnel.
  announceSelf(peer);
  sendAnnouncement(peer, base::Now());
  sendStaged(peer);
  // A peer that reached us before our roster listed it (a newcomer's first
  // message comes through the relay up to a sync period ahead of the roster)
  // has no address to probe: the roster is fetched now, and its address
  // probed on arrival, instead of with the next sync. Behind address
  // translators that is what opens the direct path, since the newcomer's
  // own probes are dropped until ours have gone out.
  if (!sendDirectProbe(peer)) transport_->RequestRoster();
  emitPeers();
}

void meshEngine::moveHandshakeLocked(meshPeer& peer, HandshakeStep step, base::TimePoint now) {
  const bool had_tunnel = peer.connected();
  bool promoted = false;
  bool reregistered = false;
  switch (step.to) {
    case HandshakeState::kIdle:
      // The peer registered again: nothing of its old registration is of
      // use, the answer cache included.
      peer.hs.reset();
      peer.sess.reset();
      peer.pendingSess.reset();
      peer.lastMsg1.clear();
      peer.hsMsg2.clear();
      moveDirect(peer, DirectMove::kReRegistered, now);
      reregistered = true;
      break;
    case HandshakeState::kInitiated:
      peer.hs = std::move(step.started);
      peer.hsLastSend = now;
      break;
    case HandshakeState::kEstablished:
      peer.hs.reset();
      if (step.session) {
        peer.sess = std::move(step.session);
        if (step.asker) peer.peerID = *step.asker;
      } else {
        promoted = true;
        reregistered = peer.pendingID != peer.peerID;
        peer.sess = std::move(peer.pendingSess);
        peer.peerID = peer.pendingID;
      }
      peer.pendingSess.reset();
      peer.vouched = true;
      break;
    case HandshakeState::kConfirming:
      peer.hs.reset();
      peer.pendingSess = std::move(step.session);
      peer.pendingID = step.asker.value_or(wire::Identifier{});
      break;
  }
  if (!step.msg1.empty()) {
    peer.lastMsg1.assign(step.msg1.begin(), step.msg1.end());
    peer.hsMsg2.assign(step.msg2.begin(), step.msg2.end());
  }
  peer.handshake = step.to;

  // A re-registration, however it was noticed, is one record.
  if (reregistered) base::log::Info(kLogPeerReconnected, {{"peer", peer.pubHex}});
  const bool has_tunnel = peer.connected();
  if (has_tunnel && (!had_tunnel || promoted)) base::log::Info(kLogTunnelUp, {{"peer", peer.pubHex}});
  if (has_tunnel && !peer.everConnected) {
    peer.everConnected = true;
    noteArrivalLocked(peer);
  }
  if (has_tunnel != had_tunnel) tunnelCountChangedLocked(has_tunnel);
}

void meshEngine::noteArrivalLocked(meshPeer& peer) {
  if (peer.atStart || !peer.everConnected || !peer.listed || peer.arrivalTold) return;
  peer.arrivalTold = true;
  post(Notice{Notice::Kind::kPeerJoined, StatusConnecting, peer.pubHex, false});
}

void meshEngine::tunnelCountChangedLocked(bool up, bool left) {
  const int previous = connectedCount_;
  connectedCount_ += up ? 1 : -1;
  tunnels_.store(connectedCount_);
  if (up && previous > 0) {
    // Another peer's tunnel: the run hears of each one.
    post(Notice{Notice::Kind::kStatus, StatusConnected, {}, false});
  } else if (up) {
    wasConnected_ = true;
    if (opts_.Control) {
      std::weak_ptr<meshEngine> weak = weak_from_this();
      opts_.Control.bind(
          [weak](base::ByteView chat) -> base::Error {
            auto self = weak.lock();
            return self ? self->sendChat(chat) : base::Error(ErrVivuroNotConnected);
          },
          [weak]() -> base::Error {
            auto self = weak.lock();
            return self ? self->sendDelete() : base::Error(ErrVivuroNotConnected);
          },
          [weak](base::ByteView body) {
            if (auto self = weak.lock()) {
              (void)self->broadcastFrame(kPayloadNickname, self->nextSeq(), unixNanos(), body);
            }
          });
    }
    post(Notice{Notice::Kind::kStatus, StatusConnected, {}, false});
    if (opts_.OnPing || opts_.OnPeers) spawn([this] { syncPing(); });
    if (opts_.Voice) spawn([this] { startVoice(); });
  } else if (connectedCount_ == 0) {
    opts_.Control.clear();
    if (opts_.OnPing || opts_.OnPeers) spawn([this] { syncPing(); });
    if (!left) post(Notice{Notice::Kind::kPeerLost, StatusConnecting, {}, false});
    post(Notice{Notice::Kind::kStatus, StatusWaiting, {}, false});
  }
}

void meshEngine::sendRelayEnvelope(std::uint8_t type, base::ByteView body, const wire::Identifier& dest) {
  // Losses are covered by retransmission (first messages) and the
  // responder's answer cache (second messages).
  (void)transport_->SendUnicast(ctx_, meshEnvelope(type, localPub_, body), dest);
}

}  // namespace client
