/*
 * Keeps rooms, voice and settings in memory, so that the GUI can be shown and driven with no
 * server, audio device or registry behind it. LoadScene fills the room list with a named scene,
 * and the room actions then change that same list, note themselves in a call log and in some cases
 * return an error set beforehand. Readers copy state out under the mutex, so what they return does
 * not change later. Helpers whose names end in Locked expect the caller to hold mu_, while the
 * public methods take it themselves and so must not be called with it held. Voice and settings
 * keep separate state of their own.
 */
#include "support/gui/fake_backend.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/text.h"
#include "config/server.h"
#include "gui/texts.h"

namespace gui {
namespace {

// The label comes from the slot alone, so slot 2 gives "Игрок 2" whether or not a nickname is
// passed.
client::PeerSnapshot Peer(std::string id, int slot, std::string ip, client::PeerState state, std::int64_t rtt,
                          std::string nickname = {}) {
  client::PeerSnapshot p;
  p.ID = std::move(id);
  p.Slot = slot;
  p.IP = std::move(ip);
  p.Label = "Игрок " + std::to_string(slot);
  p.State = state;
  p.RTTMs = rtt;
  p.Nickname = std::move(nickname);
  return p;
}

RoomSnapshot Room(std::string name, rooms::RoomPhase phase, std::string cidr) {
  RoomSnapshot s;
  // The copy into ID has to come before the move into DisplayName, or ID would be taken from a
  // moved-from string.
  s.ID = name;
  s.DisplayName = std::move(name);
  s.Phase = phase;
  s.CIDR = std::move(cidr);
  return s;
}

// Pads to 16 hex digits, the length of the member IDs written out in the scenes: n = 1 gives
// 000000005ee0a001. The 20-byte buffer leaves room for the terminator.
std::string Hex16(int n) {
  std::array<char, 20> buf{};
  std::snprintf(buf.data(), buf.size(), "%016x", static_cast<unsigned>(0x5ee0a000 + n));
  return buf.data();
}

}  // namespace

// Replaces the rooms and the selection but leaves the call log, a pending error and the nickname
// alone. An unknown scene name returns false with the old rooms already gone.
bool FakeRooms::LoadScene(std::string_view scene) {
  {
    // This lock ends with its block because AddRoom, AddChat and SetPassword below lock mu_
    // themselves.
    std::lock_guard lock(mu_);
    rooms_.clear();
    selected_.clear();
  }
  if (scene == "empty") return true;
  // These scenes share one base room, tq-squad. "room" and "novoice" use it as it is, and the
  // others change it or add to it further down.
  if (scene == "room" || scene == "unreachable" || scene == "rooms8" || scene == "words" ||
      scene == "problem" || scene == "novoice") {
    RoomSnapshot squad = Room("tq-squad", rooms::RoomPhase::kConnected, "10.88.0.1/24");
    squad.IsCreator = true;
    squad.Role = 1;
    squad.ActiveGame = true;
    // Two members that announced their names, and one of an earlier release
    // that announced none.
    squad.Peers = {Peer("a1b2c3d4e5f60718", 2, "10.88.0.2", client::PeerState::kP2P, 18, "Вася"),
                   Peer("0f1e2d3c4b5a6978", 3, "10.88.0.3", client::PeerState::kRelay, 64, "Lena"),
                   Peer("77aa88bb99cc00dd", 4, "10.88.0.4", client::PeerState::kRelay, 71)};
    AddRoom(squad);
    AddChat("tq-squad", "", "Вы создали комнату «tq-squad»", true);
    AddChat("tq-squad", "", "Игрок подключился (ваша роль: Игрок 1, 10.88.0.1/24)", true);
    AddChat("tq-squad", "", "Вася вошёл в комнату", true);
    AddChat("tq-squad", "", "Lena вошёл в комнату", true);
    AddChat("tq-squad", "", "Петя вошёл в комнату", true);
    AddChat("tq-squad", "", "Игрок 4 вошёл в комнату", true);
    AddChat("tq-squad", "", "Петя вышел из комнаты", true);
    AddChat("tq-squad", "Вася", "Привет! Играем в Zero Hour на карте Tournament Desert?", false);
    AddChat("tq-squad", "Вы", "Да, запускаю сервер, заходите через минуту.", false);
    {
      // AddChat has no argument for Own, so the line just added is marked afterwards. FindLocked
      // cannot return null here, as the room was added above.
      std::lock_guard lock(mu_);
      FindLocked("tq-squad")->chat.back().Own = true;
    }
    AddChat("tq-squad", "Lena", "ok, i'm in. Связь напрямую работает ✓", false);
    SetPassword("tq-squad", "tq-squad-2024");
    if (scene == "unreachable") {
      std::lock_guard lock(mu_);
      // The list was cleared at the start and only tq-squad has been added, so front() is that
      // room.
      Entry& room = rooms_.front();
      room.snap.Phase = rooms::RoomPhase::kFailed;
      room.snap.Peers.clear();
      room.snap.CIDR.clear();
      room.snap.Error = rooms::ErrorClass::kServerUnreachable;
      // AppendLocked and not AddChat, because mu_ is already held in this block.
      AppendLocked(room, "", serverUnreachableText(kSceneServer), true);
    }
    if (scene == "words") {
      // Words wider than the column: a link and a network path with nothing
      // to break at.
      AddChat("tq-squad", "Вася",
              "Карта: https://maps.example.org/generals/zero-hour/tournament-desert-final-edition-v2.map",
              false);
      AddChat("tq-squad", "Lena",
              "Папка с записями: \\\\10.88.0.3\\games\\generals\\zero-hour\\replays\\"
              "tournament-desert-final.rep",
              false);
    }
    if (scene == "problem") {
      // What a failure the rooms manager knows no class for reads now.
      std::lock_guard lock(mu_);
      Entry& room = rooms_.front();
      room.snap.Phase = rooms::RoomPhase::kFailed;
      room.snap.Peers.clear();
      room.snap.CIDR.clear();
      room.snap.ActiveGame = false;
      room.snap.Error = rooms::ErrorClass::kUnknown;
      // The text is built from the same error class that the snapshot carries, so the chat line
      // and the room's state agree.
      AppendLocked(room, "", reasonText(rooms::ErrorClass::kUnknown, kSceneServer), true);
    }
    if (scene == "rooms8") {
      const char* names[] = {"lan-party", "12345678", "Generals_ZH", "clan-wars",
                             "night-ops", "friday",   "team_b"};
      // Seven rooms join tq-squad to make eight. Indexes 0 and 6 are waiting, 3 is connecting, 4
      // has failed because the room is full, and 1, 2 and 5 are idle. Only 0, 3 and 6 get an
      // address.
      for (int i = 0; i < 7; ++i) {
        using rooms::RoomPhase;
        const RoomPhase active = i % 2 == 0 ? RoomPhase::kWaiting : RoomPhase::kConnecting;
        RoomSnapshot r = Room(names[i],
                              i % 3 == 0 ? active
                              : i == 4   ? RoomPhase::kFailed
                                         : RoomPhase::kIdle,
                              i % 3 == 0 ? "10.88.0.4/24" : "");
        if (i == 4) r.Error = rooms::ErrorClass::kRoomFull;
        AddRoom(r);
      }
    }
    std::lock_guard lock(mu_);
    // Adding a room does not select it, so each scene that has rooms sets the selection itself as
    // its last step.
    selected_ = "tq-squad";
    return true;
  }
  if (scene == "history") {
    // Yesterday's evening in the room, kept on disk, then today's start.
    RoomSnapshot squad = Room("tq-squad", rooms::RoomPhase::kConnected, "10.88.0.1/24");
    squad.IsCreator = true;
    squad.Role = 1;
    squad.Peers = {Peer("a1b2c3d4e5f60718", 2, "10.88.0.2", client::PeerState::kP2P, 18)};
    AddRoom(squad);
    SetPassword("tq-squad", "tq-squad-2024");
    // The offsets below are minutes after this moment. The last one, 41, falls 23 hours 19 minutes
    // ago, so the old lines stay earlier than the ones added as today's.
    const auto yesterday = std::chrono::system_clock::now() - std::chrono::hours(24);
    struct Old {
      int minute;
      const char* sender;
      const char* text;
      bool system;
      bool own;
    };
    const Old old[] = {
        {0, "", "Подключение к комнате «tq-squad»", true, false},
        {1, "Вася", "Кто сегодня играет? Я на карте Tournament Desert.", false, false},
        {2, "Вы", "Я, через пять минут.", false, true},
        {40, "Вася", "gg, завтра реванш", false, false},
        {41, "", "Вы вышли из комнаты", true, false},
    };
    {
      std::lock_guard lock(mu_);
      // The pointer stays good through the loop because mu_ is held and no room is added or
      // removed meanwhile.
      Entry* room = FindLocked("tq-squad");
      for (const Old& o : old) {
        AppendLocked(*room, o.sender, o.text, o.system);
        // AppendLocked stamps the current time and sets neither Own nor History, so all three are
        // put right on the line it has just added.
        room->chat.back().Timestamp = yesterday + std::chrono::minutes(o.minute);
        room->chat.back().Own = o.own;
        room->chat.back().History = true;
      }
    }
    AddChat("tq-squad", "", "Подключение к комнате «tq-squad»", true);
    AddChat("tq-squad", "", "Игрок подключился (ваша роль: Игрок 1, 10.88.0.1/24)", true);
    AddChat("tq-squad", "Вася", "Привет! Реванш?", false);
    std::lock_guard lock(mu_);
    selected_ = "tq-squad";
    return true;
  }
  if (scene == "waiting") {
    // A room that waits for its players: the status line carries the
    // player's own address.
    RoomSnapshot night = Room("Generals_ZH_night-ops", rooms::RoomPhase::kWaiting, "10.88.0.3/24");
    night.Role = 3;
    AddRoom(night);
    AddChat("Generals_ZH_night-ops", "", "Подключение к комнате «Generals_ZH_night-ops»", true);
    std::lock_guard lock(mu_);
    selected_ = "Generals_ZH_night-ops";
    return true;
  }
  if (scene == "load") {
    // Only the first of the eight rooms is heavy. The other seven have no members and no chat.
    for (int i = 0; i < 8; ++i) {
      RoomSnapshot r = Room("load-room-" + std::to_string(i), rooms::RoomPhase::kConnected, "10.88.0.1/24");
      if (i == 0) {
        for (int p = 0; p < 32; ++p) {
          r.Peers.push_back(Peer(Hex16(p), p + 2, "10.88.0." + std::to_string(p + 2),
                                 p % 2 == 0 ? client::PeerState::kP2P : client::PeerState::kRelay, 10 + p));
        }
      }
      AddRoom(r);
    }
    // 500 lines is exactly what AppendLocked keeps, so none is dropped. Every fifth is a system
    // line without a sender and every third is long: n = 15 is both, n = 1 is a short line from
    // "Игрок 1".
    for (int n = 0; n < 500; ++n) {
      std::string text =
          "Сообщение номер " + std::to_string(n) +
          (n % 3 == 0 ? ": длинная строка, которая переносится на несколько строк в окне чата, "
                        "чтобы измерение высоты было не тривиальным."
                      : "");
      AddChat("load-room-0", n % 5 == 0 ? "" : "Игрок " + std::to_string(n % 7), text, n % 5 == 0);
    }
    std::lock_guard lock(mu_);
    selected_ = "load-room-0";
    return true;
  }
  return false;
}

// Numbers the given lines afresh from the entry's own counter, overwriting any Seq they carry, so
// that lines appended later continue the sequence. IDs are not checked for duplicates; lookups
// find the first match.
void FakeRooms::AddRoom(RoomSnapshot room, std::vector<ChatLine> chat) {
  std::lock_guard lock(mu_);
  Entry entry;
  entry.snap = std::move(room);
  entry.chat = std::move(chat);
  for (auto& line : entry.chat) line.Seq = entry.next_seq++;
  rooms_.push_back(std::move(entry));
}

// A line for an unknown room is dropped silently.
void FakeRooms::AddChat(std::string_view id, std::string_view sender, std::string_view text, bool system) {
  std::lock_guard lock(mu_);
  if (Entry* room = FindLocked(id)) AppendLocked(*room, sender, text, system);
}

// The caller holds mu_. The new line is at chat.back() on return, and callers rely on that to set
// further fields on it.
void FakeRooms::AppendLocked(Entry& room, std::string_view sender, std::string_view text, bool system) {
  ChatLine line;
  line.Seq = room.next_seq++;
  line.Timestamp = std::chrono::system_clock::now();
  line.Sender = std::string(sender);
  line.Text = std::string(text);
  line.System = system;
  room.chat.push_back(std::move(line));
  // The 501st line pushes out the oldest. Seq values are not reused or shifted, so after trimming
  // the first line's Seq no longer matches its index.
  if (room.chat.size() > 500) room.chat.erase(room.chat.begin());
}

// Entries are in call order. Most actions log before they look up the room or return an error, so
// failed attempts show up too.
std::vector<std::string> FakeRooms::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::string FakeRooms::LastNickname() const {
  std::lock_guard lock(mu_);
  return nickname_;
}

// The caller holds mu_ and uses the pointer only while it does: adding or removing a room can move
// or destroy the entry. Returns null for an unknown ID.
FakeRooms::Entry* FakeRooms::FindLocked(std::string_view id) {
  for (auto& room : rooms_) {
    if (room.snap.ID == id) return &room;
  }
  return nullptr;
}

const FakeRooms::Entry* FakeRooms::FindLocked(std::string_view id) const {
  for (const auto& room : rooms_) {
    if (room.snap.ID == id) return &room;
  }
  return nullptr;
}

std::string FakeRooms::SelectedID() const {
  std::lock_guard lock(mu_);
  return selected_;
}

// For an unknown room *out is left untouched, so callers must check the result.
bool FakeRooms::Snapshot(std::string_view id, RoomSnapshot* out) const {
  std::lock_guard lock(mu_);
  const Entry* room = FindLocked(id);
  if (room == nullptr) return false;
  *out = room->snap;
  return true;
}

void FakeRooms::Snapshots(std::vector<RoomSnapshot>* out) const {
  std::lock_guard lock(mu_);
  // Resizing and assigning in place lets a caller that passes the same vector each time reuse its
  // storage.
  out->resize(rooms_.size());
  for (std::size_t i = 0; i < rooms_.size(); ++i) (*out)[i] = rooms_[i].snap;
}

void FakeRooms::ChatEntries(std::string_view id, std::vector<ChatLine>* out) const {
  std::lock_guard lock(mu_);
  const Entry* room = FindLocked(id);
  if (room == nullptr) {
    // An unknown room empties the output, so a reused vector does not go on showing another room's
    // lines.
    out->clear();
    return;
  }
  out->resize(room->chat.size());
  std::copy(room->chat.begin(), room->chat.end(), out->begin());
}

// HasPassword and readable are independent: a room can report that it has a password while
// RoomPassword refuses to give it.
void FakeRooms::SetPassword(std::string_view id, std::string password, bool readable) {
  std::lock_guard lock(mu_);
  if (Entry* room = FindLocked(id)) {
    room->password = std::move(password);
    room->password_readable = readable;
    // Tests the stored password, because the parameter has been moved from by now.
    room->snap.HasPassword = !room->password.empty();
  }
}

// The callback runs with mu_ held, so it must change only the snapshot it is given and not call
// back into this object.
void FakeRooms::Update(std::string_view id, const std::function<void(RoomSnapshot&)>& change) {
  std::lock_guard lock(mu_);
  if (Entry* room = FindLocked(id)) change(room->snap);
}

bool FakeRooms::RoomPassword(std::string_view id, std::string* out) const {
  std::lock_guard lock(mu_);
  const Entry* room = FindLocked(id);
  // An unknown room and an unreadable password both give false. A readable empty password gives
  // true with an empty string.
  if (room == nullptr || !room->password_readable) return false;
  *out = room->password;
  return true;
}

base::Error FakeRooms::ClearHistory(std::string_view id) {
  std::lock_guard lock(mu_);
  calls_.push_back("clear-history " + std::string(id));
  Entry* room = FindLocked(id);
  if (room == nullptr) return ErrRoomNotFound;
  // The sequence counter is not reset, so lines added after clearing get numbers not used before.
  room->chat.clear();
  return {};
}

// Shared by create and join, with mu_ held by the caller. A name already in the list restarts that
// room and keeps its chat; a new name adds a room.
base::Error FakeRooms::StartLocked(std::string_view name, std::string_view password, bool creator,
                                   std::string_view first_line) {
  calls_.push_back(std::string(creator ? "create " : "join ") + std::string(name));
  // The exchange clears the error as it returns it, so it fails one call only. Connecting a saved
  // room and sending chat draw on the same error, so whichever comes first takes it.
  if (next_error_) return std::exchange(next_error_, {});
  Entry* room = FindLocked(name);
  if (room == nullptr) {
    // Only active rooms count towards the limit of eight: with seven active and five idle, a new
    // room is still accepted.
    const auto active =
        std::count_if(rooms_.begin(), rooms_.end(), [](const Entry& e) { return e.snap.Active(); });
    if (active >= 8) return ErrMaxRooms;
    rooms_.push_back({});
    // The pointer is taken after push_back, which may move the entries.
    room = &rooms_.back();
    room->snap.ID = std::string(name);
    room->snap.DisplayName = std::string(name);
  }
  room->snap.Phase = rooms::RoomPhase::kWaiting;
  room->snap.IsCreator = creator;
  room->password = std::string(password);
  room->password_readable = true;
  room->snap.HasPassword = !password.empty();
  room->snap.CIDR = "10.88.0.1/24";
  room->snap.Error = rooms::ErrorClass::kNone;
  // The prefix ends with a space, so joining "night" reads "Вы вошли в комнату «night»".
  AppendLocked(*room, "", std::string(first_line) + "«" + std::string(name) + "»", true);
  selected_ = std::string(name);
  return {};
}

base::Error FakeRooms::CreateRoom(std::string_view name, std::string_view password) {
  std::lock_guard lock(mu_);
  // The name is trimmed before it becomes the room's ID, while the password is kept exactly as
  // given.
  return StartLocked(base::TrimSpace(name), password, true, "Вы создали комнату ");
}

base::Error FakeRooms::JoinRoom(std::string_view name, std::string_view password) {
  std::lock_guard lock(mu_);
  return StartLocked(base::TrimSpace(name), password, false, "Вы вошли в комнату ");
}

base::Error FakeRooms::ConnectSavedRoom(std::string_view id) {
  std::lock_guard lock(mu_);
  calls_.push_back("connect " + std::string(id));
  if (next_error_) return std::exchange(next_error_, {});
  Entry* room = FindLocked(id);
  if (room == nullptr) return ErrRoomNotFound;
  selected_ = std::string(id);
  // For a room that is already active, only the selection changes. Otherwise it stops at
  // kConnecting, and nothing here moves it on by itself.
  if (!room->snap.Active()) {
    room->snap.Phase = rooms::RoomPhase::kConnecting;
    room->snap.Error = rooms::ErrorClass::kNone;
    AppendLocked(*room, "", "Подключение к комнате «" + room->snap.DisplayName + "»", true);
  }
  return {};
}

void FakeRooms::SelectRoom(std::string_view id) {
  std::lock_guard lock(mu_);
  calls_.push_back("select " + std::string(id));
  // An unknown ID is still logged but leaves the selection as it was.
  if (FindLocked(id) != nullptr) selected_ = std::string(id);
}

base::Error FakeRooms::SendChat(std::string_view id, std::string_view text) {
  std::lock_guard lock(mu_);
  // The log takes the text as passed, without the room's ID, while the chat gets it trimmed: " hi
  // " is logged with its spaces and shown as "hi".
  calls_.push_back("chat " + std::string(text));
  if (next_error_) return std::exchange(next_error_, {});
  Entry* room = FindLocked(id);
  if (room == nullptr) return ErrRoomNotFound;
  AppendLocked(*room, "Вы", base::TrimSpace(text), false);
  room->chat.back().Own = true;
  return {};
}

// Not written to the call log; LastNickname is how the trimmed value is read back.
void FakeRooms::SetNickname(std::string_view name) {
  std::lock_guard lock(mu_);
  nickname_ = std::string(base::TrimSpace(name));
}

base::Error FakeRooms::LeaveRoom(std::string_view id) {
  std::lock_guard lock(mu_);
  calls_.push_back("leave " + std::string(id));
  Entry* room = FindLocked(id);
  if (room == nullptr) return ErrRoomNotFound;
  // The room stays in the list with its chat and password. Leaving an inactive room only adds to
  // the log, with no second "left" line.
  if (room->snap.Active()) {
    room->snap.Phase = rooms::RoomPhase::kIdle;
    room->snap.Peers.clear();
    room->snap.CIDR.clear();
    AppendLocked(*room, "", "Вы вышли из комнаты", true);
  }
  return {};
}

base::Error FakeRooms::RemoveRoom(std::string_view id) {
  std::lock_guard lock(mu_);
  calls_.push_back("remove " + std::string(id));
  const auto it = std::find_if(rooms_.begin(), rooms_.end(), [&](const Entry& e) { return e.snap.ID == id; });
  if (it == rooms_.end()) return ErrRoomNotFound;
  rooms_.erase(it);
  // The selection moves only if the removed room held it. With a, b and c listed and b selected,
  // removing b selects a; removing the last room leaves nothing selected.
  if (selected_ == id) selected_ = rooms_.empty() ? std::string() : rooms_.front().snap.ID;
  return {};
}

// Refusals are returned before anything is logged. A successful delete logs two entries, "delete"
// and then the "remove" from RemoveRoom.
base::Error FakeRooms::DeleteRoom(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    const Entry* room = FindLocked(id);
    if (room == nullptr) return ErrRoomNotFound;
    if (!room->snap.IsCreator) return ErrNotCreator;
    calls_.push_back("delete " + std::string(id));
  }
  // Called after the block has released mu_, since RemoveRoom locks it again.
  return RemoveRoom(id);
}

