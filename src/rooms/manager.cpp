/*
 * Keeps the list of rooms and starts, stops, removes and describes them for the user interface. A
 * start checks its input, claims the room, counts it against the limit and launches a session
 * task; events then reach the room's Life through `move`, and `deliver` turns the result into chat
 * lines, saved state and a notification. Three locks order the work: a room's opMu_ is held
 * through a whole start or stop, then comes the manager's mu_, then the room's own mu_. Task joins
 * and notifications happen with both mu_ locks released.
 */
#include "rooms/manager.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "rooms/constants.h"
#include "rooms/history.h"
#include "rooms/internal/run_control.h"
#include "rooms/saved.h"
#include "wire/room.h"

namespace rooms {

// --- Room ---------------------------------------------------------------------------

Room::Room(std::string id, std::string password, bool creator)
    : id_(id),
      displayName_(std::move(id)),
      chat_(chat::NewLog(chat::kRoomLogSize)),
      ctrl_(client::LiveControl::New()),
      password_(std::move(password)),
      isCreator_(creator),
      history_(std::make_shared<internal::RoomHistory>(id_, chat_)) {}

// The session task holds no reference to its room, so this never runs on
// it: a room that goes while its session runs ends the session and waits.
Room::~Room() {
  // The subscription calls into the manager, so it goes before the session is stopped.
  if (unsubscribe_) unsubscribe_();
  std::shared_ptr<internal::runControl> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  // The lock is released by now: an event still passing through Manager::move takes mu_, and
  // waiting for the task with it held could deadlock.
  if (run && task_.joinable()) run->cancelByUser();
  if (task_.joinable()) task_.join();
}

RoomSnapshot Room::Snapshot() const {
  RoomSnapshot s = lifeSnapshot();
  // The names' and the chat's locks are leaves, taken after the room's.
  for (client::PeerSnapshot& p : s.Peers) {
    // Without an announced name, or with an empty one, Nickname stays as the session reported it.
    if (auto name = members_.Name(p.ID); name && !name->empty()) p.Nickname = chat_->ShownName(p.ID, *name);
  }
  return s;
}

RoomSnapshot Room::lifeSnapshot() const {
  std::lock_guard lock(mu_);
  RoomSnapshot s;
  s.ID = id_;
  s.DisplayName = displayName_;
  // A saved password that could not be opened counts too, although password_ is empty then.
  s.HasPassword = !password_.empty() || !sealedPassword_.empty();
  s.IsCreator = isCreator_;
  s.Phase = life_.phase();
  s.Error = life_.problem().Class;
  s.ErrorText = life_.problem().Text;
  s.Ping = life_.ping();
  s.Role = life_.role();
  s.CIDR = life_.cidr();
  s.ActiveGame = life_.game();
  s.Peers = life_.peers();
  return s;
}

// --- Manager ------------------------------------------------------------------------

std::unique_ptr<Manager> NewManager(ManagerConfig cfg) { return std::make_unique<Manager>(std::move(cfg)); }

// The later initializers read cfg_ and not `cfg`, which has been moved from, so cfg_ has to be
// initialized first. An empty StorePath gives the history writer an empty folder, which turns
// saving off; a zero or negative join timeout or write delay falls back to its default.
Manager::Manager(ManagerConfig cfg)
    : cfg_([&] {
        if (cfg.JoinTimeout <= base::Duration::zero()) cfg.JoinTimeout = kDefaultJoinTimeout;
        return std::move(cfg);
      }()),
      protector_(cfg_.Protector ? cfg_.Protector : DefaultProtector()),
      chatLog_(kChatLogInterval),
      nameLog_(kChatLogInterval),
      history_(std::make_unique<internal::HistoryWriter>(
          cfg_.StorePath.empty() ? std::filesystem::path() : HistoryDir(PathFromUtf8(cfg_.StorePath)),
          cfg_.HistoryWriteDelay > base::Duration::zero() ? cfg_.HistoryWriteDelay
                                                          : base::Duration(kHistoryWriteDelay))) {
  // Comes after history_ is built, because newRoomLocked reads its folder and subscribes rooms to
  // it.
  loadSavedRooms();
}

// Sessions end while the members are still alive, since chat lines written on the way out use
// history_ and the callback.
Manager::~Manager() { CloseAll(); }

// The caller holds mu_. The saved lines are appended before the subscription exists: otherwise
// each would schedule a rewrite of the file just read and call notify with mu_ held.
RoomPtr Manager::newRoomLocked(const std::string& id, std::string password, bool creator, bool restore) {
  auto room = std::make_shared<rooms::Room>(id, std::move(password), creator);
  room->chat_->SetOwnName(nickname_.empty() ? std::string(kSenderAnonymous) : nickname_);
  if (restore) {
    auto lines = LoadHistory(history_->dir(), id);
    if (lines) {
      for (chat::Message& line : *lines) room->chat_->Append(std::move(line));
    } else {
      // An unreadable history costs the room its old lines only; it is listed all the same.
      base::log::Warn(kLogHistoryUnreadable, {{"room", id}, {"err", lines.error()}});
    }
  }
  announce(*room, nickname_);
  // Captures the history record and not the room: the room owns the chat, so a room pointer held
  // by the chat's subscriber would keep the room alive forever.
  room->unsubscribe_ = room->chat_->Subscribe([this, history = room->history_](const chat::Message&) {
    history_->Changed(history);
    notify();
  });
  rooms_.emplace(id, room);
  order_.push_back(id);
  return room;
}

void Manager::SetNickname(std::string_view name) {
  std::vector<RoomPtr> list;
  std::string nickname;
  {
    std::lock_guard lock(mu_);
    nickname_ = std::string(base::TrimSpace(name));
    nickname = nickname_;
    for (const auto& [id, room] : rooms_) list.push_back(room);
  }
  // mu_ is released before this loop because ownName takes it again through Nickname, and the
  // mutex is not recursive.
  for (const RoomPtr& room : list) {
    room->chat_->SetOwnName(ownName(room->Snapshot().Role));
    announce(*room, nickname);
  }
}

void Manager::announce(rooms::Room& room, std::string_view nickname) {
  // A nickname that is not UTF-8 goes out as none: the members show the
  // player number instead.
  auto body = chat::EncodeNickname(nickname);
  if (!body) body = chat::EncodeNickname({});
  if (body) room.ctrl_.SetAnnouncement(*body);
}

// Must be called without mu_. The nickname wins; with none, role 3 gives the slot name for 3, and
// role 0, no number yet, gives the anonymous name.
std::string Manager::ownName(int role) const {
  std::string name = Nickname();
  if (name.empty()) name = role > 0 ? base::Format(kSenderSlot, role) : std::string(kSenderAnonymous);
  return name;
}

std::string Manager::Nickname() const {
  std::lock_guard lock(mu_);
  return nickname_;
}

// Refused input returns before startRoom, so it leaves no room in the list. The trimmed name is
// also the room's key there, so " abc " and "abc" are one room.
base::Result<RoomPtr> Manager::CreateRoom(std::string_view name, std::string_view password) {
  const std::string trimmed(base::TrimSpace(name));
  TRY(wire::ValidateRoomName(trimmed));
  TRY(wire::ValidatePassword(password, wire::PasswordRequired(trimmed)));
  return startRoom({trimmed, std::string(password), true, std::string(kModeCreate),
                    base::Format(kLineCreated, trimmed), false});
}

base::Result<RoomPtr> Manager::JoinRoom(std::string_view name, std::string_view password) {
  const std::string trimmed(base::TrimSpace(name));
  TRY(wire::ValidateRoomName(trimmed));
  TRY(wire::ValidatePassword(password, wire::PasswordRequired(trimmed)));
  // The last field is keepPassword: false lets the password given here replace the one held by a
  // stopped room already listed under this name.
  return startRoom({trimmed, std::string(password), false, std::string(kModeJoin),
                    base::Format(kLineJoined, trimmed), false});
}

base::Result<RoomPtr> Manager::ConnectSavedRoom(std::string_view id) {
  RoomPtr room;
  std::string name;
  std::string password;
  bool creator = false;
  bool active = false;
  bool sealed = false;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(id);
    if (it == rooms_.end()) return ErrRoomNotFound;
    room = it->second;
    // The room is selected even when the connection is refused below, which is why both early
    // returns notify.
    selectedID_ = room->id_;
    std::lock_guard rl(room->mu_);
    name = room->displayName_;
    password = room->password_;
    creator = room->isCreator_;
    active = IsActive(room->life_.phase());
    sealed = !room->sealedPassword_.empty();
  }
  if (active) {
    notify();
    return room;
  }
  // Without its password the room key would name another room, which
  // "auto" would then create.
  if (sealed) {
    notify();
    return ErrPasswordUnreadable;
  }
  // keepPassword is true: password and creator flag were just read from the room and need no
  // writing back.
  return startRoom(
      {name, password, creator, std::string(kModeAuto), base::Format(kLineConnecting, name), true});
}

