// What the user sets for voice: mute, deafen, the master volume, the
// sensitivity and push-to-talk with its key, read by the audio tasks on every frame and by
// the window on every repaint, so they are atomics; and the saved device
// names with the settings file they persist to. Also what the audio tasks
// publish for the window (published).
//
// Not for: the devices themselves (devices.h) or the members' volumes
// (members.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "voice/constants.h"
#include "voice/ptt.h"
#include "voice/settings.h"

namespace voice {

// What the session or the preview publishes and the window reads without
// waiting for either.
struct published {
  std::atomic<bool> running{false};        // a voice session is active
  std::atomic<bool> hasMic{false};         // the session's devices include a microphone
  std::atomic<double> micLevel{0.0};       // the last meter level 0..1
  std::atomic<bool> localSpeaking{false};  // the local user is being sent right now
  std::atomic<std::uint64_t> sent{0};      // packets the current (or last) session sent
  std::atomic<int> state{0};               // the state last reported (voice::State)
};

class userControls {
 public:
  // Loads the settings from `settings_path` (nothing is persisted when it is
  // empty).
  userControls(std::filesystem::path settings_path, std::shared_ptr<PushToTalkKey> key);

  // Returns the new value.
  bool toggleMute();
  bool muted() const { return muted_.load(); }
  bool toggleDeafen();
  void setDeafened(bool on) { deafened_.store(on); }
  bool deafened() const { return deafened_.load(); }
  // Undeafens first; clamps to 0..100. Not persisted.
  void setMaster(int volume);
  int master() const { return master_.load(); }
  // These three persist.
  void setPushToTalk(bool on);
  bool pushToTalk() const { return ptt_.load(); }
  // A key that cannot be chosen is ignored.
  void setTalkKey(Key key);
  Key talkKey() const { return talkKey_.load(); }
  bool pushToTalkAvailable() const { return key_->Available(); }
  void setSensitivity(int sensitivity);
  int sensitivity() const;
  // Not muted, and in push-to-talk mode the chosen key held down right now.
  bool transmitting() const { return !muted_.load() && (!ptt_.load() || key_->Down(talkKey_.load())); }

  // The saved device names; storing one does not persist (the caller does,
  // once the device is switched).
  std::string inputDevice();
  std::string outputDevice();
  void setInputDevice(const std::string& name);
  void setOutputDevice(const std::string& name);
  // The device names with the current sensitivity and push-to-talk.
  Settings settings();
  void setSettingsPath(const std::filesystem::path& path);
  // Writes the settings; a failure is logged and the values stay.
  void persist();

 private:
  const std::shared_ptr<PushToTalkKey> key_;
  std::atomic<bool> muted_{false};
  std::atomic<bool> deafened_{false};
  std::atomic<int> master_{kMasterVolumeDefault};
  std::atomic<int> sensitivity_{kDefaultSensitivity};
  std::atomic<bool> ptt_{false};
  std::atomic<Key> talkKey_{kDefaultTalkKey};

  // Guards the two below; a leaf, held only to copy them.
  std::mutex mu_;
  std::filesystem::path path_;
  Settings settings_;  // the device names (the rest lives in the atomics)
};

}  // namespace voice
