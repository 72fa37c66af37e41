// Scripted stand-ins for the rooms manager and the voice engine: the unit
// tests drive the view with them, and a test build of the desktop program
// shows their scenes for screenshots and paint measurements. They keep
// everything in memory and talk to no network.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gui/backend.h"

namespace gui {

class FakeRooms : public RoomsBackend {
 public:
  // Scenes: "empty" (no rooms), "room" (a connected room with two players,
  // one direct and one relayed, and chat both ways), "rooms8" (eight rooms,
  // one selected), "unreachable" (the selected room failed to reach the
  // server), "load" (8 rooms, 32 players, 500 chat lines). False for an
  // unknown name.
  bool LoadScene(std::string_view scene);

  // Test set-up.
  void AddRoom(RoomSnapshot room, std::vector<ChatLine> chat = {});
  void AddChat(std::string_view id, std::string_view sender, std::string_view text, bool system);
  void SetError(base::Error error) { next_error_ = std::move(error); }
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

 private:
  struct Entry {
    RoomSnapshot snap;
    std::vector<ChatLine> chat;
    std::uint64_t next_seq = 1;
  };
  Entry* FindLocked(std::string_view id);
  const Entry* FindLocked(std::string_view id) const;
  void AppendLocked(Entry& room, std::string_view sender, std::string_view text, bool system);
  base::Error StartLocked(std::string_view name, bool creator, std::string_view first_line);

  mutable std::mutex mu_;  // guards everything below
  std::vector<Entry> rooms_;
  std::string selected_;
  std::string nickname_;
  base::Error next_error_;
  std::vector<std::string> calls_;
};

class FakeVoice : public VoiceBackend {
 public:
  bool ToggleMute() override { return muted_ = !muted_; }
  bool ToggleDeafen() override { return deafened_ = !deafened_; }
  bool Muted() const override { return muted_; }
  bool Deafened() const override { return deafened_; }
  bool Running() const override { return running_; }
  bool IsLocalSpeaking() const override { return running_ && !muted_ && speaking_; }
  double MicLevel() const override { return level_; }
  void PeerVolume(std::string_view id, int* volume, bool* muted) const override;
  void SetPeerVolume(std::string_view id, int volume) override;
  void SetPeerMuted(std::string_view id, bool muted) override;
  bool IsPeerSpeaking(std::string_view id) const override;
  void StopPreview() override {}

  void SetRunning(bool running, bool speaking, double level) {
    running_ = running;
    speaking_ = speaking;
    level_ = level;
  }
  void SetSpeaking(std::string id) { speaking_peer_ = std::move(id); }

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
  bool speaking_ = false;
  double level_ = 0;
};

}  // namespace gui
