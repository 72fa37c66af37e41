/*
 * Tracks each member's announced name and whether its arrival still waits for one. Arrive answers
 * at once if the name is known; otherwise the arrival stays pending until Announce brings a name,
 * Overdue gives up waiting or Leave drops it. Public methods take mu_ themselves, and the Locked
 * helpers need it held.
 */
#include <algorithm>

#include "chat/chat.h"
#include "rooms/internal/members.h"

namespace rooms::internal {

memberNames::member& memberNames::findLocked(const std::string& peer, base::TimePoint now) {
  auto it = members_.find(peer);
  if (it == members_.end()) {
    makeRoomLocked();
    it = members_.emplace(peer, member{}).first;
  }
  it->second.heard = now;
  return it->second;
}

// Evicts the member heard from longest ago, along with its name, pending arrival and bucket.
void memberNames::makeRoomLocked() {
  if (members_.size() < kNameMembers) return;
  auto oldest = std::min_element(members_.begin(), members_.end(), [](const auto& a, const auto& b) {
    return a.second.heard < b.second.heard;
  });
  members_.erase(oldest);
}

memberNames::Heard memberNames::Announce(const std::string& peer, base::ByteView body, base::TimePoint now) {
  // Only members with a tunnel reach here, so the book holds no more
  // entries than the room has members; the bucket still bounds what one of
  // them makes the window do.
  auto decoded = chat::DecodeNickname(body);
  // An undecodable body neither creates an entry nor refreshes one.
  if (!decoded) return {};
  std::string name = chat::CleanName(*decoded);
  std::lock_guard lock(mu_);
  member& m = findLocked(peer, now);
  Heard heard;
  heard.changed = !m.announced || m.name != name;
  // Taken before the unchanged check, so repeating the same name also uses up the allowance.
  const bool within = m.bucket.Take(rate_, now);
  if (!heard.changed) return {};
  m.announced = true;
  m.name = name;
  heard.name = std::move(name);
  // Over the limit the name is still stored; only showing it is refused.
  heard.show = within;
  if (m.arriving) {
    heard.arrived = true;
    m.arriving.reset();
  }
  return heard;
}

memberNames::Arrival memberNames::Arrive(const std::string& peer, base::TimePoint now) {
  std::lock_guard lock(mu_);
  member& m = findLocked(peer, now);
  if (m.announced) return {true, !m.name.empty(), m.name};
  m.arriving = now;
  return {};
}

std::vector<std::string> memberNames::Overdue(base::TimePoint now, base::Duration wait) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (auto& [peer, m] : members_) {
    // With an arrival at 10 s and a wait of 3 s, it is reported from 13 s on, once, because the
    // reset ends the wait.
    if (m.arriving && now - *m.arriving >= wait) {
      m.arriving.reset();
      out.push_back(peer);
    }
  }
  return out;
}

memberNames::Gone memberNames::Leave(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = members_.find(peer);
  if (it == members_.end()) return {true, false, {}};
  // A member gone before its arrival was told is not told either.
  Gone gone{!it->second.arriving.has_value(), it->second.announced && !it->second.name.empty(),
            it->second.name};
  members_.erase(it);
  return gone;
}

std::optional<std::string> memberNames::Name(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto it = members_.find(peer);
  // An announced but empty name comes back as an empty string, not nullopt.
  if (it == members_.end() || !it->second.announced) return std::nullopt;
  return it->second.name;
}

void memberNames::Clear() {
  std::lock_guard lock(mu_);
  members_.clear();
}

}  // namespace rooms::internal
