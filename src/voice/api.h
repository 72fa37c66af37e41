// What the voice engine shows the desktop window without the window linking
// it: the controls of the audio panel, the footer and the member list, with
// the records they pass (target tq::voice_api, header only). The engine
// implements Controls (engine.h); the window's tests bring a scripted one.
//
// Not for: voice sessions, which the mesh engine drives (client/api.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "voice/constants.h"
#include "voice/keys.h"

namespace voice {

// What the voice session does, as its engine reports it to the mesh run's
// state callback (the values of client::VoiceEngine::StateFunc).
enum State : int {
  StateOff = 0,          // no voice session (none started, or it stopped)
  StateActive = 1,       // running with a microphone, not muted
  StateMuted = 2,        // running, the microphone muted
  StateNoMic = 3,        // running without a microphone (playback only)
  StateUnavailable = 4,  // no sound device could be opened: no voice in the game room
};

// One entry of a device list; ID -1 is the system's default device.
struct DeviceInfo {
  int ID = kDefaultDeviceID;
  std::string Name;
  bool operator==(const DeviceInfo&) const = default;
};

// The settings that last across runs: the chosen devices by name, the
// sensitivity, push-to-talk and its key.
struct Settings {
  std::string InputDevice{kDefaultDeviceName};
  std::string OutputDevice{kDefaultDeviceName};
  int Sensitivity = kDefaultSensitivity;
  bool PushToTalk = false;
  Key TalkKey = kDefaultTalkKey;
  bool operator==(const Settings&) const = default;
};

// A member's volume and mute as the listener set them.
struct PeerVolumeReading {
  int Volume = kNewMemberVolume;
  bool Muted = false;
};

// Every operation may be called from the window's thread while the audio
// tasks run; none waits for them.
class Controls {
 public:
  virtual ~Controls() = default;

  // Mute and deafen; the toggles return the new value.
  virtual bool ToggleMute() = 0;
  virtual bool Muted() const = 0;
  virtual bool ToggleDeafen() = 0;
  virtual bool Deafened() const = 0;
  // A voice session runs; the local user is being sent right now.
  virtual bool Running() const = 0;
  // The state last reported; StateUnavailable stays until the game room's
  // session stops.
  virtual State SessionState() const = 0;
  virtual bool IsLocalSpeaking() const = 0;
  // The microphone's level 0..1 (the session's, or the preview's outside
  // one), and whether there is a microphone.
  virtual double MicLevel() = 0;
  virtual bool MicAvailable() = 0;

  // Members, by the mesh's label (16 hex characters); an unknown member
  // reads as volume 100, not muted.
  virtual PeerVolumeReading PeerVolume(std::string_view id) = 0;
  virtual void SetPeerVolume(std::string_view id, int volume) = 0;
  virtual void SetPeerMuted(std::string_view id, bool muted) = 0;
  virtual bool IsPeerSpeaking(std::string_view id) = 0;

  // The audio panel. Device names are stored as given ("" is the default
  // device) and switched to at once.
  virtual voice::Settings Settings() = 0;
  virtual std::vector<DeviceInfo> InputDevices() = 0;
  virtual std::vector<DeviceInfo> OutputDevices() = 0;
  virtual void SetInputDevice(const std::string& name) = 0;
  virtual void SetOutputDevice(const std::string& name) = 0;
  virtual int Sensitivity() const = 0;
  // 0..100 along the meter; the sensitivity follows from it.
  virtual void SetThresholdHandlePosition(int position) = 0;
  virtual int MasterVolume() const = 0;
  // Also ends the deafened state.
  virtual void SetMasterVolume(int volume) = 0;
  virtual bool PushToTalk() const = 0;
  virtual void SetPushToTalk(bool on) = 0;
  // The key held to talk in push-to-talk mode; persisted. A key that cannot
  // be chosen (IsTalkKey) is ignored.
  virtual Key TalkKey() const = 0;
  virtual void SetTalkKey(Key key) = 0;
  // Whether the platform can read the push-to-talk key at all; the panel
  // says so when not.
  virtual bool PushToTalkAvailable() const = 0;

  // The microphone preview and its check (loopback).
  virtual void StartPreview(bool loopback) = 0;
  virtual void StopPreview() = 0;
  virtual void SetPreviewLoopback(bool on) = 0;
  virtual bool PreviewActive() = 0;
  virtual bool PreviewLoopback() = 0;
};

}  // namespace voice
