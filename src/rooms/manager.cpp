#include "rooms/manager.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "client/constants.h"
#include "nat/session.h"
#include "rooms/classify.h"
#include "rooms/constants.h"
#include "rooms/saved.h"
#include "tap/memory_device.h"
#include "wire/room.h"

namespace rooms {

// One start of a room: its cancellation token and the join timer. The
// timer and the user's stop go through one lock, so that a stop the user
// asked for is never taken for a join timeout.
class runControl {
 public:
  runControl() = default;
  ~runControl() { joinTimer(); }
  runControl(const runControl&) = delete;
  runControl& operator=(const runControl&) = delete;

  const base::Token& token() const { return token_; }

  void startTimer(base::Duration timeout) {
    timer_ = std::thread([this, timeout] {
      if (!timerStop_.Wait(timeout)) fire();
    });
  }
  // Idempotent; safe on any thread.
  void stopTimer() const { timerStop_.Cancel(); }
  void joinTimer() {
    stopTimer();
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  }
  void cancelByUser() {
    std::lock_guard lock(mu_);
    byUser_ = true;
    token_.Cancel();
  }
  bool timedOut() const {
    std::lock_guard lock(mu_);
    return timedOut_;
  }

 private:
  void fire() {
    std::lock_guard lock(mu_);
    if (byUser_ || token_.Cancelled()) return;
    timedOut_ = true;
    token_.Cancel();
  }

  const base::Token token_ = base::Token::Root();
  const base::Token timerStop_ = base::Token::Root();
  std::thread timer_;      // touched only by the room's task and its starter
  mutable std::mutex mu_;  // guards the two flags
  bool timedOut_ = false;
  bool byUser_ = false;
};

// --- Room ---------------------------------------------------------------------------

Room::Room(std::string id, std::string password, bool creator)
    : id_(id),
      displayName_(std::move(id)),
      chat_(chat::NewLog(chat::kRoomLogSize)),
      ctrl_(client::LiveControl::New()),
      password_(std::move(password)),
      isCreator_(creator) {}

Room::~Room() {
  if (unsubscribe_) unsubscribe_();
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
  }
}

RoomSnapshot Room::Snapshot() const {
  std::lock_guard lock(mu_);
  RoomSnapshot s;
  s.ID = id_;
  s.DisplayName = displayName_;
  s.HasPassword = !password_.empty() || !sealedPassword_.empty();
  s.IsCreator = isCreator_;
  s.Active = active_;
  s.Reconnecting = reconnecting_;
  s.Status = status_;
  s.Ping = ping_;
  s.Role = role_;
  s.CIDR = cidr_;
  s.ActiveGame = activeGame_;
  s.Deleted = deleted_;
  s.LastError = lastError_;
  s.Peers = peers_;
  return s;
}

// --- Manager ------------------------------------------------------------------------

std::unique_ptr<Manager> NewManager(ManagerConfig cfg) { return std::make_unique<Manager>(std::move(cfg)); }

Manager::Manager(ManagerConfig cfg)
    : cfg_([&] {
        if (cfg.JoinTimeout <= base::Duration::zero()) cfg.JoinTimeout = kDefaultJoinTimeout;
        return std::move(cfg);
      }()),
      protector_(cfg_.Protector ? cfg_.Protector : DefaultProtector()),
      chatLog_(kChatLogInterval) {
  auto loaded = LoadSavedRooms(PathFromUtf8(cfg_.StorePath), protector_.get());
  std::vector<SavedRoom> saved_rooms;
  if (loaded) {
    saved_rooms = std::move(*loaded);
  } else {
    base::log::Warn(kLogLoadFailed, {{"err", loaded.error()}});
  }
  bool plain = false;
  std::lock_guard lock(mu_);
  for (SavedRoom& saved : saved_rooms) {
    const std::string name(base::TrimSpace(saved.Name));
    if (name.empty() || rooms_.contains(name)) continue;
    RoomPtr room = newRoomLocked(name, std::move(saved.Password), saved.IsCreator);
    if (!saved.SealedPassword.empty()) {
      room->sealedPassword_ = std::move(saved.SealedPassword);
      room->lastError_ = std::string(kTextPasswordUnreadable);
    }
    plain = plain || saved.WasPlain;
  }
  if (!order_.empty()) selectedID_ = order_.front();
  // A password found in plain text does not stay so until the next change.
  if (plain) persistLocked();
}

