// Scripted stand-ins for the rooms manager and the voice engine: the unit
// tests drive the view with them, and the test build of the desktop program
// shows their scenes for screenshots and paint measurements. They keep
// everything in memory and talk to no network. Test builds only (library
// tq_test_backends): the shipped program carries none of this.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gui/backend.h"

namespace gui {

// The server the scenes name.
inline constexpr std::string_view kSceneServer = "play.example.org";

class FakeRooms : public RoomsBackend {
 public:
  // Scenes: "empty" (no rooms), "room" (a connected room with three
  // players, two named and one of an earlier release, one direct and two
  // relayed, their arrivals and a leave, and chat both ways), "words" (the
  // same with two lines whose words are wider than the chat column),
  // "novoice" (the same room, for a voice backend without sound devices),
  // "waiting" (a room that waits for its players), "rooms8" (eight rooms,
  // one selected), "unreachable" (the selected room failed to reach the
  // server), "problem" (it failed for a reason without a class of its
  // own), "load" (8 rooms, 32 players, 500 chat lines), "history" (the
  // room again after a restart: yesterday's lines kept, then today's).
  // False for an unknown name. The scenes' named rooms have a password.
  bool LoadScene(std::string_view scene);

  // Test set-up.
  void AddRoom(RoomSnapshot room, std::vector<ChatLine> chat = {});
  void AddChat(std::string_view id, std::string_view sender, std::string_view text, bool system);
  void SetError(base::Error error) { next_error_ = std::move(error); }
  // The room's password; `readable` false: it cannot be opened here.
  void SetPassword(std::string_view id, std::string password, bool readable = true);
  // Changes the room's snapshot as a running session would.
  void Update(std::string_view id, const std::function<void(RoomSnapshot&)>& change);
  std::vector<std::string> Calls() const;
  std::string LastNickname() const;

  std::string SelectedID() const override;
  bool Snapshot(std::string_view id, RoomSnapshot* out) const override;
  void Snapshots(std::vector<RoomSnapshot>* out) const override;
  void ChatEntries(std::string_view id, std::vector<ChatLine>* out) const override;
  base::Error CreateRoom(std::string_view name, std::string_view password) override;
  base::Error JoinRoom(std::string_view name, std::string_view password) override;
  base::Error ConnectSavedRoom(std::string_view id) override;
  void SelectRoom(std::string_view id) override;
  base::Error SendChat(std::string_view id, std::string_view text) override;
  void SetNickname(std::string_view name) override;
  base::Error LeaveRoom(std::string_view id) override;
  base::Error RemoveRoom(std::string_view id) override;
  base::Error DeleteRoom(std::string_view id) override;
  void CloseAll() override;
  bool RoomPassword(std::string_view id, std::string* out) const override;
  base::Error ClearHistory(std::string_view id) override;

 private:
  struct Entry {
    RoomSnapshot snap;
    std::vector<ChatLine> chat;
    std::uint64_t next_seq = 1;
    std::string password;
    bool password_readable = true;
  };
  Entry* FindLocked(std::string_view id);
  const Entry* FindLocked(std::string_view id) const;
  void AppendLocked(Entry& room, std::string_view sender, std::string_view text, bool system);
  base::Error StartLocked(std::string_view name, std::string_view password, bool creator,
                          std::string_view first_line);

  mutable std::mutex mu_;  // guards everything below
  std::vector<Entry> rooms_;
  std::string selected_;
  std::string nickname_;
  base::Error next_error_;
  std::vector<std::string> calls_;
};

class FakeVoice : public voice::Controls {
 public:
  // Two microphones and two outputs besides the default entries.
  FakeVoice() noexcept;
  ~FakeVoice() override;
  bool ToggleMute() override { return muted_ = !muted_; }
  bool ToggleDeafen() override { return deafened_ = !deafened_; }
  bool Muted() const override { return muted_; }
  bool Deafened() const override { return deafened_; }
  bool Running() const override { return running_; }
  voice::State SessionState() const override { return state_; }
  bool IsLocalSpeaking() const override { return running_ && !muted_ && speaking_; }
  double MicLevel() override;
  voice::PeerVolumeReading PeerVolume(std::string_view id) override;
  // The same reading, for tests.
  void PeerVolume(std::string_view id, int* volume, bool* muted);
  void SetPeerVolume(std::string_view id, int volume) override;
  void SetPeerMuted(std::string_view id, bool muted) override;
  bool IsPeerSpeaking(std::string_view id) override;
  void StopPreview() override { preview_ = loopback_ = false; }

