// The remote members as the engine hears them: what each may cost (a rate of
// decoded packets), its jitter buffer, its label in the order members are
// first heard in a session, its volume and mute that last for the process,
// whether it is speaking, and the mix of one playout tick.
//
// Locks: volMu_ (members), jmu_ (jitter buffers) and rateMu_ (rates) are
// leaves: never held with one another or with any other lock. The member
// list callback runs with none of them held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/rate.h"
#include "base/time.h"
#include "voice/api.h"
#include "voice/constants.h"
#include "voice/frame.h"
#include "voice/jitter.h"
#include "voice/mixer.h"

namespace voice {

// One member as the settings panel shows it.
struct PeerVolumeState {
  std::string ID;  // the mesh's label of the member (16 hex characters)
  std::string Label;
  int Volume = kNewMemberVolume;
  bool Muted = false;
  bool operator==(const PeerVolumeState&) const = default;
};

using PeersFunc = std::function<void(const std::vector<PeerVolumeState>&)>;

class members {
 public:
  explicit members(std::function<base::TimePoint()> clock) : clock_(std::move(clock)) {}

  // A session starts: every member gets a fresh jitter buffer and rate, and
  // the counts start at 0.
  void reset();
  // The session ended: every member is unheard and loses its label; volumes
  // and mutes stay. An empty list goes to the callback if anyone was heard.
  void clear();

  // A voice packet from `peer`, decoded and queued unless the member sends
  // faster than anyone speaks or the packet is malformed.
  void deliver(std::string_view peer, base::ByteView packet, base::TimePoint now);
  // One playout tick: a frame from every buffer that has one, weighted and
  // mixed with `unity` (the user's own monitored microphone, when given);
  // nothing when there is nothing to play. Only one task calls it at a time
  // (the session's playout task or a test driving the ticks).
  std::optional<Frame> playout(base::TimePoint now, int master, bool deafened, const Frame* unity);

  void setLocalPlayer(int slot);
  bool speaking(std::string_view peer);
  void setOnChanged(PeersFunc callback);
  void setVolume(std::string_view id, int volume);
  void setMuted(std::string_view id, bool muted);
  PeerVolumeReading volume(std::string_view id);

  std::uint64_t received() const { return received_.load(); }
  std::uint64_t flooded() const { return flooded_.load(); }
  jitterCounts playoutCounts();

 private:
  struct peerState {
    std::string id;
    std::string label;
    int volume = kNewMemberVolume;
    bool muted = false;
    bool active = false;  // heard in the current session
    int order = 0;        // rank of first voice in the session
    base::TimePoint lastVoice{};
    bool heard = false;  // lastVoice is valid
  };
  // Member ids are looked up by the views the mesh hands in, without a copy.
  struct idHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class T>
  using idMap = std::unordered_map<std::string, T, idHash, std::equal_to<>>;
  // A frame the playout tick collected; the id is copied into a string that
  // keeps its capacity, so that ticks do not allocate.
  struct collected {
    std::string id;
    Frame pcm{};
  };

  base::TimePoint now() const { return clock_ ? clock_() : base::Now(); }
  // Whether `peer` may have one more packet decoded at `now`.
  bool withinRate(std::string_view peer, base::TimePoint now);
  void notePeer(std::string_view id);
  std::size_t popAll(base::TimePoint now);
  // The names ending in Locked expect volMu_ held.
  peerState& peerLocked(std::string_view id);
  std::string labelLocked() const;
  std::vector<PeerVolumeState> snapshotLocked() const;

  const std::function<base::TimePoint()> clock_;
  std::atomic<std::uint64_t> received_{0};  // accepted (decoded) packets
  std::atomic<std::uint64_t> flooded_{0};   // dropped undecoded

  // Guards the members.
  std::mutex volMu_;
  idMap<peerState> peers_;
  int nextOrder_ = 0;
  int localPlayer_ = 0;  // the local address slot, whose number no label takes
  PeersFunc onChanged_;

  // Guards the jitter buffers.
  std::mutex jmu_;
  idMap<jitterBuffer> jitters_;

  // Guards the packet rates.
  std::mutex rateMu_;
  idMap<base::TokenBucket> rates_;

  // Only the caller of playout touches these.
  std::vector<collected> collected_;
  std::vector<mixSource> sources_;
};

}  // namespace voice
