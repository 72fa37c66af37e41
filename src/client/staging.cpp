// Frames held while a peer's handshake runs, and the engine's side of it:
// the flood path holds a copy for every peer that has no tunnel yet, and a
// tunnel that comes up sends them first.
#include "client/internal/staging.h"

#include "client/internal/engine.h"

namespace client {

void frameStage::holdLocked(const Key32& peer, base::ByteView frame, base::TimePoint now) {
  if (now - lastSweep_ >= kStagedFrameMaxAge) sweepLocked(now);
  std::deque<Held>& q = held_[peer];
  while (!q.empty() && (q.size() >= kStagedFramesPerPeer || now - q.front().at > kStagedFrameMaxAge)) {
    q.pop_front();
  }
  q.push_back(Held{now, base::Bytes(frame.begin(), frame.end())});
}

std::vector<base::Bytes> frameStage::take(const Key32& peer, base::TimePoint now) {
  std::vector<base::Bytes> out;
  std::lock_guard lock(mu_);
  auto it = held_.find(peer);
  if (it == held_.end()) return out;
  for (Held& h : it->second) {
    if (now - h.at <= kStagedFrameMaxAge) out.push_back(std::move(h.frame));
  }
  held_.erase(it);
  return out;
}

std::size_t frameStage::heldFor(const Key32& peer) {
  std::lock_guard lock(mu_);
  auto it = held_.find(peer);
  return it == held_.end() ? 0 : it->second.size();
}

void frameStage::sweepLocked(base::TimePoint now) {
  lastSweep_ = now;
  std::erase_if(held_, [&](const auto& e) {
    return e.second.empty() || now - e.second.back().at > kStagedFrameMaxAge;
  });
}

std::vector<std::shared_ptr<meshPeer>> meshEngine::holdForHandshake(
    const std::vector<std::shared_ptr<meshPeer>>& waiting, base::ByteView frame) {
  std::vector<std::shared_ptr<meshPeer>> now_connected;
  std::vector<std::shared_ptr<meshPeer>> hurry;
  // Someone here wants to talk to the peer now: waiting for its first
  // message (which may come only after its next roster) would hold the
  // frame that long. The peer's own attempt, should it come too, is
  // settled by the handshake race rule.
  const bool may_start = eagerHandshake_.has_value() && !configuredResponder(cfg_.Identity.Role);
  const base::TimePoint now = base::Now();
  {
    auto lock = staged_.lock();
    for (const auto& peer : waiting) {
      // Checked under the stage's lock: a tunnel that came up since the
      // peer was listed has taken its frames already (or takes them after
      // this one), so the frame goes out the ordinary way instead.
      bool connected = false;
      bool silent = false;
      {
        std::lock_guard peer_lock(peer->mu);
        connected = peer->connected();
        silent = peer->handshake == HandshakeState::kIdle && peer->lastMsg1.empty();
      }
      if (connected) {
        now_connected.push_back(peer);
        continue;
      }
      staged_.holdLocked(peer->staticPub, frame, now);
      if (silent && may_start) hurry.push_back(peer);
    }
  }
  for (const auto& peer : hurry) startInitiatorHandshake(peer);
  return now_connected;
}

void meshEngine::sendStaged(const std::shared_ptr<meshPeer>& peer) {
  for (const base::Bytes& frame : staged_.take(peer->staticPub, base::Now())) {
    (void)sendEncryptedToPeer(peer, kPayloadFrame, nextSeq(), unixNanos(), frame);
  }
}

std::vector<std::shared_ptr<meshPeer>> meshEngine::connectedPeers(
    std::vector<std::shared_ptr<meshPeer>>* waiting) {
  std::vector<std::shared_ptr<meshPeer>> out;
  std::shared_lock lock(mu_);
  out.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) {
    std::lock_guard peer_lock(peer->mu);
    if (peer->connected()) {
      out.push_back(peer);
    } else if (peer->inRoster && peer->vouched) {
      // Only members the roster lists: a record that a datagram naming a
      // made-up key created gets nothing held.
      waiting->push_back(peer);
    }
  }
  return out;
}

}  // namespace client
