// Members: rates, jitter buffers, labels, volumes, speaking, and the mix.
#include "voice/members.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "voice/packet.h"

namespace voice {
namespace {

// The sum is kept in double, so the squares of a full frame of 16-bit samples cannot overflow; a
// silent frame gives 0.
double frameRMS(const Frame& f) {
  double sum = 0;
  for (const std::int16_t s : f) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / kFrameSamples);
}

bool frameAudible(const Frame& f) {
  return std::any_of(f.begin(), f.end(), [](std::int16_t s) { return std::abs(s) > kAudibleSample; });
}

}  // namespace

// Each lock has its own scope, so the two are never held together. peers_ is left alone, which is
// how volumes and mutes outlive a session.
void members::reset() {
  {
    std::lock_guard lock(jmu_);
    jitters_.clear();
  }
  {
    std::lock_guard lock(rateMu_);
    rates_.clear();
  }
  received_.store(0);
  flooded_.store(0);
}

// Entries are kept and only marked inactive, so a returning member finds its volume and mute again
// but is ranked and labelled afresh.
void members::clear() {
  PeersFunc cb;
  {
    std::lock_guard lock(volMu_);
    bool any_active = false;
    for (auto& [id, p] : peers_) {
      any_active = any_active || p.active;
      p.active = false;
      p.label.clear();
    }
    nextOrder_ = 0;
    if (!any_active || !onChanged_) return;
    // Copied under the lock and called after it, so the callback may call back into this class
    // without deadlock.
    cb = onChanged_;
  }
  cb({});
}

void members::deliver(std::string_view peer, base::ByteView packet, base::TimePoint now) {
  // The rate is checked before decoding, so a flood costs no decoding; a malformed packet has
  // still spent its token.
  if (!withinRate(peer, now)) {
    flooded_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::optional<DecodedPacket> d = DecodePacket(packet);
  if (!d) return;
  // Must come before jmu_ is taken: it locks volMu_ and may run the callback.
  notePeer(peer);
  received_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(jmu_);
  auto it = jitters_.find(peer);
  if (it == jitters_.end()) it = jitters_.emplace(std::string(peer), newJitterBuffer()).first;
  // A talk spurt that starts on an idle buffer needs nothing here: the
  // buffer measures the start delay from the first frame it queues.
  it->second.Push(d->seq, d->pcm, now);
}

bool members::withinRate(std::string_view peer, base::TimePoint now) {
  std::lock_guard lock(rateMu_);
  auto it = rates_.find(peer);
  // Only members with a session of the mesh reach here, and the map is
  // emptied with every voice session.
  if (it == rates_.end()) it = rates_.emplace(std::string(peer), base::TokenBucket{}).first;
  return it->second.Take(kMemberVoiceRate, now);
}

// Returns how many entries at the front of collected_ belong to this tick. The vector never
// shrinks, so entries past that count are left over from earlier ticks and must not be read.
std::size_t members::popAll(base::TimePoint now) {
  std::size_t n = 0;
  std::lock_guard lock(jmu_);
  for (auto& [id, jb] : jitters_) {
    std::optional<Frame> f = jb.Pop(now);
    if (!f) continue;
    if (n == collected_.size()) collected_.emplace_back();
    collected_[n].id.assign(id);
    collected_[n].pcm = *f;
    ++n;
  }
  return n;
}

// popAll releases jmu_ before volMu_ is taken here, and the mixing runs with neither held.
std::optional<Frame> members::playout(base::TimePoint now, int master, bool deafened, const Frame* unity) {
  const std::size_t n = popAll(now);
  if (n == 0 && unity == nullptr) return std::nullopt;
  if (sources_.size() < n) sources_.resize(n);
  {
    std::lock_guard lock(volMu_);
    for (std::size_t i = 0; i < n; ++i) {
      const collected& c = collected_[i];
      auto it = peers_.find(c.id);
      sources_[i].pcm = c.pcm;
      sources_[i].volume = it == peers_.end() ? kNewMemberVolume : it->second.volume;
      sources_[i].muted = it != peers_.end() && it->second.muted;
      // Measured on the frame before volume and mute apply, so a muted member still counts as
      // speaking.
      if (frameRMS(c.pcm) > kSpeakingRMS && frameAudible(c.pcm)) {
        // May insert and rehash peers_, which invalidates the iterator above; it is not used past
        // this point.
        peerState& p = peerLocked(c.id);
        p.lastVoice = now;
        p.heard = true;
      }
    }
  }
  return mixFrames(
      std::span<const mixSource>(sources_.data(), n), master, deafened,
      unity != nullptr ? std::span<const std::int16_t>(*unity) : std::span<const std::int16_t>());
}

jitterCounts members::playoutCounts() {
  jitterCounts c;
  std::lock_guard lock(jmu_);
  for (const auto& [id, jb] : jitters_) {
    c.played += jb.counts().played;
    c.concealed += jb.counts().concealed;
    c.dropped += jb.counts().dropped;
  }
  return c;
}

// Creates an inactive entry with default settings for an unknown id, so a volume can be set before
// the member is heard.
members::peerState& members::peerLocked(std::string_view id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    it = peers_.emplace(std::string(id), peerState{}).first;
    it->second.id = it->first;
  }
  return it->second;
}

