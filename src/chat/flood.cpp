#include "chat/flood.h"

namespace chat {

FloodGuard::Verdict FloodGuard::Admit(std::string_view peer, base::TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = members_.find(peer);
  if (it == members_.end()) {
    if (members_.size() >= kFloodGuardMembers) makeRoomLocked(now);
    it = members_.emplace(std::string(peer), member{}).first;
  }
  member& m = it->second;
  Verdict v;
  if (m.flooding && m.bucket.Full(now)) {
    v.heldInEpisode = m.held;
    m.flooding = false;
    m.held = 0;
  }
  if (m.bucket.Take(rate_, now)) {
    v.deliver = true;
    return v;
  }
  v.muted = !m.flooding;
  m.flooding = true;
  ++m.held;
  return v;
}

void FloodGuard::makeRoomLocked(base::TimePoint now) {
  // Members with their whole burst and no episode open are no different
  // from new ones; failing those, any one goes (a member forgotten mid-flood
  // gets one more burst, nothing more).
  std::erase_if(members_,
                [&](const auto& entry) { return !entry.second.flooding && entry.second.bucket.Full(now); });
  if (members_.size() >= kFloodGuardMembers) members_.erase(members_.begin());
}

}  // namespace chat