// Returns the room with its opMu_ held in `op`, or null when the id is not listed. opMu_ may be
// held for as long as a session takes to stop, so it is awaited without mu_.
RoomPtr Manager::lockRoom(std::string_view id, std::unique_lock<std::mutex>* op) const {
  for (;;) {
    RoomPtr room;
    {
      std::lock_guard lock(mu_);
      auto it = rooms_.find(id);
      if (it == rooms_.end()) return nullptr;
      room = it->second;
    }
    std::unique_lock held(room->opMu_);
    std::lock_guard lock(mu_);
    auto it = rooms_.find(id);
    // While this thread waited, the room may have been removed, or removed and added again as
    // another object under the same id. The loop then releases the old lock and looks again.
    if (it != rooms_.end() && it->second == room) {
      *op = std::move(held);
      return room;
    }
  }
}

base::Result<config::Config> Manager::startConfig(const StartRequest& req) const {
  TRY_ASSIGN(config::Config cfg,
             cfg_.BaseConfig ? cfg_.BaseConfig() : base::Result<config::Config>(config::Default()));
  const std::string key = wire::DeriveWireRoomKey(req.name, req.password);
  cfg.Identity.Room = key;
  cfg.Identity.LocalID = key + std::string(kLocalIDSuffix);
  cfg.Identity.PeerID = key + std::string(kPeerIDSuffix);
  cfg.AutoRole = true;
  cfg.RoomMode = req.mode;
  // The stored node key is used only when the configuration brings no key of its own; if none can
  // be had, the field is left as it was.
  if (base::TrimSpace(cfg.Identity.StaticPrivate).empty() && !cfg_.StorePath.empty()) {
    std::string node_key = loadOrCreateNodeKey(PathFromUtf8(cfg_.StorePath));
    if (!node_key.empty()) cfg.Identity.StaticPrivate = std::move(node_key);
  }
  return cfg;
}

