// What the desktop window needs of the rooms manager, as a small interface
// shaped after its operations; of the voice engine it uses the engine's own
// face (voice::Controls, voice/api.h). The window calls both on the UI
// thread; implementations do their own locking. The real manager plugs in
// through a thin adapter, the engine directly; tests and the screenshot run
// use the scripted fakes of tests/support/gui/fake_backend.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/api.h"
#include "rooms/state.h"
#include "voice/api.h"

namespace gui {

// One chat message as the window draws it. `Seq` grows by one per message
// of a room's log, so a cache can tell entries apart without comparing text.
struct ChatLine {
  std::uint64_t Seq = 0;
  std::chrono::system_clock::time_point Timestamp;
  std::string Sender;
  std::string Text;
  bool System = false;
  // The user's own line; a peer may call itself "Вы" too.
  bool Own = false;
  // Kept from an earlier run of the program: drawn dimmed.
  bool History = false;
};

// What the window draws of one room: the rooms manager's snapshot, less
// the error's text, which only its log needs.
struct RoomSnapshot {
  std::string ID;
  std::string DisplayName;
  bool HasPassword = false;
  bool IsCreator = false;
  rooms::RoomPhase Phase = rooms::RoomPhase::kIdle;
  // What stopped the room (failed or deleted), else None.
  rooms::ErrorClass Error = rooms::ErrorClass::kNone;
  std::chrono::milliseconds Ping{0};
  int Role = 0;
  std::string CIDR;
  bool ActiveGame = false;
  std::vector<client::PeerSnapshot> Peers;

  bool Active() const { return rooms::IsActive(Phase); }
};

class RoomsBackend {
 public:
  virtual ~RoomsBackend() = default;

  virtual std::string SelectedID() const = 0;
  // False (and `out` untouched) for an unknown room.
  virtual bool Snapshot(std::string_view id, RoomSnapshot* out) const = 0;
  // One snapshot per room in the manager's order. `out` is reused, so a
  // paint does not allocate anew once its vectors have grown.
  virtual void Snapshots(std::vector<RoomSnapshot>* out) const = 0;
  // The room's chat log, oldest first; `out` is reused as above.
  virtual void ChatEntries(std::string_view id, std::vector<ChatLine>* out) const = 0;

  virtual base::Error CreateRoom(std::string_view name, std::string_view password) = 0;
  virtual base::Error JoinRoom(std::string_view name, std::string_view password) = 0;
  virtual base::Error ConnectSavedRoom(std::string_view id) = 0;
  virtual void SelectRoom(std::string_view id) = 0;
  virtual base::Error SendChat(std::string_view id, std::string_view text) = 0;
  virtual void SetNickname(std::string_view name) = 0;
  // The room's password as given, for an invite (empty for a room code
  // without one); false for an unknown room or a saved password that
  // cannot be opened here.
  virtual bool RoomPassword(std::string_view id, std::string* out) const = 0;
  // Empties the room's chat, here and what is kept of it on disk.
  virtual base::Error ClearHistory(std::string_view id) = 0;
  // These three block until the room's session has ended: never on the UI
  // thread.
  virtual base::Error LeaveRoom(std::string_view id) = 0;
  virtual base::Error RemoveRoom(std::string_view id) = 0;
  virtual base::Error DeleteRoom(std::string_view id) = 0;
  virtual void CloseAll() = 0;
};

// Which server room starts use, as the settings panel shows it.
struct ServerStatus {
  // The setting as stored; may be empty or not a usable server.
  std::string setting;
  // The server room starts dial (config::ServerLabel of its bootstrap
  // address); empty when none is usable.
  std::string inUse;
  // A "config.toml" beside the program names the server, over the setting.
  bool fromConfigFile = false;
};

// The usage reports' switch as the settings page shows it.
struct TelemetryChoice {
  // The build sends usage records at all.
  bool built = false;
  // The environment variable TQ_TELEMETRY turns them off, whatever the
  // switch says.
  bool envOff = false;
  // The user's switch ("telemetry=" in the settings file).
  bool on = false;
  // Where the records go.
  std::string host;
};

// The start with the system as the settings page shows it.
struct AutostartChoice {
  // The platform has a way (false: the switch is not offered).
  bool available = false;
  bool on = false;
  // Why the system could not be asked; empty when it answered.
  std::string error;
};

// The program's own settings besides voice: the server of every room start,
// the start with the system and in the last room, the usage reports' switch,
// and what the window has told the user once.
class SettingsBackend {
 public:
  virtual ~SettingsBackend() = default;
  virtual ServerStatus Server() const = 0;
  // Checked as the console program checks its -server (config::CheckServer)
  // and stored; blank text clears the setting. The check's error otherwise.
  virtual base::Error SetServer(std::string_view text) = 0;
  // Whether the rendezvous service at the bootstrap address answers; blocks
  // for a few seconds at most, so never on the UI thread. Any thread.
  virtual bool Probe(std::string_view bootstrap_address) = 0;
  // The first hide to the tray says once that the program keeps running.
  virtual bool TrayNoticeShown() const = 0;
  virtual void SetTrayNoticeShown() = 0;

  // Start at logon, in the tray. Asks the system: not for every paint.
  virtual AutostartChoice StartAtLogon() = 0;
  virtual base::Error SetStartAtLogon(bool on) = 0;
  // A start connects the game room the user was last in and did not leave
  // (its identifier kept here), when its password is saved.
  virtual bool ReconnectLastRoom() const = 0;
  virtual base::Error SetReconnectLastRoom(bool on) = 0;
  virtual std::string LastRoom() const = 0;
  // Empty forgets it.
  virtual base::Error SetLastRoom(std::string_view id) = 0;
  // The usage reports' switch; the reporter reads it before every record.
  virtual TelemetryChoice Telemetry() const = 0;
  virtual base::Error SetTelemetry(bool on) = 0;
};

}  // namespace gui
