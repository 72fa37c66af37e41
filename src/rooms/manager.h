// The rooms manager of the desktop program: the rooms a user knows
// (restored from the saved-rooms file), one mesh run per active room on a
// task of its own, the runs' callbacks turned into room state and chat
// lines, and the operations and snapshots the window uses. At most eight
// rooms run at once; the first started while no other carries the game
// owns the real adapter and the voice engine, every other one runs on an
// in-memory device and carries chat only.
//
// Not for: drawing, reason texts of the window, or the mesh itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "chat/chat.h"
#include "chat/flood.h"
#include "client/client.h"
#include "config/config.h"
#include "rooms/internal/history_writer.h"
#include "rooms/internal/life.h"
#include "rooms/internal/members.h"
#include "rooms/protect.h"
#include "rooms/state.h"

namespace rooms {

struct ManagerConfig {
  // A fresh configuration for every room start.
  std::function<base::Result<config::Config>()> BaseConfig;
  // Given to the game room only.
  std::shared_ptr<client::VoiceEngine> Voice;
  client::VoiceEngine::StateFunc OnVoiceState;
  // The saved-rooms file; empty turns saving and the node key off.
  std::string StorePath;
  // From a room start to its first room session; 0 or less means 12 s.
  base::Duration JoinTimeout{0};
  // Opens the game room's adapter; absent: the platform's own (the kernel
  // TAP device on Linux, TAP-Windows6 on Windows).
  client::DeviceFactoryFunc GameDeviceFactory;
  // After every change visible in snapshots or chat logs; called on
  // whatever thread made the change, with no lock of the manager held.
  std::function<void()> OnChange;
  // How saved passwords are protected; absent: the platform's protector.
  std::shared_ptr<PasswordProtector> Protector;
  // Tests only: the clock of the members' chat limits (the steady clock
  // when absent).
  std::function<base::TimePoint()> Clock;
  // Tests only: how long a room's chat changes are gathered before its
  // history file is written; 0 or less means 2 s.
  base::Duration HistoryWriteDelay{0};
};

struct RoomSnapshot {
  std::string ID;
  std::string DisplayName;
  bool HasPassword = false;
  bool IsCreator = false;
  RoomPhase Phase = RoomPhase::kIdle;
  // What stopped the room (failed or deleted), else None.
  ErrorClass Error = ErrorClass::kNone;
  // The error's own text, for the log; empty without a problem.
  std::string ErrorText;
  base::Duration Ping{0};
  int Role = 0;
  std::string CIDR;
  // This start owns the real adapter and voice, until its session task ended.
  bool ActiveGame = false;
  std::vector<client::PeerSnapshot> Peers;

  bool Active() const { return IsActive(Phase); }
};

class Manager;

namespace internal {
class runControl;
}

class Room {
 public:
  Room(std::string id, std::string password, bool creator);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& DisplayName() const { return displayName_; }
  const std::shared_ptr<chat::Log>& Chat() const { return chat_; }
  RoomSnapshot Snapshot() const;

 private:
  friend class Manager;
  // The snapshot without the members' names (taken under mu_ alone).
  RoomSnapshot lifeSnapshot() const;

  const std::string id_;
  const std::string displayName_;
  const std::shared_ptr<chat::Log> chat_;
  const client::LiveControl ctrl_;

  // Serialises the operations that start or stop this room (start, leave,
  // remove, delete, close), including their wait for the session task, so
  // that a start can never overlap a stop of the same room. Taken before
  // the manager's lock and the room's lock, never by the session task.
  std::mutex opMu_;
  std::jthread task_;  // guarded by opMu_; joined by whoever stops the room, at the latest ~Room

  mutable std::mutex mu_;  // guards the fields below; after the manager's lock
  std::string password_;
  // The stored form of a saved password that could not be opened here,
  // written back unchanged until the user gives the password again.
  std::string sealedPassword_;
  bool isCreator_ = false;
  internal::Life life_;
  // How many chat lines each member gets through; its own lock.
  chat::FloodGuard flood_;
  // The members' announced names; its own lock.
  mutable internal::memberNames members_;
  // Counts starts; a callback of an older start changes nothing.
  std::uint64_t generation_ = 0;
  std::shared_ptr<internal::runControl> run_;
  chat::Log::Unsubscribe unsubscribe_;
  // The room's chat across restarts (the manager's history writer).
  const std::shared_ptr<internal::RoomHistory> history_;
};

using RoomPtr = std::shared_ptr<Room>;

class Manager {
 public:
  explicit Manager(ManagerConfig cfg);
  // Closes every room and waits for their tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetNickname(std::string_view name);
  std::string Nickname() const;

  [[nodiscard]] base::Result<RoomPtr> CreateRoom(std::string_view name, std::string_view password);
  [[nodiscard]] base::Result<RoomPtr> JoinRoom(std::string_view name, std::string_view password);
  [[nodiscard]] base::Result<RoomPtr> ConnectSavedRoom(std::string_view id);
  [[nodiscard]] base::Error SendChat(std::string_view id, std::string_view text);
  // These block until the room's session task has ended.
  [[nodiscard]] base::Error LeaveRoom(std::string_view id);
  [[nodiscard]] base::Error RemoveRoom(std::string_view id);
  [[nodiscard]] base::Error DeleteRoom(std::string_view id);
  void SelectRoom(std::string_view id);
  std::string SelectedID() const;
  // The room's password as given (empty for a room code without one), for
  // an invite; ErrPasswordUnreadable while a saved one cannot be opened.
  [[nodiscard]] base::Result<std::string> RoomPassword(std::string_view id) const;
  // Empties the room's chat, here and on disk.
  [[nodiscard]] base::Error ClearHistory(std::string_view id);
  // Absent when unknown.
  RoomPtr Room(std::string_view id) const;
  std::vector<RoomSnapshot> Snapshots() const;
  // Stops every active room and waits for all of them.
  void CloseAll();