void FakeRooms::CloseAll() {
  std::lock_guard lock(mu_);
  calls_.emplace_back("close-all");
  for (auto& room : rooms_) {
    // Only the phase changes. Unlike LeaveRoom, members, address and chat stay as they were.
    if (room.snap.Active()) room.snap.Phase = rooms::RoomPhase::kIdle;
  }
}

// Entry -1 stands for the system default. Inputs and outputs are numbered separately: the USB
// device is 0 among the inputs and 1 among the outputs.
FakeVoice::FakeVoice() noexcept
    : inputs_{{-1, "По умолчанию (Windows)"},
              {0, "Микрофон (USB Audio Device)"},
              {1, "Микрофон (Realtek High Definition Audio)"}},
      outputs_{{-1, "По умолчанию (Windows)"},
               {0, "Динамики (Realtek High Definition Audio)"},
               {1, "Наушники (USB Audio Device)"}} {}

FakeVoice::~FakeVoice() = default;

// Returns the fixed level unless the test signal is on, when the level is computed from the steady
// clock and moves with no timer or stored state.
double FakeVoice::MicLevel() {
  if (!test_signal_) return level_;
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Syllables: a fast swing under a slower envelope, never quite silent.
  const double envelope = 0.5 + 0.5 * std::sin(t * 2.1);
  // The envelope runs from 0 to 1 and the fast factor from 0.2 to 1, so the result stays between
  // 0.05 and 0.80. The envelope repeats about every 3 seconds, the fast swing about every half
  // second.
  return 0.05 + 0.75 * envelope * (0.6 + 0.4 * std::sin(t * 13.0));
}