// Finds or adds the room and returns it with opMu_ held. `added` tells startRoom whether it must
// take the room out again if the start is refused. The limit is tested here for unlisted rooms
// only; startRoom tests it for all.
RoomPtr Manager::claimRoom(const StartRequest& req, std::unique_lock<std::mutex>* op, bool* added) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!rooms_.contains(req.name)) {
        // A ninth room is not even listed.
        if (activeCountLocked() >= kMaxActiveRooms) return nullptr;
        newRoomLocked(req.name, req.password, req.creator);
        *added = true;
      }
    }
    if (RoomPtr room = lockRoom(req.name, op)) return room;
    *added = false;
  }
}

base::Result<RoomPtr> Manager::startRoom(const StartRequest& req) {
  TRY_ASSIGN(config::Config cfg, startConfig(req));
  RoomPtr room;  // outlives the lock on its mutex
  std::unique_lock<std::mutex> op;
  bool added = false;
  room = claimRoom(req, &op, &added);
  if (!room) return ErrTooManyActive;

  bool already = false;
  {
    std::lock_guard lock(mu_);
    std::lock_guard rl(room->mu_);
    // A running session is left alone: the room is only selected, and the password in the request
    // is not applied.
    already = IsActive(room->life_.phase());
    if (already) selectedID_ = room->id_;
  }
  if (already) {
    op.unlock();
    notify();
    return room;
  }
  // A task that ended by itself (join timeout, final refusal, a delete) is
  // joined before the next one starts: one session task per room at any time.
  if (room->task_.joinable()) room->task_.join();

  auto run = std::make_shared<internal::runControl>();
  std::uint64_t gen = 0;
  bool game = false;
  internal::Moved started;
  {
    std::lock_guard lock(mu_);
    // Counted with the activation under one lock: never nine at once.
    if (activeCountLocked() >= kMaxActiveRooms) {
      // Only a room this call listed is taken out; one that was there before stays, stopped.
      if (added) {
        rooms_.erase(room->id_);
        order_.erase(std::remove(order_.begin(), order_.end(), room->id_), order_.end());
      }
      return ErrTooManyActive;
    }
    // The first room to run takes the adapter, and others started meanwhile run without it. Asked
    // before the room's lock is taken, since the check locks every room in turn, this one
    // included.
    game = !hasActiveGameLocked();
    {
      std::lock_guard rl(room->mu_);
      if (!req.keepPassword) {
        room->password_ = req.password;
        room->sealedPassword_.clear();
        room->isCreator_ = req.creator;
      }
      started = room->life_.Start(req.firstLine, game);
      room->run_ = run;
      // Saved again (a room its creator deleted may come back): so is its chat.
      room->history_->kept = true;
      // From here on `move` drops events that carry an earlier start's number.
      gen = ++room->generation_;
    }
    room->members_.Clear();
    selectedID_ = room->id_;
    persistLocked();
  }
  // Delivered before the launch, so the opening line stands in the chat ahead of anything the
  // session writes.
  deliver(*room, started);
  launch(room, gen, game, std::move(cfg), req.mode, run);
  return room;
}

