// The voice chat of the desktop program: one Engine per process. While a room
// that carries the game is connected, its mesh engine starts a voice session
// (Start): the engine opens the sound devices, captures, processes and
// encodes the microphone every 20 ms and hands each packet to the mesh, and
// plays a mix of the other members' voices, fed through DeliverFrom. Outside
// a session it answers the settings panel: devices, sensitivity,
// push-to-talk, volumes, and the microphone preview.
//
// The Engine is the face of five parts, one concern each: the controls
// (controls.h: what the user sets, and the settings file), the device port
// (devices.h: lists, opening by saved names, the switch lock), the members
// (members.h: rates, jitter buffers, labels, volumes, the mix), the session
// (session.h: one running session's tasks and watchdog) and the preview
// (preview.h: the panel's meter and microphone check, a named state). Who
// holds the devices, the preview or a session, changes in one place
// (handover.cpp), under the hand-over lock.
//
// Tasks: a session's playout task (20 ms timer) and capture task; the mesh's
// receive path calls DeliverFrom; the window thread calls the controls; the
// preview's capture task.
//
// Lock order, outermost first; nothing is ever taken the other way round:
//   handMu_ (the hand-over: preview transitions, lending the devices to a
//     session and taking them back; held while the preview's devices open
//     and close) > the preview's lock, sessionMu_, a session's monitor lock
//   the device port's switch lock (held while a device is switched or
//     reopened) > the preview's lock, sessionMu_, the controls' lock; it is
//     never held with handMu_
//   every other lock is a leaf: the controls' lock, the device port's opener
//     lock, the members' three locks, sessionMu_, the preview's lock, a
//     session's monitor lock.
// No lock is held while a session's tasks are joined. Callbacks (the state
// and member list callbacks) are always called with no engine lock held.
// What the window reads on every repaint is atomic (controls, published), so
// it never waits for the audio tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/time.h"
#include "client/api.h"
#include "voice/api.h"
#include "voice/audio.h"
#include "voice/controls.h"
#include "voice/devices.h"
#include "voice/frame.h"
#include "voice/jitter.h"
#include "voice/members.h"
#include "voice/preview.h"
#include "voice/ptt.h"
#include "voice/session.h"
#include "voice/settings.h"

namespace voice {

struct EngineOptions {
  // The sound system; the platform's when absent.
  std::shared_ptr<AudioBackend> Backend;
  // The push-to-talk key; the platform's when absent.
  std::shared_ptr<PushToTalkKey> Key;
  // Where the settings live; DefaultSettingsPath() when absent, nothing is
  // persisted when empty.
  std::optional<std::filesystem::path> SettingsPath;
  // Tests only: no playout timer; the test calls playoutTick and
  // watchDevices itself.
  bool ManualPlayout = false;
  // Tests only: the clock of arrivals, captures and speaking indicators
  // (the steady clock when absent).
  std::function<base::TimePoint()> Clock;
};

class Engine final : public client::VoiceEngine, public Controls {
  friend struct engineProbe;  // benchmarks drive the capture step directly

 public:
  explicit Engine(EngineOptions options);
  // Close order: the preview first (its task joined, its own devices
  // closed), so that nothing reopens when then a session still running is
  // stopped (its tasks joined, its devices closed, StateOff reported, the
  // members cleared). The parts go after, in the reverse of their order
  // below.
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- Session (the mesh engine) ---
  // Opens the devices and starts the playout and capture tasks. The caller
  // cancels `token` and then calls the returned stop operation, which blocks
  // until the tasks have ended. Without any sound device the state callback
  // sees StateUnavailable and the stop operation does nothing.
  StopFunc Start(const base::Token& token, SendFunc send, StateFunc on_state) override;
  void DeliverFrom(std::string_view peer, base::ByteView packet) override;
  void SetLocalPlayer(int slot) override { members_.setLocalPlayer(slot); }
  // Also the window's (Controls).
  bool IsPeerSpeaking(std::string_view peer) override { return members_.speaking(peer); }