Manager::~Manager() { CloseAll(); }

RoomPtr Manager::newRoomLocked(const std::string& id, std::string password, bool creator) {
  auto room = std::make_shared<rooms::Room>(id, std::move(password), creator);
  room->chat_->SetOwnName(nickname_.empty() ? std::string(kSenderAnonymous) : nickname_);
  room->unsubscribe_ = room->chat_->Subscribe([this](const chat::Message&) { notify(); });
  rooms_.emplace(id, room);
  order_.push_back(id);
  return room;
}

void Manager::SetNickname(std::string_view name) {
  std::vector<RoomPtr> list;
  {
    std::lock_guard lock(mu_);
    nickname_ = std::string(base::TrimSpace(name));
    for (const auto& [id, room] : rooms_) list.push_back(room);
  }
  for (const RoomPtr& room : list) room->chat_->SetOwnName(ownName(room->Snapshot().Role));
}

std::string Manager::ownName(int role) const {
  std::string name = Nickname();
  if (name.empty()) name = role > 0 ? base::Format(kSenderSlot, role) : std::string(kSenderAnonymous);
  return name;
}

std::string Manager::Nickname() const {
  std::lock_guard lock(mu_);
  return nickname_;
}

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
    selectedID_ = room->id_;
    std::lock_guard rl(room->mu_);
    name = room->displayName_;
    password = room->password_;
    creator = room->isCreator_;
    active = room->active_;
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
  return startRoom(
      {name, password, creator, std::string(kModeAuto), base::Format(kLineConnecting, name), true});
}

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
    if (it != rooms_.end() && it->second == room) {
      *op = std::move(held);
      return room;
    }
  }
}

base::Result<RoomPtr> Manager::startRoom(const StartRequest& req) {
  TRY_ASSIGN(config::Config cfg,
             cfg_.BaseConfig ? cfg_.BaseConfig() : base::Result<config::Config>(config::Default()));
  const std::string key = wire::DeriveWireRoomKey(req.name, req.password);
  cfg.Identity.Room = key;
  cfg.Identity.LocalID = key + std::string(kLocalIDSuffix);
  cfg.Identity.PeerID = key + std::string(kPeerIDSuffix);
  cfg.AutoRole = true;
  cfg.RoomMode = req.mode;
  if (base::TrimSpace(cfg.Identity.StaticPrivate).empty() && !cfg_.StorePath.empty()) {
    std::string node_key = loadOrCreateNodeKey(PathFromUtf8(cfg_.StorePath));
    if (!node_key.empty()) cfg.Identity.StaticPrivate = std::move(node_key);
  }

  // The room and its operation lock: a new room is added first, so that a
  // concurrent start of the same name waits for this one.
  RoomPtr room;  // outlives the lock on its mutex
  std::unique_lock<std::mutex> op;
  bool added = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!rooms_.contains(req.name)) {
        if (activeCountLocked() >= kMaxActiveRooms) return ErrTooManyActive;
        newRoomLocked(req.name, req.password, req.creator);
        added = true;
      }
    }
    room = lockRoom(req.name, &op);
    if (room) break;
    added = false;
  }

  bool already = false;
  {
    std::lock_guard lock(mu_);
    std::lock_guard rl(room->mu_);
    already = room->active_;
    if (already) selectedID_ = room->id_;
  }
  if (already) {
    op.unlock();
    notify();
    return room;
  }
  // A task that ended by itself (join timeout, final refusal) is joined
  // before the next one starts: one session task per room at any time.
  if (room->task_.joinable()) room->task_.join();

  auto run = std::make_shared<runControl>();
  std::uint64_t gen = 0;
  bool game = false;
  {
    std::lock_guard lock(mu_);
    if (activeCountLocked() >= kMaxActiveRooms) {
      if (added) {
        rooms_.erase(room->id_);
        order_.erase(std::remove(order_.begin(), order_.end(), room->id_), order_.end());
      }
      return ErrTooManyActive;
    }
    game = !hasActiveGameLocked();
    {
      std::lock_guard rl(room->mu_);
      if (!req.keepPassword) {
        room->password_ = req.password;
        room->sealedPassword_.clear();
        room->isCreator_ = req.creator;
      }
      room->deleted_ = false;
      room->forgotten_ = false;
      room->clashes_.clear();
      room->active_ = true;
      room->reconnecting_ = false;
      room->activeGame_ = game;
      room->status_ = client::StatusConnecting;
      room->ping_ = base::Duration::zero();
      room->lastError_.clear();
      room->peers_.clear();
      room->run_ = run;
      gen = ++room->generation_;
    }
    selectedID_ = room->id_;
    persistLocked();
  }
  room->chat_->AppendSystem(req.firstLine);
  notify();

  client::RunOptions opts = optionsFor(room, gen, run);
  if (game) {
    opts.DeviceFactory = cfg_.GameDeviceFactory;
    opts.Voice = cfg_.Voice;
    opts.OnVoiceState = cfg_.OnVoiceState;
  } else {
    const std::string device = std::string(kChatDevicePrefix) + req.name;
    opts.DeviceFactory = [device](const tap::Config& c) -> base::Result<std::unique_ptr<tap::Device>> {
      return std::unique_ptr<tap::Device>(tap::NewMemoryDevice(device, static_cast<int>(c.MTU)));
    };
  }
  run->startTimer(cfg_.JoinTimeout);
  room->task_ = std::thread([this, room, gen, cfg = std::move(cfg), mode = req.mode, run,
                             opts = std::move(opts)] { runRoom(room, gen, cfg, mode, run, opts); });
  return room;
}

