// A room's life: its phase, and what each phase keeps, moved by one
// function (`enter`). The events below decide where a room goes; `enter`
// alone changes the phase, clears what the new phase does not keep and
// names the chat line. Nothing here locks, writes chat or notifies: the
// room's lock is held around every call, and each event returns what the
// manager does once the lock is released.
//
// Phases and what they keep besides the room's name, password, creator flag
// and chat, which every phase keeps:
//   idle           nothing of a session
//   connecting     what the run reported so far (address, player number,
//   waiting         players, ping); no problem
//   connected
//   reconnecting   the address and player number (the adapter keeps them
//                  while the session is opened again); no players, no ping
//   failed         nothing of a session; the problem
//   deleted        nothing of a session; the kind of delete (confirmed: the
//                  room is no longer saved; unconfirmed: still saved, one
//                  click from connecting again)
// Apart from the phase, `running` and `game` say that the session task and
// its adapter are still held: from a start until the task has ended, which
// for a deleted room is a little after the delete arrived.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "client/api.h"
#include "rooms/classify.h"
#include "rooms/state.h"

namespace rooms::internal {

// What the manager does after an event, with no lock held.
struct Moved {
  bool changed = false;            // a snapshot shows something new: notify
  std::vector<std::string> lines;  // system lines for the room's chat, in order
  bool persist = false;            // write the saved-rooms file (the room leaves it)
};

// Only a notification, when `changed`.
inline Moved Changed(bool changed) {
  Moved moved;
  moved.changed = changed;
  return moved;
}

class Life {
 public:
  // --- Events -------------------------------------------------------------------

  // A start from a stopped phase: `first_line` opens it in the chat; `game`:
  // this start owns the adapter and voice.
  Moved Start(std::string first_line, bool game);
  // The run's status. Ignored unless active; connecting keeps a reconnection.
  Moved Status(client::Status status);
  // The last tunnel or the room session was lost: one line per episode,
  // until a status of waiting or connected ends it.
  Moved Lost();
  // The creator's delete arrived; the session ends by itself soon after.
  Moved Delete(bool confirmed);
  // The session task ended; `by_delete`: its run ended with the creator's
  // delete; `problem`: what stopped it otherwise (class None: cancelled, or
  // nothing to tell).
  Moved End(bool by_delete, Problem problem);
  // The user left; after the task ended, and only if it ran when the leave
  // began.
  Moved Leave();
  // A room that cannot start (a saved password that cannot be opened):
  // failed, with no chat line.
  Moved Refuse(Problem problem);

  // --- What a running session reports, kept while the room is active ------------

  bool SetRole(int slot, std::string cidr);
  bool SetPeers(const std::vector<client::PeerSnapshot>& peers);
  bool SetPing(base::Duration rtt);
  // True the first time this start hears that two players hold `address`.
  bool NoteClash(const std::string& address);

  // --- Reading -------------------------------------------------------------------

  RoomPhase phase() const { return phase_; }
  const Problem& problem() const { return problem_; }
  bool running() const { return running_; }
  bool game() const { return game_; }
  int role() const { return role_; }
  const std::string& cidr() const { return cidr_; }
  const std::vector<client::PeerSnapshot>& peers() const { return peers_; }
  base::Duration ping() const { return ping_; }
  // Deleted by the creator the service names: left out of the saved rooms.
  bool forgotten() const {
    return phase_ == RoomPhase::kDeleted && problem_.Class == ErrorClass::kDeletedByCreator;
  }

 private:
  // The one place the phase changes.
  Moved enter(RoomPhase to, Problem problem, std::string line);
  Moved deleted(bool confirmed);

  RoomPhase phase_ = RoomPhase::kIdle;
  Problem problem_;
  bool running_ = false;
  bool game_ = false;
  int role_ = 0;
  std::string cidr_;
  std::vector<client::PeerSnapshot> peers_;
  base::Duration ping_{0};
  // Addresses this start has told that two players hold.
  std::set<std::string> clashes_;
};

}  // namespace rooms::internal
