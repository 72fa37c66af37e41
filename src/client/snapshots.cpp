// The user interface's live view of an engine: the relay round trip,
// measured every 2 s while tunnels are up, and the sorted peer list with
// each peer's state, address and round trip. Also the keepalive bookkeeping
// the ping shares with the maintenance tick.
#include <algorithm>

#include "base/log.h"
#include "client/internal/engine.h"

namespace client {

void meshEngine::noteRelayBind(base::TimePoint at) { lastBind_.store(at.time_since_epoch().count()); }

void meshEngine::relayPingLoop(const base::Token& token, base::Duration interval) {
  if (interval <= base::Duration::zero()) interval = kRelayPingInterval;
  base::TimePoint next = base::Now();
  for (;;) {
    // A failed ping simply yields no sample.
    (void)transport_->PingRelay();
    const base::TimePoint now = base::Now();
    noteRelayBind(now);
    // Missed ticks are skipped, not run in a burst.
    next += interval;
    if (next <= now) next = now + interval;
    if (token.WaitUntil(next)) return;
  }
}

void meshEngine::onRelayRTT(base::Duration rtt) {
  relayRTT_.store(rtt.count());
  if (opts_.OnPing) opts_.OnPing(rtt);
  emitPeers();
}

void meshEngine::startPingLocked() {
  if (!opts_.OnPing && !opts_.OnPeers) return;
  if (pingClosed_ || pingStop_) return;
  const base::Token token = ctx_.Child();
  pingStop_ = token;
  std::weak_ptr<meshEngine> weak = weak_from_this();
  transport_->SetRTTHandler([weak](base::Duration rtt) {
    if (auto self = weak.lock()) self->onRelayRTT(rtt);
  });
  spawn([this, token] { relayPingLoop(token, kRelayPingInterval); });
}

std::optional<base::Token> meshEngine::stopPingLocked() {
  std::optional<base::Token> stop;
  stop.swap(pingStop_);
  // Removed under the same lock that installs it, so that a start and a
  // stop running side by side cannot leave a new ping without its handler.
  transport_->SetRTTHandler(nullptr);
  return stop;
}

void meshEngine::startPing() {
  std::lock_guard lock(pingMu_);
  startPingLocked();
}

void meshEngine::stopPing() {
  std::optional<base::Token> stop;
  {
    std::lock_guard lock(pingMu_);
    stop = stopPingLocked();
  }
  if (stop) stop->Cancel();
}

void meshEngine::syncPing() {
  std::optional<base::Token> stop;
  {
    std::lock_guard lock(pingMu_);
    if (tunnels_.load() > 0) {
      startPingLocked();
    } else {
      stop = stopPingLocked();
    }
  }
  if (stop) stop->Cancel();
}

bool meshEngine::pingRunning() {
  std::lock_guard lock(pingMu_);
  return pingStop_.has_value();
}

std::vector<PeerSnapshot> meshEngine::peerSnapshots() {
  const std::int64_t relay_ms = durToMs(base::Duration(relayRTT_.load()));
  const base::TimePoint now = base::Now();
  std::vector<PeerSnapshot> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(peers_.size());
    for (const auto& [key, peer] : peers_) {
      PeerSnapshot s;
      s.ID = peer->pubHex;
      std::lock_guard peer_lock(peer->mu);
      s.Slot = peer->remoteSlot;
      if (peer->connected()) {
        if (peer->directFresh(now)) {
          s.State = PeerState::kP2P;
          s.RTTMs = durToMs(peer->directRTT);
          if (s.RTTMs == 0) s.RTTMs = relay_ms;
        } else {
          s.State = PeerState::kRelay;
          s.RTTMs = relay_ms;
        }
      } else if (peer->handshake == HandshakeState::kInitiated) {
        s.State = PeerState::kHandshaking;
      } else {
        s.State = PeerState::kConnecting;
      }
      out.push_back(std::move(s));
    }
  }
  // Asked with no engine lock held: the voice engine takes its own lock
  // here, and its capture task holds that lock while it sends through us.
  for (PeerSnapshot& s : out) {
    if (s.Slot >= kMinSlot && s.Slot <= kMaxSlot) {
      const std::string cidr = slotCIDR(cfg_.TAP.CIDR, s.Slot);
      s.IP = cidr.substr(0, cidr.find('/'));
    }
    s.Label = peerLabel(s.Slot, s.ID);
    s.Speaking = opts_.Voice && opts_.Voice->IsPeerSpeaking(s.ID);
  }
  std::sort(out.begin(), out.end(), snapshotBefore<PeerSnapshot>);
  return out;
}

void meshEngine::emitPeers() {
  if (!opts_.OnPeers) return;
  opts_.OnPeers(peerSnapshots());
}

}  // namespace client
