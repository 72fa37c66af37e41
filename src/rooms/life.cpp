/*
 * Moves a room between phases as its session starts, reports and ends, and tells the caller what
 * to do about it afterwards. An event that no longer applies returns an empty Moved, so nothing is
 * written or notified; the others end in `enter`, except a leave from a deleted room. Start sets
 * running_ and End clears it, while the phase may change several times in between.
 */
#include "rooms/internal/life.h"

#include "base/format.h"
#include "client/constants.h"
#include "rooms/constants.h"

namespace rooms::internal {

// `problem` comes by value, so End can pass problem_ itself and have it survive the assignment
// below.
Moved Life::enter(RoomPhase to, Problem problem, std::string line) {
  phase_ = to;
  switch (to) {
    case RoomPhase::kIdle:
    case RoomPhase::kFailed:
    case RoomPhase::kDeleted:
      role_ = 0;
      cidr_.clear();
      peers_.clear();
      ping_ = base::Duration::zero();
      break;
    // role_ and cidr_ stay, so the line written when a tunnel is up again can still name them.
    case RoomPhase::kReconnecting:
      peers_.clear();
      ping_ = base::Duration::zero();
      break;
    case RoomPhase::kConnecting:
    case RoomPhase::kWaiting:
    case RoomPhase::kConnected:
      break;
  }
  const bool keeps_problem = to == RoomPhase::kFailed || to == RoomPhase::kDeleted;
  problem_ = keeps_problem ? std::move(problem) : Problem{};
  Moved moved;
  moved.changed = true;
  if (!line.empty()) moved.lines.push_back(std::move(line));
  return moved;
}

Moved Life::Start(std::string first_line, bool game) {
  running_ = true;
  game_ = game;
  clashes_.clear();
  // From a stopped phase, which holds nothing of a session.
  return enter(RoomPhase::kConnecting, {}, std::move(first_line));
}

Moved Life::Status(client::Status status) {
  if (!IsActive(phase_)) return {};
  switch (status) {
    case client::StatusConnecting:
      if (phase_ == RoomPhase::kConnecting || phase_ == RoomPhase::kReconnecting) return {};
      return enter(RoomPhase::kConnecting, {}, {});
    case client::StatusWaiting:
      if (phase_ == RoomPhase::kWaiting) return {};
      return enter(RoomPhase::kWaiting, {}, {});
    case client::StatusConnected:
      // Another player's tunnel while one is up already: nothing new.
      if (phase_ == RoomPhase::kConnected) return {};
      return enter(RoomPhase::kConnected, {},
                   !cidr_.empty() && role_ > 0 ? base::Format(kLinePlayerConnectedRole, role_, cidr_)
                                               : std::string(kLinePlayerConnected));
  }
  return {};
}

// A further loss clears players and ping again but adds no line: connected, lost, lost gives one
// line, and connected, lost, connected, lost gives two.
Moved Life::Lost() {
  if (!IsActive(phase_)) return {};
  const bool episode_open = phase_ == RoomPhase::kReconnecting;
  return enter(RoomPhase::kReconnecting, {}, episode_open ? std::string() : std::string(kLineConnectionLost));
}

Moved Life::Delete(bool confirmed) {
  // A repeated delete stops here, so its lines are written once and the first kind of delete
  // stands.
  if (!running_ || phase_ == RoomPhase::kDeleted) return {};
  return deleted(confirmed);
}

Moved Life::deleted(bool confirmed) {
  Problem problem{confirmed ? ErrorClass::kDeletedByCreator : ErrorClass::kDeleteUnconfirmed,
                  std::string(kLineDeleted), std::string(client::ErrRoomDeletedByCreator.text)};
  Moved moved = enter(RoomPhase::kDeleted, std::move(problem), std::string(kLineDeleted));
  if (confirmed) {
    moved.persist = true;
  } else {
    moved.lines.emplace_back(kLineDeleteUnconfirmed);
  }
  return moved;
}

Moved Life::End(bool by_delete, Problem problem) {
  running_ = false;
  game_ = false;
  // The delete wrote its lines already; entering again reports the change now that running_ is
  // false, and keeps the kind of delete.
  if (phase_ == RoomPhase::kDeleted) return enter(RoomPhase::kDeleted, problem_, {});
  // A delete that came without its notice: nobody can say who sent it,
  // so the room stays saved.
  if (by_delete) return deleted(false);
  if (problem.Class == ErrorClass::kNone) return enter(RoomPhase::kIdle, {}, {});
  // Copied before the call, because `problem` is moved in it and the order of its arguments is not
  // fixed.
  std::string line = problem.Line;
  return enter(RoomPhase::kFailed, std::move(problem), std::move(line));
}

Moved Life::Leave() {
  // Going to idle would lose the kind of delete, so only the line is added.
  if (phase_ == RoomPhase::kDeleted) {
    Moved moved;
    moved.changed = true;
    moved.lines.emplace_back(kLineLeft);
    return moved;
  }
  return enter(RoomPhase::kIdle, {}, std::string(kLineLeft));
}

Moved Life::Refuse(Problem problem) { return enter(RoomPhase::kFailed, std::move(problem), {}); }

bool Life::SetRole(int slot, std::string cidr) {
  if (!IsActive(phase_)) return false;
  role_ = slot;
  cidr_ = std::move(cidr);
  return true;
}

bool Life::SetPeers(const std::vector<client::PeerSnapshot>& peers) {
  if (!IsActive(phase_)) return false;
  peers_ = peers;
  return true;
}

bool Life::SetPing(base::Duration rtt) {
  if (!IsActive(phase_)) return false;
  ping_ = rtt;
  return true;
}

bool Life::NoteClash(const std::string& address) {
  // The phase is tested first, so an address heard while inactive is not recorded.
  return IsActive(phase_) && clashes_.insert(address).second;
}

}  // namespace rooms::internal