void Manager::runRoom(const RoomPtr& room, std::uint64_t gen, const config::Config& cfg,
                      const std::string& mode, const std::shared_ptr<runControl>& run,
                      const client::RunOptions& opts) {
  const base::Error result = client::RunWithOptions(run->token(), cfg, opts);
  run->stopTimer();
  const bool timed_out = run->timedOut();

  std::string problem;
  if (base::Is(result, client::ErrRoomDeletedByCreator)) {
    std::lock_guard rl(room->mu_);
    if (room->generation_ == gen) {
      room->active_ = false;
      room->activeGame_ = false;
      room->reconnecting_ = false;
      room->ping_ = base::Duration::zero();
      room->deleted_ = true;
      room->lastError_ = std::string(kLineDeleted);
    }
  } else {
    if (timed_out) {
      const base::Token probe = base::Token::Root().WithTimeout(kProbeTimeout);
      const bool answered = nat::ProbeServer(probe, cfg.Bootstrap.Address, kProbeTimeout);
      problem = answered && mode == kModeJoin ? std::string(kTextNotFound) : ServerUnreachableText();
    } else if (result && !run->token().Cancelled()) {
      problem = ClassifyError(result);
    }
    {
      std::lock_guard rl(room->mu_);
      if (room->generation_ == gen) {
        room->active_ = false;
        room->reconnecting_ = false;
        room->activeGame_ = false;
        room->ping_ = base::Duration::zero();
        room->peers_.clear();
        room->cidr_.clear();
        room->role_ = 0;
        if (!problem.empty()) room->lastError_ = problem;
      }
    }
    if (!problem.empty()) room->chat_->AppendSystem(problem);
  }
  notify();
}