  voice::Settings Settings() override { return settings_; }
  std::vector<voice::DeviceInfo> InputDevices() override { return inputs_; }
  std::vector<voice::DeviceInfo> OutputDevices() override { return outputs_; }
  void SetInputDevice(const std::string& name) override { settings_.InputDevice = name; }
  void SetOutputDevice(const std::string& name) override { settings_.OutputDevice = name; }
  int Sensitivity() const override { return settings_.Sensitivity; }
  // The engine maps the handle through a curve; the fake keeps it linear.
  void SetThresholdHandlePosition(int position) override {
    settings_.Sensitivity = 100 - std::clamp(position, 0, 100);
  }
  int MasterVolume() const override { return master_; }
  void SetMasterVolume(int volume) override {
    master_ = std::clamp(volume, 0, 100);
    deafened_ = false;
  }
  bool PushToTalk() const override { return settings_.PushToTalk; }
  void SetPushToTalk(bool on) override { settings_.PushToTalk = on; }
  bool PushToTalkAvailable() const override { return push_to_talk_available_; }
  voice::Key TalkKey() const override { return settings_.TalkKey; }
  void SetTalkKey(voice::Key key) override {
    if (voice::IsTalkKey(key)) settings_.TalkKey = key;
  }
  bool MicAvailable() override { return mic_available_; }
  bool PreviewActive() override { return preview_; }
  void StartPreview(bool loopback) override {
    preview_ = true;
    loopback_ = loopback;
    ++preview_starts_;
  }
  bool PreviewLoopback() override { return preview_ && loopback_; }
  void SetPreviewLoopback(bool on) override { loopback_ = on; }

  void SetDevices(std::vector<voice::DeviceInfo> inputs, std::vector<voice::DeviceInfo> outputs) {
    inputs_ = std::move(inputs);
    outputs_ = std::move(outputs);
  }
  void SetSettings(voice::Settings settings) { settings_ = std::move(settings); }
  void SetMicAvailable(bool available) { mic_available_ = available; }
  void SetPushToTalkAvailable(bool available) { push_to_talk_available_ = available; }
  void SetLevel(double level) { level_ = level; }
  void SetMuted(bool muted) { muted_ = muted; }
  void SetDeafened(bool deafened) { deafened_ = deafened; }
  // A test signal: the level then swings between quiet and loud on its own,
  // about once a second, as a voice into the microphone would.
  void SetTestSignal(bool on) { test_signal_ = on; }
  int previewStarts() const { return preview_starts_; }

  void SetRunning(bool running, bool speaking, double level) {
    running_ = running;
    speaking_ = speaking;
    level_ = level;
  }
  void SetSpeaking(std::string id) { speaking_peer_ = std::move(id); }
  void SetSessionState(voice::State state) { state_ = state; }

 private:
  struct PeerVolumeState {
    int volume = 100;
    bool muted = false;
  };
  mutable std::mutex mu_;  // guards peers_
  std::unordered_map<std::string, PeerVolumeState> peers_;
  std::string speaking_peer_;
  bool muted_ = false;
  bool deafened_ = false;
  bool running_ = false;
  voice::State state_ = voice::StateOff;
  bool speaking_ = false;
  double level_ = 0;
  bool test_signal_ = false;
  voice::Settings settings_{"", "", 50, false, voice::kDefaultTalkKey};  // empty names: the default devices
  std::vector<voice::DeviceInfo> inputs_;
  std::vector<voice::DeviceInfo> outputs_;
  int master_ = 100;
  bool mic_available_ = true;
  bool push_to_talk_available_ = true;
  bool preview_ = false;
  bool loopback_ = false;
  int preview_starts_ = 0;
};

// The settings in memory: a server that CheckServer takes is the one in
// use; the check answers as told; the start at logon is offered and off,
// the usage reports built in and on, until a test says otherwise.
class FakeSettings : public SettingsBackend {
 public:
  // Out of line: the test build's counting allocator must not meet an
  // inlined delete of a half-built object (GCC takes that for a mismatch).
  FakeSettings() noexcept;
  ~FakeSettings() override;
  ServerStatus Server() const override;
  base::Error SetServer(std::string_view text) override;
  bool Probe(std::string_view bootstrap_address) override;
  bool TrayNoticeShown() const override { return tray_notice_; }
  void SetTrayNoticeShown() override { tray_notice_ = true; }
  AutostartChoice StartAtLogon() override;
  base::Error SetStartAtLogon(bool on) override;
  bool ReconnectLastRoom() const override;
  base::Error SetReconnectLastRoom(bool on) override;
  std::string LastRoom() const override;
  base::Error SetLastRoom(std::string_view id) override;
  TelemetryChoice Telemetry() const override;
  base::Error SetTelemetry(bool on) override;

  // Test set-up of the switches; `error`: what every write answers from
  // now on (none: writes succeed).
  void SetAutostart(AutostartChoice choice);
  void SetTelemetryChoice(TelemetryChoice choice);
  void SetWriteError(base::Error error);
  // How often the last room was written.
  int lastRoomWrites() const;

  // Test set-up: the setting as stored; what the check answers; a server
  // named by a "config.toml" (empty: none).
  void SetStored(std::string setting);
  void SetAnswer(bool answers) { answers_ = answers; }
  void SetConfigFileServer(std::string label);
  std::vector<std::string> Probes() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::string setting_;
  std::string file_server_;
  bool answers_ = true;
  bool tray_notice_ = false;
  std::vector<std::string> probes_;
  AutostartChoice autostart_{true, false, {}};
  bool reconnect_ = false;
  std::string last_room_;
  int last_room_writes_ = 0;
  TelemetryChoice telemetry_;
  base::Error write_error_;
};

}  // namespace gui