  // --- Controls (the desktop program) ---
  bool ToggleMute() override;
  bool Muted() const override { return controls_.muted(); }
  bool ToggleDeafen() override { return controls_.toggleDeafen(); }
  void SetDeafened(bool deafened) { controls_.setDeafened(deafened); }
  bool Deafened() const override { return controls_.deafened(); }
  // Undeafens first; clamps to 0..100. Not persisted.
  void SetMasterVolume(int volume) override { controls_.setMaster(volume); }
  int MasterVolume() const override { return controls_.master(); }
  void SetPushToTalk(bool on) override { controls_.setPushToTalk(on); }
  bool PushToTalk() const override { return controls_.pushToTalk(); }
  void SetTalkKey(Key key) override { controls_.setTalkKey(key); }
  Key TalkKey() const override { return controls_.talkKey(); }
  bool PushToTalkAvailable() const override { return controls_.pushToTalkAvailable(); }
  void SetSensitivity(int sensitivity) { controls_.setSensitivity(sensitivity); }
  int Sensitivity() const override { return controls_.sensitivity(); }
  void SetThresholdHandlePosition(int position) override;
  int ThresholdHandlePosition() const;
  double MicLevel() override;
  bool IsLocalSpeaking() const override {
    return live_.running.load() && !controls_.muted() && live_.localSpeaking.load();
  }
  bool MicAvailable() override;
  bool Running() const override { return live_.running.load(); }
  State SessionState() const override { return static_cast<State>(live_.state.load()); }
  bool HasMic() const { return live_.hasMic.load(); }
  std::vector<DeviceInfo> InputDevices() override { return devices_.inputs(); }
  std::vector<DeviceInfo> OutputDevices() override { return devices_.outputs(); }
  void SetInputDevice(const std::string& name) override;
  void SetOutputDevice(const std::string& name) override;
  voice::Settings Settings() override { return controls_.settings(); }
  void SetSettingsPath(const std::filesystem::path& path) { controls_.setSettingsPath(path); }
  // Replaces how devices are opened; an empty function restores the opener
  // by saved device names.
  void SetOpener(OpenAudioFunc opener) { devices_.setOpener(std::move(opener)); }

  // --- Members ---
  void SetOnPeersChanged(PeersFunc callback) { members_.setOnChanged(std::move(callback)); }
  void SetPeerVolume(std::string_view id, int volume) override { members_.setVolume(id, volume); }
  void SetPeerMuted(std::string_view id, bool muted) override { members_.setMuted(id, muted); }
  using PeerVolumeReading = voice::PeerVolumeReading;
  PeerVolumeReading PeerVolume(std::string_view id) override { return members_.volume(id); }

  // --- Microphone preview and loopback (handover.cpp) ---
  void StartPreview(bool loopback) override;
  void StopPreview() override;
  void SetPreviewLoopback(bool on) override;
  bool PreviewActive() override { return preview_.active(); }
  bool PreviewLoopback() override { return preview_.loopback(); }

  // What the current (or last) session did with voice frames.
  struct VoiceCounts {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;  // accepted (decoded) packets
    std::uint64_t flooded = 0;   // dropped undecoded: the member sent faster than anyone speaks
    jitterCounts playout;        // over all members
  };
  VoiceCounts Counts();

  // One tick of the playout task, and one pass of the device watchdog that
  // runs after it (public for tests that drive the ticks).
  void playoutTick(base::TimePoint now);
  void watchDevices(base::TimePoint now);

 private:
  base::TimePoint now() const { return clock_ ? clock_() : base::Now(); }
  std::shared_ptr<voiceSession> session();
  void stopSession(const std::shared_ptr<voiceSession>& s);
  void notifyCurrentState();

  // The hand-over (handover.cpp). lendDevices answers false when another
  // session holds them. The names ending in Locked expect handMu_ held.
  bool lendDevices(const std::shared_ptr<voiceSession>& s);
  void returnDevices(const std::shared_ptr<voiceSession>& s, bool reopen);
  bool sessionHoldsLocked();
  void syncLoopbackLocked();

  const bool manualPlayout_;
  const std::function<base::TimePoint()> clock_;

  published live_;
  userControls controls_;
  devicePort devices_;
  members members_;
  preview preview_;

  // Serialises the preview's transitions with the lending of the devices.
  std::mutex handMu_;
  // Guards session_; a leaf. session_ changes only under handMu_ as well.
  std::mutex sessionMu_;
  std::shared_ptr<voiceSession> session_;
};

std::shared_ptr<Engine> NewEngine();
std::shared_ptr<Engine> NewEngine(EngineOptions options);

}  // namespace voice
