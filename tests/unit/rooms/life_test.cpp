// A room's phase machine on its own: which events move a room where, the
// chat lines they ask for (one "connection lost" line per episode among
// them), and what each phase keeps of a session.
#include "rooms/internal/life.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rooms/constants.h"
#include "rooms/problem_texts.h"

namespace {

using rooms::ErrorClass;
using rooms::RoomPhase;
using rooms::internal::Life;
using rooms::internal::Moved;
using Event = std::function<Moved(Life&)>;

// Handed to Start as the room's opening line. The table expects it back unchanged, and a second
// time when a row starts the room again.
const std::string kFirst = "Вы вошли в комнату «r»";
const std::string kLost(rooms::kLineConnectionLost);
const std::string kDeleted(rooms::kLineDeleted);
const std::string kUnconfirmed(rooms::kLineDeleteUnconfirmed);
const std::string kLeft(rooms::kLineLeft);
const std::string kOnline(rooms::kLinePlayerConnected);

// Starting is an event like the others, so a row can put it first, repeat it or leave it out. The
// row without it shows a room that stays idle and silent.
Event Start() {
  return [](Life& l) { return l.Start(kFirst, true); };
}
// The status is captured by value because the closure is stored in a row and runs long after this
// call has returned.
Event Status(client::Status s) {
  return [s](Life& l) { return l.Status(s); };
}
const Event kConnecting = Status(client::StatusConnecting);
const Event kWaiting = Status(client::StatusWaiting);
const Event kConnected = Status(client::StatusConnected);
const Event kLostEvent = [](Life& l) { return l.Lost(); };
// A confirmed delete leaves kDeletedByCreator, one line and a request to persist; an unconfirmed
// one leaves kDeleteUnconfirmed, two lines and no such request.
Event Delete(bool confirmed) {
  return [confirmed](Life& l) { return l.Delete(confirmed); };
}
// With neither by_delete nor a problem the run counts as cancelled and the room goes to kIdle;
// with a problem it goes to kFailed. After a delete, End(false) leaves the room deleted.
Event End(bool by_delete, rooms::Problem problem = {}) {
  return [by_delete, problem](Life& l) { return l.End(by_delete, problem); };
}
const Event kLeave = [](Life& l) { return l.Leave(); };

// The second field is what the table expects as the chat line; the third does not appear there.
const rooms::Problem kFull{ErrorClass::kRoomFull, std::string(rooms::kTextRoomFull), "nat: room full"};

struct Outcome {
  std::vector<std::string> lines;
  bool persisted = false;
};

// Works on the caller's Life, so successive calls continue one history, while the returned Outcome
// covers the events of this call alone.
Outcome Apply(Life& life, const std::vector<Event>& events) {
  Outcome out;
  for (const Event& e : events) {
    const Moved m = e(life);
    out.lines.insert(out.lines.end(), m.lines.begin(), m.lines.end());
    // Sticky: one event that asks to persist marks the whole sequence, whatever the later ones
    // return.
    out.persisted = out.persisted || m.persist;
  }
  return out;
}

TEST(RoomLifeTest, EventsMoveTheRoomAndWriteItsLines) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    RoomPhase phase;
    ErrorClass error;
    std::vector<std::string> lines;
    bool persisted;
  };
  // In the first row Start gives kFirst, the first kConnected gives kOnline and the first loss
  // gives kLost. The second loss, the connecting status and the third loss add nothing, since
  // connecting does not end an episode. Online lines follow another rule: a repeated kConnected is
  // silent, but one that comes after kConnecting is announced again.
  const Case cases[] = {
      {"a loss reported twice in one episode, through a reconnect attempt, is one line",
       {Start(), kWaiting, kConnected, kLostEvent, kLostEvent, kConnecting, kLostEvent},
       RoomPhase::kReconnecting,
       ErrorClass::kNone,
       {kFirst, kOnline, kLost},
       false},
      {"the status back ends the episode; the next loss is told again",
       {Start(), kWaiting, kConnected, kLostEvent, kWaiting, kConnected, kLostEvent, kLostEvent},
       RoomPhase::kReconnecting,
       ErrorClass::kNone,
       {kFirst, kOnline, kLost, kOnline, kLost},
       false},
      {"another player's tunnel while one is up is no new line",
       {Start(), kWaiting, kConnected, kConnected, kConnecting, kConnected},
       RoomPhase::kConnected,
       ErrorClass::kNone,
       {kFirst, kOnline, kOnline},
       false},
      {"a loss before the session opened counts as one too",
       {Start(), kLostEvent, kLostEvent},
       RoomPhase::kReconnecting,
       ErrorClass::kNone,
       {kFirst, kLost},
       false},
      {"a confirmed delete: one line, the room leaves the saved rooms; the run's last words change nothing",
       {Start(), kWaiting, kConnected, Delete(true), kWaiting, kLostEvent, Delete(true), End(true)},
       RoomPhase::kDeleted,
       ErrorClass::kDeletedByCreator,
       {kFirst, kOnline, kDeleted},
       true},
      {"an unconfirmed delete says so and stays saved",
       {Start(), kWaiting, Delete(false), End(true)},
       RoomPhase::kDeleted,
       ErrorClass::kDeleteUnconfirmed,
       {kFirst, kDeleted, kUnconfirmed},
       false},
      {"a run that ends with the delete unannounced is taken as unconfirmed",
       {Start(), kWaiting, End(true)},
       RoomPhase::kDeleted,
       ErrorClass::kDeleteUnconfirmed,
       {kFirst, kDeleted, kUnconfirmed},
       false},
      {"a problem stops the room with its line",
       {Start(), kWaiting, kLostEvent, End(false, kFull)},
       RoomPhase::kFailed,
       ErrorClass::kRoomFull,
       {kFirst, kLost, std::string(rooms::kTextRoomFull)},
       false},
      {"a cancelled run stops silently",
       {Start(), kWaiting, kLostEvent, End(false)},
       RoomPhase::kIdle,
       ErrorClass::kNone,
       {kFirst, kLost},
       false},
      {"leaving after the task ended",
       {Start(), kConnected, End(false), kLeave},
       RoomPhase::kIdle,
       ErrorClass::kNone,
       {kFirst, kOnline, kLeft},
       false},
      {"leaving a deleted room keeps it deleted",
       {Start(), Delete(false), End(false), kLeave},
       RoomPhase::kDeleted,
       ErrorClass::kDeleteUnconfirmed,
       {kFirst, kDeleted, kUnconfirmed, kLeft},
       false},
      {"a new start clears the problem",
       {Start(), End(false, kFull), Start(), kWaiting},
       RoomPhase::kWaiting,
       ErrorClass::kNone,
       {kFirst, std::string(rooms::kTextRoomFull), kFirst},
       false},
      {"a stopped room ignores what a run reports",
       {kWaiting, kConnected, kLostEvent, Delete(true)},
       RoomPhase::kIdle,
       ErrorClass::kNone,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh room for each row, so no phase, problem or open loss episode leaks into the next.
    Life life;
    const Outcome out = Apply(life, c.events);
    EXPECT_EQ(life.phase(), c.phase) << rooms::PhaseName(life.phase());
    EXPECT_EQ(life.problem().Class, c.error) << rooms::ErrorClassName(life.problem().Class);
    // Compares whole vectors, so a line that is extra, missing or out of order fails the row.
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.persisted, c.persisted);
    // Derived from the error column: only a confirmed delete makes the room forgotten, and an
    // unconfirmed one must not.
    EXPECT_EQ(life.forgotten(), c.error == ErrorClass::kDeletedByCreator);
  }
}

