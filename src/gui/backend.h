// What the desktop window needs of the rooms manager and the voice engine,
// as two small interfaces shaped after their operations. The window calls
// them on the UI thread; implementations do their own locking. The real
// manager and engine plug in through thin adapters; tests and the
// screenshot run use the scripted fakes of fake_backend.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/api.h"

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
};

// A copy of one room's state, field for field the rooms manager's snapshot.
struct RoomSnapshot {
  std::string ID;
  std::string DisplayName;
  bool HasPassword = false;
  bool IsCreator = false;
  bool Active = false;
  bool Reconnecting = false;
  client::Status Status = client::StatusConnecting;
  std::chrono::milliseconds Ping{0};
  int Role = 0;
  std::string CIDR;
  bool ActiveGame = false;
  bool Deleted = false;
  std::string LastError;
  std::vector<client::PeerSnapshot> Peers;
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
  // These three block until the room's session has ended: never on the UI
  // thread.
  virtual base::Error LeaveRoom(std::string_view id) = 0;
  virtual base::Error RemoveRoom(std::string_view id) = 0;
  virtual base::Error DeleteRoom(std::string_view id) = 0;
  virtual void CloseAll() = 0;
};

// One entry of a device list; the first entry of each list is the system's
// default device.
struct AudioDevice {
  int ID = -1;
  std::string Name;
  bool operator==(const AudioDevice&) const = default;
};

// The voice settings the engine stores; an empty device name is the default.
struct VoiceSettings {
  std::string InputDevice;
  std::string OutputDevice;
  int Sensitivity = 50;
  bool PushToTalk = false;
};

class VoiceBackend {
 public:
  virtual ~VoiceBackend() = default;
  virtual bool ToggleMute() = 0;
  virtual bool ToggleDeafen() = 0;
  virtual bool Muted() const = 0;
  virtual bool Deafened() const = 0;
  virtual bool Running() const = 0;
  virtual bool IsLocalSpeaking() const = 0;
  // The smoothed microphone level 0..1 the footer bar shows.
  virtual double MicLevel() const = 0;
  virtual void PeerVolume(std::string_view id, int* volume, bool* muted) const = 0;
  virtual void SetPeerVolume(std::string_view id, int volume) = 0;
  virtual void SetPeerMuted(std::string_view id, bool muted) = 0;
  virtual bool IsPeerSpeaking(std::string_view id) const = 0;
  virtual void StopPreview() = 0;

  // The audio panel's operations.
  virtual VoiceSettings Settings() const = 0;
  virtual std::vector<AudioDevice> InputDevices() const = 0;
  virtual std::vector<AudioDevice> OutputDevices() const = 0;
  virtual void SetInputDevice(const std::string& name) = 0;
  virtual void SetOutputDevice(const std::string& name) = 0;
  virtual int Sensitivity() const = 0;
  // 0..100 along the meter; the engine derives the sensitivity from it.
  virtual void SetThresholdHandlePosition(int position) = 0;
  virtual int MasterVolume() const = 0;
  // Also ends the deafened state.
  virtual void SetMasterVolume(int volume) = 0;
  virtual bool PushToTalk() const = 0;
  virtual void SetPushToTalk(bool on) = 0;
  // Whether the platform can read the push-to-talk key at all (a Linux
  // session without X11 raw input cannot); the panel says so when not.
  virtual bool PushToTalkAvailable() const { return true; }
  virtual bool MicAvailable() const = 0;
  virtual bool PreviewActive() const = 0;
  virtual void StartPreview(bool loopback) = 0;
  virtual bool PreviewLoopback() const = 0;
  virtual void SetPreviewLoopback(bool on) = 0;
};

}  // namespace gui