// Runs for every decoded packet, but only a member's first in a session gets past the active check
// and reports the new list.
void members::notePeer(std::string_view id) {
  std::vector<PeerVolumeState> snapshot;
  PeersFunc cb;
  {
    std::lock_guard lock(volMu_);
    peerState& p = peerLocked(id);
    if (p.active) return;
    p.active = true;
    p.order = ++nextOrder_;
    if (p.label.empty()) p.label = labelLocked();
    if (!onChanged_) return;
    snapshot = snapshotLocked();
    cb = onChanged_;
  }
  cb(snapshot);
}

// Picks the lowest free number: with localPlayer_ 2 and number 1 taken, the next label gets 3.
// Labels emptied by clear() block nothing.
std::string members::labelLocked() const {
  for (int n = 1;; ++n) {
    if (n == localPlayer_) continue;
    std::string label = std::string(kMemberLabelPrefix) + std::to_string(n);
    const bool taken =
        std::any_of(peers_.begin(), peers_.end(), [&](const auto& kv) { return kv.second.label == label; });
    if (!taken) return label;
  }
}

// The map has no useful order, so active members are sorted by first voice. The pointers are good
// only while volMu_ stays held; the result is a copy.
std::vector<PeerVolumeState> members::snapshotLocked() const {
  std::vector<const peerState*> active;
  for (const auto& [id, p] : peers_) {
    if (p.active) active.push_back(&p);
  }
  std::sort(active.begin(), active.end(),
            [](const peerState* a, const peerState* b) { return a->order < b->order; });
  std::vector<PeerVolumeState> out;
  out.reserve(active.size());
  for (const peerState* p : active) out.push_back({p->id, p->label, p->volume, p->muted});
  return out;
}

void members::setLocalPlayer(int slot) {
  std::lock_guard lock(volMu_);
  localPlayer_ = slot;
}

bool members::speaking(std::string_view peer) {
  std::lock_guard lock(volMu_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.heard) return false;
  // The clock runs under volMu_, so it must not call into this class.
  return now() - it->second.lastVoice < kSpeakingHold;
}

void members::setOnChanged(PeersFunc callback) {
  std::lock_guard lock(volMu_);
  onChanged_ = std::move(callback);
}

void members::setVolume(std::string_view id, int volume) {
  std::lock_guard lock(volMu_);
  peerLocked(id).volume = std::clamp(volume, 0, kVolumeMax);
}

void members::setMuted(std::string_view id, bool muted) {
  std::lock_guard lock(volMu_);
  peerLocked(id).muted = muted;
}

// Unlike the setters, this adds no entry for an unknown id.
PeerVolumeReading members::volume(std::string_view id) {
  std::lock_guard lock(volMu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return {};
  return {it->second.volume, it->second.muted};
}

}  // namespace voice