// A reconnection keeps the address the adapter holds; a deleted room shows
// nothing of its session, though the task and its adapter are held until
// the task ends; every stop gives them back.
TEST(RoomLifeTest, WhatEachPhaseKeeps) {
  client::PeerSnapshot peer;
  peer.ID = "0011223344556677";
  // Brings a room to kConnected with role, address, peers and ping filled in. A failed ASSERT here
  // returns from the lambda only, so the calling test would go on with a half-filled room.
  const auto session = [&](Life& life) {
    Apply(life, {Start(), kWaiting});
    // The setters return whether the value was accepted. They run before kConnected so that the
    // session is complete when the connection comes up.
    ASSERT_TRUE(life.SetRole(2, "10.88.0.2/24"));
    ASSERT_TRUE(life.SetPeers({peer}));
    ASSERT_TRUE(life.SetPing(std::chrono::milliseconds(30)));
    Apply(life, {kConnected});
  };

  Life lost;
  session(lost);
  const Outcome back = Apply(lost, {kLostEvent, kConnected});
  // The connected line carries role 2 and the address although SetRole was not called again, so
  // both survived the loss. The table's rows set no role and therefore expect the bare kOnline.
  EXPECT_EQ(back.lines,
            (std::vector<std::string>{kLost, "Игрок подключился (ваша роль: Игрок 2, 10.88.0.2/24)"}));
  // A second loss puts the room back into reconnecting, the phase the checks below are about. Role
  // and address stay, while the peer list and the ping are dropped.
  Apply(lost, {kLostEvent});
  EXPECT_EQ(lost.role(), 2);
  EXPECT_EQ(lost.cidr(), "10.88.0.2/24");
  EXPECT_TRUE(lost.peers().empty());
  EXPECT_EQ(lost.ping(), base::Duration::zero());

  Life deleted;
  session(deleted);
  // Only the delete is applied, not End, so the checks up to the next Apply see a room that is
  // deleted while its task still runs.
  Apply(deleted, {Delete(true)});
  EXPECT_EQ(deleted.role(), 0);
  EXPECT_EQ(deleted.cidr(), "");
  EXPECT_TRUE(deleted.peers().empty());
  // Late reports from the running task are refused, otherwise they would refill the session that
  // the delete has just cleared.
  EXPECT_FALSE(deleted.SetRole(3, "10.88.0.3/24"));
  EXPECT_FALSE(deleted.SetPeers({peer}));
  EXPECT_TRUE(deleted.running());
  EXPECT_TRUE(deleted.game());
  Apply(deleted, {End(true)});
  EXPECT_FALSE(deleted.running());
  EXPECT_FALSE(deleted.game());

  // Covers both ways to stop without a delete: the empty problem ends in kIdle and kFull in
  // kFailed, and each must clear the session and release the task.
  for (const rooms::Problem& problem : {rooms::Problem{}, kFull}) {
    Life stopped;
    session(stopped);
    Apply(stopped, {End(false, problem)});
    EXPECT_EQ(stopped.role(), 0);
    EXPECT_EQ(stopped.cidr(), "");
    EXPECT_TRUE(stopped.peers().empty());
    EXPECT_FALSE(stopped.running());
    EXPECT_FALSE(stopped.game());
  }
}

}  // namespace