void Manager::move(const RoomPtr& room, std::uint64_t gen,
                   const std::function<internal::Moved(internal::Life&)>& event) {
  move(*room, gen, event);
}

void Manager::move(rooms::Room& room, std::uint64_t gen,
                   const std::function<internal::Moved(internal::Life&)>& event) {
  internal::Moved moved;
  {
    std::lock_guard rl(room.mu_);
    // An event from an earlier start must not touch the present one: with generation_ at 5, an
    // event numbered 4 is dropped. `event` runs under the room's lock, so it may change Life but
    // must not call back into the manager.
    if (room.generation_ != gen) return;
    moved = event(room.life_);
  }
  deliver(room, moved);
}

// Takes mu_ and the room's lock itself, so neither may be held. The lines go first: appending them
// marks the history as changed, and Forget afterwards keeps that pending write from bringing the
// file back.
void Manager::deliver(rooms::Room& room, const internal::Moved& moved) {
  for (const std::string& line : moved.lines) room.chat_->AppendSystem(line);
  if (moved.persist) {
    {
      std::lock_guard lock(mu_);
      persistLocked();
    }
    bool forgotten = false;
    {
      std::lock_guard rl(room.mu_);
      forgotten = room.life_.forgotten();
    }
    // A room that is saved no more keeps no chat either.
    if (forgotten) history_->Forget(room.history_);
  }
  if (moved.changed) notify();
}

base::Error Manager::SendChat(std::string_view id, std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return chat::ErrEmptyText;
  RoomPtr room = Room(id);
  if (!room) return ErrRoomNotFound;
  int role = 0;
  {
    // The role is copied and the lock released before ownName, which takes mu_; holding both in
    // that order would reverse the order used elsewhere.
    std::lock_guard rl(room->mu_);
    role = room->life_.role();
  }
  const std::string sender = ownName(role);
  TRY_ASSIGN(base::Bytes frame, chat::EncodeMessage(sender, trimmed));
  // Sent before it is shown, so a message that failed to go out does not appear in the user's own
  // chat.
  TRY(room->ctrl_.SendChat(frame));
  room->chat_->AppendOwn(std::string(trimmed));
  return {};
}

// "Locked" means the room's opMu_ here, which guards task_; mu_ must be free. Returns once the
// task has ended, and does nothing more for a room already stopped.
void Manager::stopLocked(const RoomPtr& room) {
  std::shared_ptr<internal::runControl> run;
  {
    std::lock_guard rl(room->mu_);
    run = room->run_;
  }
  if (run) run->cancelByUser();
  if (room->task_.joinable()) room->task_.join();
}

base::Error Manager::LeaveRoom(std::string_view id) {
  // The room is declared first so that it outlives the lock on its mutex
  // (a removed room's last reference may be this one).
  RoomPtr room;
  std::unique_lock<std::mutex> op;
  room = lockRoom(id, &op);
  if (!room) return ErrRoomNotFound;
  bool running = false;
  std::uint64_t gen = 0;
  {
    std::lock_guard rl(room->mu_);
    // Read before the stop, because the ending task clears it. A room that was not running gets no
    // second "left" line, only a notification.
    running = room->life_.running();
    gen = room->generation_;
  }
  if (running) {
    stopLocked(room);
    move(room, gen, [](internal::Life& life) { return life.Leave(); });
  }
  notify();
  return {};
}

void Manager::removeAfterStop(const RoomPtr& room) {
  {
    std::lock_guard lock(mu_);
    rooms_.erase(room->id_);
    order_.erase(std::remove(order_.begin(), order_.end(), room->id_), order_.end());
    // Removing the selected room selects the first one left: with a, b, c listed and b selected, a
    // is next. Removing the last leaves an empty selection.
    if (selectedID_ == room->id_) selectedID_ = order_.empty() ? std::string() : order_.front();
    persistLocked();
  }
  history_->Forget(room->history_);
  notify();
}