voice::PeerVolumeReading FakeVoice::PeerVolume(std::string_view id) {
  std::lock_guard lock(mu_);
  // Uses find and not operator[], so asking about an unknown member does not create an entry for
  // it.
  const auto it = peers_.find(std::string(id));
  if (it == peers_.end()) return {};
  return {it->second.volume, it->second.muted};
}

// Takes no lock here because the overload it calls does. Both pointers must be valid.
void FakeVoice::PeerVolume(std::string_view id, int* volume, bool* muted) {
  const voice::PeerVolumeReading r = PeerVolume(id);
  *volume = r.Volume;
  *muted = r.Muted;
}

void FakeVoice::SetPeerVolume(std::string_view id, int volume) {
  std::lock_guard lock(mu_);
  // Values are clamped, so 150 is stored as 100 and -5 as 0. An unknown member gets an entry, and
  // the mute flag is not touched.
  peers_[std::string(id)].volume = std::clamp(volume, 0, 100);
}

void FakeVoice::SetPeerMuted(std::string_view id, bool muted) {
  std::lock_guard lock(mu_);
  // Volume is stored apart from the flag, so it is still there when the member is unmuted.
  peers_[std::string(id)].muted = muted;
}

bool FakeVoice::IsPeerSpeaking(std::string_view id) {
  // The empty check keeps an empty ID from matching when nobody is speaking.
  return !speaking_peer_.empty() && id == speaking_peer_;
}

}  // namespace gui

