// The remote members as the engine knows them: labels in the order they are
// first heard in a session, per-member volume and mute that last for the
// process, and who is speaking.
#include <algorithm>

#include "voice/engine.h"

namespace voice {

// Needs volMu_ held. An unknown id gets an entry with default values that is not active, so volume
// and mute can be set before the member is first heard.
Engine::peerState& Engine::peerLocked(std::string_view id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    it = peers_.emplace(std::string(id), peerState{}).first;
    it->second.id = it->first;
  }
  return it->second;
}

void Engine::notePeer(std::string_view id) {
  std::vector<PeerVolumeState> snapshot;
  std::function<void(const std::vector<PeerVolumeState>&)> cb;
  {
    std::lock_guard lock(volMu_);
    peerState& p = peerLocked(id);
    // A member already active changes nothing, so repeated calls do not repeat the callback.
    if (p.active) return;
    p.active = true;
    p.order = ++nextOrder_;
    if (p.label.empty()) p.label = labelLocked();
    if (!onPeers_) return;
    snapshot = snapshotLocked();
    cb = onPeers_;
  }
  // Called on copies after volMu_ is released, so the callback may call back into the methods that
  // take that lock.
  cb(snapshot);
}

// Finds the lowest number that is neither the local player's nor in use: with localPlayer_ 1 and
// labels 2 and 4 taken, the result is 3.
std::string Engine::labelLocked() const {
  for (int n = 1;; ++n) {
    if (n == localPlayer_) continue;
    std::string label = std::string(kMemberLabelPrefix) + std::to_string(n);
    const bool taken =
        std::any_of(peers_.begin(), peers_.end(), [&](const auto& kv) { return kv.second.label == label; });
    if (!taken) return label;
  }
}

std::vector<PeerVolumeState> Engine::snapshotLocked() const {
  std::vector<const peerState*> active;
  for (const auto& [id, p] : peers_) {
    if (p.active) active.push_back(&p);
  }
  // The order in which peers_ is walked is not the order of first hearing; `order` is, and
  // notePeer numbers it from 1.
  std::sort(active.begin(), active.end(),
            [](const peerState* a, const peerState* b) { return a->order < b->order; });
  std::vector<PeerVolumeState> out;
  out.reserve(active.size());
  for (const peerState* p : active) out.push_back({p->id, p->label, p->volume, p->muted});
  return out;
}

// Keeps the entries, and with them volume and mute, but drops labels and order so that the next
// session numbers its members afresh. The callback gets an empty list, and only if a member was
// active.
void Engine::clearPeers() {
  std::function<void(const std::vector<PeerVolumeState>&)> cb;
  {
    std::lock_guard lock(volMu_);
    bool any_active = false;
    for (auto& [id, p] : peers_) {
      any_active = any_active || p.active;
      p.active = false;
      p.label.clear();
    }
    nextOrder_ = 0;
    if (!any_active || !onPeers_) return;
    cb = onPeers_;
  }
  cb({});
}

void Engine::SetLocalPlayer(int slot) {
  std::lock_guard lock(volMu_);
  // Affects labels given from now on; those already given stay.
  localPlayer_ = slot;
}

bool Engine::IsPeerSpeaking(std::string_view peer) {
  std::lock_guard lock(volMu_);
  auto it = peers_.find(peer);
  // Until `heard` is set there is no voice time to compare with.
  if (it == peers_.end() || !it->second.heard) return false;
  return now() - it->second.lastVoice < kSpeakingHold;
}

void Engine::SetOnPeersChanged(std::function<void(const std::vector<PeerVolumeState>&)> callback) {
  std::lock_guard lock(volMu_);
  onPeers_ = std::move(callback);
}

void Engine::SetPeerVolume(const std::string& id, int volume) {
  std::lock_guard lock(volMu_);
  peerLocked(id).volume = std::clamp(volume, 0, kVolumeMax);
}

void Engine::SetPeerMuted(const std::string& id, bool muted) {
  std::lock_guard lock(volMu_);
  peerLocked(id).muted = muted;
}

Engine::PeerVolumeReading Engine::PeerVolume(std::string_view id) {
  std::lock_guard lock(volMu_);
  auto it = peers_.find(id);
  // An unknown id gets the default reading, and unlike peerLocked this adds no entry.
  if (it == peers_.end()) return {};
  return {it->second.volume, it->second.muted};
}

}  // namespace voice