base::Error Manager::RemoveRoom(std::string_view id) {
  // The room is declared first so that it outlives the lock on its mutex
  // (a removed room's last reference may be this one).
  RoomPtr room;
  std::unique_lock<std::mutex> op;
  room = lockRoom(id, &op);
  if (!room) return ErrRoomNotFound;
  // opMu_ stays held until the room is off the list, so a start waiting for it finds the room gone
  // in lockRoom instead of reviving it.
  stopLocked(room);
  removeAfterStop(room);
  return {};
}

base::Error Manager::DeleteRoom(std::string_view id) {
  // The room is declared first so that it outlives the lock on its mutex
  // (a removed room's last reference may be this one).
  RoomPtr room;
  std::unique_lock<std::mutex> op;
  room = lockRoom(id, &op);
  if (!room) return ErrRoomNotFound;
  bool creator = false;
  bool running = false;
  {
    std::lock_guard rl(room->mu_);
    creator = room->isCreator_;
    running = room->life_.running();
  }
  // Tested before anything is sent or stopped, so a refused delete leaves the session running.
  if (!creator) return ErrNotCreator;
  // The notice needs the live session, so it goes out before the stop and gets a short grace to
  // travel. Its result is ignored: the room is removed here whether or not the others heard.
  if (running && room->ctrl_.Connected()) {
    (void)room->ctrl_.SendRoomDelete();
    std::this_thread::sleep_for(kDeleteGrace);
  }
  stopLocked(room);
  removeAfterStop(room);
  return {};
}

void Manager::SelectRoom(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    // An unknown id leaves the selection as it was.
    if (rooms_.contains(id)) selectedID_ = std::string(id);
  }
  notify();
}

base::Result<std::string> Manager::RoomPassword(std::string_view id) const {
  RoomPtr room = Room(id);
  if (!room) return ErrRoomNotFound;
  std::lock_guard rl(room->mu_);
  // An error and not an empty string, which would read as a room without a password.
  if (!room->sealedPassword_.empty()) return ErrPasswordUnreadable;
  return room->password_;
}

base::Error Manager::ClearHistory(std::string_view id) {
  RoomPtr room = Room(id);
  if (!room) return ErrRoomNotFound;
  history_->Clear(room->history_);
  notify();
  return {};
}

std::string Manager::SelectedID() const {
  std::lock_guard lock(mu_);
  return selectedID_;
}

RoomPtr Manager::Room(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : it->second;
}

std::vector<RoomSnapshot> Manager::Snapshots() const {
  std::vector<RoomPtr> list;
  {
    std::lock_guard lock(mu_);
    // `at` throws for an unknown id, so rooms_ and order_ must change together under mu_. The
    // snapshots are taken after the lock is released; a room removed meanwhile is still described.
    for (const std::string& id : order_) list.push_back(rooms_.at(id));
  }
  std::vector<RoomSnapshot> out;
  out.reserve(list.size());
  for (const RoomPtr& r : list) out.push_back(r->Snapshot());
  return out;
}

void Manager::CloseAll() {
  std::vector<RoomPtr> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, room] : rooms_) list.push_back(room);
  }
  // Every session is told to stop first, so that they wind down together.
  for (const RoomPtr& room : list) {
    std::shared_ptr<internal::runControl> run;
    {
      std::lock_guard rl(room->mu_);
      // Only running sessions need the early cancel; the second pass also joins tasks that ended
      // by themselves. The rooms stay listed and saved.
      if (room->life_.running()) run = room->run_;
    }
    if (run) run->cancelByUser();
  }
  for (const RoomPtr& room : list) {
    std::lock_guard op(room->opMu_);
    stopLocked(room);
  }
}

// A session task holds its room's place from the start until it ended, a
// deleted room's included: its adapter is not free before.
std::size_t Manager::activeCountLocked() const {
  // The caller holds mu_ but no room's lock, as each is taken here in turn.
  std::size_t n = 0;
  for (const auto& [id, room] : rooms_) {
    std::lock_guard rl(room->mu_);
    if (room->life_.running()) ++n;
  }
  return n;
}

bool Manager::hasActiveGameLocked() const {
  return std::any_of(rooms_.begin(), rooms_.end(), [](const auto& entry) {
    std::lock_guard rl(entry.second->mu_);
    return entry.second->life_.running() && entry.second->life_.game();
  });
}

// Runs the callback on the calling thread. mu_ must be free, or a callback that reads Snapshots
// would deadlock.
void Manager::notify() const {
  if (cfg_.OnChange) cfg_.OnChange();
}

}  // namespace rooms