 private:
  // Locks, in the order they are taken: a room's operation lock (opMu_),
  // the manager's lock (mu_), a room's lock (Room::mu_). The chat log's own
  // lock is taken under none of them, and the mesh engine's locks never
  // under any: a run's callbacks take a room's lock alone, and the
  // manager's only with no room lock held. Chat lines and change
  // notifications go out once every lock is released (deliver).
  struct StartRequest {
    std::string name;
    std::string password;
    bool creator = false;
    std::string mode;
    std::string firstLine;
    bool keepPassword = false;  // a saved room restarted with what it has
  };

  // --- Starting (manager.cpp) ----------------------------------------------------
  base::Result<RoomPtr> startRoom(const StartRequest& req);
  base::Result<config::Config> startConfig(const StartRequest& req) const;
  // The request's room with its operation lock held; an unknown name is
  // added first (`*added`), so that a concurrent start of it waits.
  RoomPtr claimRoom(const StartRequest& req, std::unique_lock<std::mutex>* op, bool* added);
  // The room under `id` with its operation lock held, or nothing; a room
  // removed while the lock was awaited is looked up again.
  RoomPtr lockRoom(std::string_view id, std::unique_lock<std::mutex>* op) const;
  // `restore`: the room's chat starts with its history.
  RoomPtr newRoomLocked(const std::string& id, std::string password, bool creator, bool restore = false);
  // Cancels the room's session and waits for its task; opMu_ held.
  static void stopLocked(const RoomPtr& room);
  void removeAfterStop(const RoomPtr& room);
  std::size_t activeCountLocked() const;
  bool hasActiveGameLocked() const;

  // --- The phase machine's events (manager.cpp) ----------------------------------
  // Runs `event` on the room's life under its lock, for the start `gen` only,
  // then delivers what it asks for.
  void move(const RoomPtr& room, std::uint64_t gen,
            const std::function<internal::Moved(internal::Life&)>& event);
  void move(rooms::Room& room, std::uint64_t gen,
            const std::function<internal::Moved(internal::Life&)>& event);
  // Chat lines, the saved-rooms file and the change notification; no lock held.
  void deliver(rooms::Room& room, const internal::Moved& moved);
  void notify() const;

  // --- The session task and its callbacks (session.cpp) --------------------------
  // Starts the task of the start `gen` with the collaborators it owns.
  void launch(const RoomPtr& room, std::uint64_t gen, bool game, config::Config cfg, const std::string& mode,
              const std::shared_ptr<internal::runControl>& run);
  // The session task: reaches its room by reference, since the room owns the
  // task and joins it before it goes.
  void runRoom(rooms::Room& room, std::uint64_t gen, const config::Config& cfg, const std::string& mode,
               const std::shared_ptr<internal::runControl>& run, const client::RunOptions& opts);
  client::RunOptions optionsFor(const RoomPtr& room, std::uint64_t gen,
                                const std::shared_ptr<internal::runControl>& run);
  // A member's chat frame, through the room's flood guard before anything
  // else, so that a flood costs neither decoding, lines, log records nor
  // redraws.
  void receiveChat(rooms::Room& room, const std::string& peer, base::ByteView frame);
  // A member's nickname announcement, and its arrival and leave, with the
  // lines that name it.
  void receiveNickname(rooms::Room& room, const std::string& peer, base::ByteView body);
  void memberArrived(const RoomPtr& room, std::uint64_t gen, const std::string& peer);
  void memberLeft(const RoomPtr& room, std::uint64_t gen, const std::string& peer);
  // Arrivals that waited long enough for a name, written without one.
  void overdueArrivals(const RoomPtr& room, std::uint64_t gen);
  // How a line names `peer`: its announced name as the room shows it, else
  // its player label from the last peer list, else "Игрок".
  std::string memberName(rooms::Room& room, const std::string& peer, bool named, const std::string& name);
  // The name the user's lines carry to the others in a room: the nickname,
  // else the player number, else "Игрок".
  std::string ownName(int role) const;
  // What the room tells the others of the user: the nickname announcement.
  static void announce(rooms::Room& room, std::string_view nickname);
  base::TimePoint now() const { return cfg_.Clock ? cfg_.Clock() : base::Now(); }

  // --- The saved-rooms file (store.cpp) ------------------------------------------
  void loadSavedRooms();
  void persistLocked();

  const ManagerConfig cfg_;
  std::shared_ptr<PasswordProtector> protector_;

  mutable std::mutex mu_;  // guards the fields below; before any room's lock
  std::map<std::string, RoomPtr, std::less<>> rooms_;
  std::vector<std::string> order_;
  std::string selectedID_;
  std::string nickname_;

  // One record of received chat per member and room a minute, and as
  // many of a member's new names.
  base::log::RateLimiter chatLog_;
  base::log::RateLimiter nameLog_;

  // Last, so that it goes first and writes what is pending while the rooms
  // still exist.
  const std::unique_ptr<internal::HistoryWriter> history_;
};

std::unique_ptr<Manager> NewManager(ManagerConfig cfg);

}  // namespace rooms