client::RunOptions Manager::optionsFor(const RoomPtr& room, std::uint64_t gen,
                                       const std::shared_ptr<runControl>& run) {
  client::RunOptions o;
  std::weak_ptr<rooms::Room> weak = room;
  o.OnStatus = [this, weak, gen, run](client::Status s) {
    auto r = weak.lock();
    if (!r) return;
    if (s != client::StatusConnecting) run->stopTimer();
    std::string line;
    {
      std::lock_guard rl(r->mu_);
      if (r->generation_ != gen) return;
      const client::Status previous = r->status_;
      r->status_ = s;
      if (s == client::StatusWaiting || s == client::StatusConnected) {
        r->reconnecting_ = false;
        r->lastError_.clear();
      }
      if (s == client::StatusConnected && previous != client::StatusConnected) {
        line = !r->cidr_.empty() && r->role_ > 0 ? base::Format(kLinePlayerConnectedRole, r->role_, r->cidr_)
                                                 : std::string(kLinePlayerConnected);
      }
    }
    if (!line.empty()) r->chat_->AppendSystem(line);
    notify();
  };
  o.OnPing = [this, weak, gen](base::Duration rtt) {
    auto r = weak.lock();
    if (!r) return;
    {
      std::lock_guard rl(r->mu_);
      if (r->generation_ != gen) return;
      r->ping_ = rtt;
    }
    notify();
  };
  o.Control = room->ctrl_;
  o.OnChat = [this, weak](const std::string& peer, base::ByteView frame) {
    if (auto r = weak.lock()) receiveChat(*r, peer, frame);
  };
  o.OnRoomDeleted = [this, weak, gen](const std::string&, bool confirmed) {
    auto r = weak.lock();
    if (!r) return;
    {
      std::lock_guard rl(r->mu_);
      if (r->generation_ != gen) return;
      r->deleted_ = true;
      r->forgotten_ = confirmed;
    }
    r->chat_->AppendSystem(std::string(kLineDeleted));
    if (confirmed) {
      std::lock_guard lock(mu_);
      persistLocked();
    } else {
      r->chat_->AppendSystem(std::string(kLineDeleteUnconfirmed));
    }
    notify();
  };
  o.OnAddressClash = [weak, gen](const std::string&, const std::string& address) {
    auto r = weak.lock();
    if (!r) return;
    {
      std::lock_guard rl(r->mu_);
      if (r->generation_ != gen || !r->clashes_.insert(address).second) return;
    }
    r->chat_->AppendSystem(base::Format(kLineAddressClash, address));
  };
  o.OnRole = [this, weak, gen](int slot, const std::string& cidr) {
    auto r = weak.lock();
    if (!r) return;
    {
      std::lock_guard rl(r->mu_);
      if (r->generation_ != gen) return;
      r->role_ = slot;
      r->cidr_ = cidr;
    }
    r->chat_->SetOwnName(ownName(slot));
    notify();
  };
  o.OnPeerLost = [this, weak, gen] {
    if (auto r = weak.lock()) connectionLost(r, gen);
  };
  o.OnConnectionLost = o.OnPeerLost;
  o.IsCreator = [weak] {
    auto r = weak.lock();
    if (!r) return false;
    std::lock_guard rl(r->mu_);
    return r->isCreator_;
  };
  o.OnPeers = [this, weak, gen](const std::vector<client::PeerSnapshot>& list) {
    auto r = weak.lock();
    if (!r) return;
    {
      std::lock_guard rl(r->mu_);
      if (r->generation_ != gen) return;
      r->peers_ = list;
    }
    notify();
  };
  return o;
}

void Manager::receiveChat(rooms::Room& room, const std::string& peer, base::ByteView frame) {
  const chat::FloodGuard::Verdict verdict = room.flood_.Admit(peer, now());
  if (verdict.heldInEpisode > 0) {
    base::log::Info(kLogFloodEnded,
                    {{"room", room.ID()}, {"peer", peer}, {"dropped", verdict.heldInEpisode}});
  }
  if (!verdict.deliver && !verdict.muted) return;
  auto decoded = chat::DecodeMessage(frame);
  if (verdict.muted) {
    std::string name =
        decoded ? std::string(base::TrimSpace(chat::SanitizeForDisplay(decoded->first))) : std::string();
    if (name.empty()) name = std::string(kSenderAnonymous);
    const std::string who = base::Format(chat::kFormatTagged, name, peer.substr(0, chat::kMinTagChars));
    base::log::Warn(kLogFloodMuted, {{"room", room.ID()}, {"peer", peer}});
    room.chat_->AppendSystem(base::Format(kLineFloodMuted, who));
    return;
  }
  if (!decoded) return;
  std::string sender = decoded->first.empty() ? std::string(kSenderAnonymous) : std::move(decoded->first);
  std::uint64_t unlogged = 0;
  if (chatLog_.Allow(room.ID() + "/" + peer, &unlogged)) {
    base::log::Info(kLogChatReceived, {{"room", room.ID()},
                                       {"peer", peer},
                                       {"sender", sender},
                                       {"bytes", decoded->second.size()},
                                       {"unlogged", unlogged}});
  }
  room.chat_->AppendFrom(peer, std::move(sender), std::move(decoded->second));
}