namespace gui {

FakeSettings::FakeSettings() noexcept {
  telemetry_.built = true;
  telemetry_.on = true;
  telemetry_.host = kSceneServer;
}

FakeSettings::~FakeSettings() = default;

// A server from the config file wins over the stored setting, though the setting is still
// reported. If neither gives a usable server, inUse is not filled in.
ServerStatus FakeSettings::Server() const {
  std::lock_guard lock(mu_);
  ServerStatus status;
  status.setting = setting_;
  if (!file_server_.empty()) {
    status.fromConfigFile = true;
    status.inUse = file_server_;
  } else if (auto server = config::CheckServer(setting_)) {
    status.inUse = config::ServerLabel(server->Bootstrap);
  }
  return status;
}

base::Error FakeSettings::SetServer(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  // Blank text skips the check and stores an empty setting; other text has to pass it before the
  // setting is replaced.
  if (!trimmed.empty()) TRY(config::CheckServer(trimmed));
  std::lock_guard lock(mu_);
  setting_ = std::string(trimmed);
  return {};
}

bool FakeSettings::Probe(std::string_view bootstrap_address) {
  std::lock_guard lock(mu_);
  // No network is involved: the address is only recorded, and the result is whatever answers_
  // holds.
  probes_.emplace_back(bootstrap_address);
  return answers_;
}

// Skips the trimming and checking of SetServer, so a test can store a setting that Server cannot
// use.
void FakeSettings::SetStored(std::string setting) {
  std::lock_guard lock(mu_);
  setting_ = std::move(setting);
}

// An empty label takes the config file's server away again, and Server goes back to the stored
// setting.
void FakeSettings::SetConfigFileServer(std::string label) {
  std::lock_guard lock(mu_);
  file_server_ = std::move(label);
}

std::vector<std::string> FakeSettings::Probes() const {
  std::lock_guard lock(mu_);
  return probes_;
}

AutostartChoice FakeSettings::StartAtLogon() {
  std::lock_guard lock(mu_);
  return autostart_;
}

base::Error FakeSettings::SetStartAtLogon(bool on) {
  std::lock_guard lock(mu_);
  // Unlike the rooms' one-shot error, this one keeps failing writes until SetWriteError replaces
  // it. The old value stays in place on failure.
  if (write_error_) return write_error_;
  autostart_.on = on;
  return {};
}

bool FakeSettings::ReconnectLastRoom() const {
  std::lock_guard lock(mu_);
  return reconnect_;
}

base::Error FakeSettings::SetReconnectLastRoom(bool on) {
  std::lock_guard lock(mu_);
  if (write_error_) return write_error_;
  reconnect_ = on;
  return {};
}

std::string FakeSettings::LastRoom() const {
  std::lock_guard lock(mu_);
  return last_room_;
}

base::Error FakeSettings::SetLastRoom(std::string_view id) {
  std::lock_guard lock(mu_);
  if (write_error_) return write_error_;
  last_room_ = std::string(id);
  // Counts successful writes only, including those that store the same ID again.
  ++last_room_writes_;
  return {};
}

TelemetryChoice FakeSettings::Telemetry() const {
  std::lock_guard lock(mu_);
  return telemetry_;
}

base::Error FakeSettings::SetTelemetry(bool on) {
  std::lock_guard lock(mu_);
  if (write_error_) return write_error_;
  // Only the switch changes; built and host keep their values.
  telemetry_.on = on;
  return {};
}

// Replaces the whole choice and ignores the write error, so a test can set up state while writes
// are failing.
void FakeSettings::SetAutostart(AutostartChoice choice) {
  std::lock_guard lock(mu_);
  autostart_ = std::move(choice);
}

void FakeSettings::SetTelemetryChoice(TelemetryChoice choice) {
  std::lock_guard lock(mu_);
  telemetry_ = std::move(choice);
}

// An empty error lets writes succeed again.
void FakeSettings::SetWriteError(base::Error error) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(error);
}

int FakeSettings::lastRoomWrites() const {
  std::lock_guard lock(mu_);
  return last_room_writes_;
}

}  // namespace gui
