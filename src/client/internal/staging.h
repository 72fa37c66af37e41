// Frames held for peers whose tunnel is still being set up. Without them
// the first frames a member sends to a newcomer (typically the ARP request
// in front of a first ping) are lost while the handshake runs, and the
// sender's stack only tries again a second later. A few frames per peer are
// kept, for a short while, and sent the moment the tunnel comes up; older
// ones are worth nothing by then and are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "client/internal/payload.h"

namespace client {

inline constexpr std::size_t kStagedFramesPerPeer = 8;
inline constexpr std::chrono::milliseconds kStagedFrameMaxAge{1000};

class frameStage {
 public:
  // Keeps a copy of `frame` for `peer`, forgetting that peer's oldest frame
  // beyond the bound. Caller holds the stage's lock (lock()).
  void holdLocked(const Key32& peer, base::ByteView frame, base::TimePoint now);
  // The frames held for `peer` that are still young enough, oldest first;
  // the peer is forgotten.
  std::vector<base::Bytes> take(const Key32& peer, base::TimePoint now);
  std::size_t heldFor(const Key32& peer);
  // Serialises holding against taking (see meshEngine::holdForHandshake).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

 private:
  struct Held {
    base::TimePoint at;
    base::Bytes frame;
  };
  // Drops what aged out, for every peer. Caller holds mu_.
  void sweepLocked(base::TimePoint now);

  std::mutex mu_;  // guards held_ and lastSweep_; taken before a peer lock, never inside one
  std::unordered_map<Key32, std::deque<Held>, KeyHash> held_;
  base::TimePoint lastSweep_{};
};

}  // namespace client