void Manager::connectionLost(const RoomPtr& room, std::uint64_t gen) {
  bool was = false;
  {
    std::lock_guard rl(room->mu_);
    if (room->generation_ != gen || room->deleted_ || !room->active_) return;
    was = room->reconnecting_;
    room->reconnecting_ = true;
    room->lastError_ = std::string(kLineConnectionLost);
    room->status_ = client::StatusConnecting;
    room->ping_ = base::Duration::zero();
    room->peers_.clear();
  }
  if (!was) room->chat_->AppendSystem(std::string(kLineConnectionLost));
  notify();
}

base::Error Manager::SendChat(std::string_view id, std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return chat::ErrEmptyText;
  RoomPtr room = Room(id);
  if (!room) return ErrRoomNotFound;
  int role = 0;
  {
    std::lock_guard rl(room->mu_);
    role = room->role_;
  }
  const std::string sender = ownName(role);
  TRY_ASSIGN(base::Bytes frame, chat::EncodeMessage(sender, trimmed));
  TRY(room->ctrl_.SendChat(frame));
  room->chat_->AppendOwn(std::string(trimmed));
  return {};
}

void Manager::stopLocked(const RoomPtr& room) {
  std::shared_ptr<runControl> run;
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
  const bool active = room->Snapshot().Active;
  if (active) {
    stopLocked(room);
    {
      std::lock_guard rl(room->mu_);
      room->lastError_.clear();
      room->reconnecting_ = false;
      room->peers_.clear();
      room->ping_ = base::Duration::zero();
      room->role_ = 0;
      room->cidr_.clear();
    }
    room->chat_->AppendSystem(std::string(kLineLeft));
  }
  notify();
  return {};
}

void Manager::removeAfterStop(const RoomPtr& room) {
  {
    std::lock_guard lock(mu_);
    rooms_.erase(room->id_);
    order_.erase(std::remove(order_.begin(), order_.end(), room->id_), order_.end());
    if (selectedID_ == room->id_) selectedID_ = order_.empty() ? std::string() : order_.front();
    persistLocked();
  }
  notify();
}

base::Error Manager::RemoveRoom(std::string_view id) {
  // The room is declared first so that it outlives the lock on its mutex
  // (a removed room's last reference may be this one).
  RoomPtr room;
  std::unique_lock<std::mutex> op;
  room = lockRoom(id, &op);
  if (!room) return ErrRoomNotFound;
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
  const RoomSnapshot snap = room->Snapshot();
  if (!snap.IsCreator) return ErrNotCreator;
  if (snap.Active) {
    if (room->ctrl_.Connected()) {
      (void)room->ctrl_.SendRoomDelete();
      std::this_thread::sleep_for(kDeleteGrace);
    }
  }
  stopLocked(room);
  removeAfterStop(room);
  return {};
}

void Manager::SelectRoom(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    if (rooms_.contains(id)) selectedID_ = std::string(id);
  }
  notify();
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
    std::shared_ptr<runControl> run;
    {
      std::lock_guard rl(room->mu_);
      if (room->active_) run = room->run_;
    }
    if (run) run->cancelByUser();
  }
  for (const RoomPtr& room : list) {
    std::lock_guard op(room->opMu_);
    stopLocked(room);
  }
}

void Manager::persistLocked() {
  if (cfg_.StorePath.empty()) return;
  std::vector<SavedRoom> list;
  for (const std::string& id : order_) {
    const RoomPtr& room = rooms_.at(id);
    std::lock_guard rl(room->mu_);
    if (room->forgotten_) continue;
    SavedRoom s;
    s.Name = room->displayName_;
    s.Password = room->password_;
    s.SealedPassword = room->sealedPassword_;
    s.IsCreator = room->isCreator_;
    list.push_back(std::move(s));
  }
  if (base::Error err = SaveSavedRooms(PathFromUtf8(cfg_.StorePath), list, protector_.get())) {
    base::log::Warn(kLogSaveFailed, {{"err", err}});
  }
}

std::size_t Manager::activeCountLocked() const {
  std::size_t n = 0;
  for (const auto& [id, room] : rooms_) {
    std::lock_guard rl(room->mu_);
    if (room->active_) ++n;
  }
  return n;
}

bool Manager::hasActiveGameLocked() const {
  return std::any_of(rooms_.begin(), rooms_.end(), [](const auto& entry) {
    std::lock_guard rl(entry.second->mu_);
    return entry.second->active_ && entry.second->activeGame_;
  });
}

void Manager::notify() const {
  if (cfg_.OnChange) cfg_.OnChange();
}

}  // namespace rooms
