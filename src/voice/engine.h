// The voice chat of the desktop program: one Engine per process. While a room
// that carries the game is connected, its mesh engine starts a voice session
// (Start): the engine opens the sound devices, captures, processes and
// encodes the microphone every 20 ms and hands each packet to the mesh, and
// plays a mix of the other members' voices, fed through DeliverFrom. Outside
// a session it answers the settings panel: devices, sensitivity,
// push-to-talk, volumes, and the microphone preview (preview.cpp).
//
// Tasks: a session's playout task (20 ms timer) and capture task; the mesh's
// receive path calls DeliverFrom; the window thread calls the controls; the
// preview capture task. Locks, in order: switchMu_ (device switches, held
// while a device reopens), then pmu_ (preview transitions), then mu_ (devices,
// callbacks, settings, preview fields, monitor); volMu_ (members), jmu_
// (jitter buffers) and rateMu_ (packet rates) are leaves, never held with
// another engine lock. Callbacks
// (the state and member list callbacks) are always called with no engine
// lock held. What the window reads on every repaint is atomic, so it never
// waits for the audio tasks.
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
#include "base/rate.h"
#include "base/time.h"
#include "client/api.h"
#include "voice/audio.h"
#include "voice/codec.h"
#include "voice/dsp.h"
#include "voice/frame.h"
#include "voice/jitter.h"
#include "voice/mixer.h"
#include "voice/ptt.h"
#include "voice/settings.h"

namespace voice {

enum State : int {
  StateOff = 0,          // the voice session has stopped
  StateActive = 1,       // running with a microphone, not muted
  StateMuted = 2,        // running, the microphone muted
  StateNoMic = 3,        // running without a microphone (playback only)
  StateUnavailable = 4,  // no sound device could be opened
};

// One member as the settings panel shows it.
struct PeerVolumeState {
  std::string ID;  // the mesh's label of the member (16 hex characters)
  std::string Label;
  int Volume = kNewMemberVolume;
  bool Muted = false;
  bool operator==(const PeerVolumeState&) const = default;
};

using OpenAudioFunc = std::function<base::Result<std::unique_ptr<AudioIO>>()>;

struct EngineOptions {
  // The sound system; the platform's when absent.
  std::shared_ptr<AudioBackend> Backend;
  // The push-to-talk key; the platform's when absent.
  std::shared_ptr<PushToTalkKey> Key;
  // Where the settings live; DefaultSettingsPath() when absent, nothing is
  // persisted when empty.
  std::optional<std::filesystem::path> SettingsPath;
  // Tests only: no playout timer; the test calls playoutTick itself.
  bool ManualPlayout = false;
  // Tests only: the clock of arrivals, captures and speaking indicators
  // (the steady clock when absent).
  std::function<base::TimePoint()> Clock;
};

class Engine final : public client::VoiceEngine {
  friend struct engineProbe;  // benchmarks drive the capture step directly

 public:
  explicit Engine(EngineOptions options);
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
  void SetLocalPlayer(int slot) override;
  bool IsPeerSpeaking(std::string_view peer) override;

  // --- Controls (the desktop program) ---
  bool ToggleMute();
  bool Muted() const { return muted_.load(); }
  bool ToggleDeafen();
  void SetDeafened(bool deafened) { deafened_.store(deafened); }
  bool Deafened() const { return deafened_.load(); }
  // Undeafens first; clamps to 0..100. Not persisted.
  void SetMasterVolume(int volume);
  int MasterVolume() const { return master_.load(); }
  void SetPushToTalk(bool on);
  bool PushToTalk() const { return ptt_.load(); }
  void SetSensitivity(int sensitivity);
  int Sensitivity() const;
  void SetThresholdHandlePosition(int position);
  int ThresholdHandlePosition() const;
  double MicLevel();
  bool IsLocalSpeaking() const { return running_.load() && !muted_.load() && localSpeaking_.load(); }
  bool MicAvailable();
  bool Running() const { return running_.load(); }
  bool HasMic() const { return hasMic_.load(); }
  std::vector<DeviceInfo> InputDevices();
  std::vector<DeviceInfo> OutputDevices();
  void SetInputDevice(const std::string& name);
  void SetOutputDevice(const std::string& name);
  voice::Settings Settings();
  void SetSettingsPath(const std::filesystem::path& path);
  // Replaces how devices are opened; an empty function restores the opener
  // by saved device names.
  void SetOpener(OpenAudioFunc opener);

  // --- Members ---
  void SetOnPeersChanged(std::function<void(const std::vector<PeerVolumeState>&)> callback);
  void SetPeerVolume(const std::string& id, int volume);
  void SetPeerMuted(const std::string& id, bool muted);
  struct PeerVolumeReading {
    int Volume = kNewMemberVolume;
    bool Muted = false;
  };
  PeerVolumeReading PeerVolume(std::string_view id);

  // --- Microphone preview and loopback (preview.cpp) ---
  void StartPreview(bool loopback);
  void StopPreview();
  void SetPreviewLoopback(bool on);
  bool PreviewActive();
  bool PreviewLoopback();

  // What the current (or last) session did with voice frames.
  struct VoiceCounts {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;  // accepted (decoded) packets
    std::uint64_t flooded = 0;   // dropped undecoded: the member sent faster than anyone speaks
    jitterCounts playout;        // over all members
  };
  VoiceCounts Counts();

  // One tick of the playout task (public for tests that drive the ticks).
  void playoutTick(base::TimePoint now);

 private:
  struct peerState {
    std::string id;
    std::string label;
    int volume = kNewMemberVolume;
    bool muted = false;
    bool active = false;
    int order = 0;
    base::TimePoint lastVoice{};
    bool heard = false;  // lastVoice is valid
  };
  // One running voice session: its devices and tasks.
  struct session {
    std::shared_ptr<AudioIO> audio;
    DeviceSwitcher* switcher = nullptr;    // audio's, when it offers one
    PlaybackProgress* progress = nullptr;  // likewise
    base::Token token;
    std::jthread playout;
    std::jthread capture;
    std::atomic<bool> stopped{false};
  };
  // Member ids are looked up by the views the mesh hands in, without a copy.
  struct idHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class T>
  using idMap = std::unordered_map<std::string, T, idHash, std::equal_to<>>;
  // A frame the playout tick collected; the id is copied into a string that
  // keeps its capacity, so that ticks do not allocate.
  struct collected {
    std::string id;
    Frame pcm{};
  };

  // Session pieces.
  void stopSession(const std::shared_ptr<session>& s);
  // What the capture task carries from frame to frame.
  struct captureRun {
    CaptureProcessor dsp;
    ADPCMEncoder coder;
    std::uint16_t seq = 0;  // the first packet is 1; wraps
    AudioIO* audio = nullptr;
    const SendFunc* send = nullptr;
  };
  void captureLoop(const std::shared_ptr<session>& s, const SendFunc& send);
  // One captured frame: process, publish the level, note the monitor, and
  // send when transmitting; false when sending failed.
  bool captureStep(captureRun& run, const Frame& frame, base::TimePoint now);
  void playoutLoop(const std::shared_ptr<session>& s);
  void notifyCurrentState();
  base::Result<std::unique_ptr<AudioIO>> openAudio();
  void checkDevices(base::TimePoint now, session& s);
  void persistSettings();

  // Members (volume.cpp).
  void notePeer(std::string_view id);
  std::string labelLocked() const;
  std::vector<PeerVolumeState> snapshotLocked() const;
  void clearPeers();
  peerState& peerLocked(std::string_view id);

  // Preview (preview.cpp); the names ending in Locked expect pmu_ held.
  void resumePreviewAfterSession();
  void startPreviewCaptureLocked();
  void stopPreviewCaptureLocked();
  void syncLoopbackLocked();
  void previewLoop(const std::shared_ptr<AudioIO>& audio, const base::Token& token);
  void noteMonitor(const CaptureResult& result, base::TimePoint now);
  void previewSwitchInput(int id);
  void previewSwitchOutput(int id);

  const std::shared_ptr<AudioBackend> backend_;
  const std::shared_ptr<PushToTalkKey> key_;
  const bool manualPlayout_;
  const std::function<base::TimePoint()> clock_;
  base::TimePoint now() const { return clock_ ? clock_() : base::Now(); }

  std::atomic<bool> muted_{false};
  std::atomic<bool> deafened_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> hasMic_{false};
  std::atomic<int> master_{kMasterVolumeDefault};
  std::atomic<int> sensitivity_{kDefaultSensitivity};
  std::atomic<bool> ptt_{false};
  std::atomic<double> micLevel_{0.0};
  std::atomic<bool> localSpeaking_{false};
  // When the session's microphone last delivered a frame (steady clock
  // ticks), for noticing a device that went away.
  std::atomic<std::int64_t> lastCapture_{0};
  std::atomic<bool> captured_{false};  // a frame came since the last device check
  std::atomic<std::uint64_t> sentCount_{0};
  std::atomic<std::uint64_t> receivedCount_{0};

  // Guards the fields below it up to volMu_.
  std::mutex mu_;
  OpenAudioFunc opener_;
  StateFunc onState_;
  std::shared_ptr<session> session_;
  std::filesystem::path settingsPath_;
  voice::Settings settings_;
  // Preview state.
  bool wanted_ = false;
  bool loopback_ = false;
  std::shared_ptr<AudioIO> pAudio_;
  std::optional<base::Token> pCancel_;
  std::jthread pTask_;  // joined (pDone) by stopPreviewCaptureLocked
  bool pHasMic_ = false;
  bool pFailed_ = false;
  // The session's latest processed microphone frame for the loopback, which
  // the playout tick mixes in once.
  Frame monitor_{};
  base::TimePoint monitorAt_{};
  bool haveMonitor_ = false;
  std::uint64_t monitorSeq_ = 0;
  std::uint64_t monitorUsed_ = 0;
  bool loopRun_ = false;

  // Serialises the preview transitions; taken before mu_.
  std::mutex pmu_;
  // Serialises device switches (the panel's and the stall watchdog's).
  std::mutex switchMu_;

  // Guards the members.
  std::mutex volMu_;
  idMap<peerState> peers_;
  int nextOrder_ = 0;
  int localPlayer_ = 0;
  std::function<void(const std::vector<PeerVolumeState>&)> onPeers_;

  // Guards the jitter buffers.
  std::mutex jmu_;
  idMap<jitterBuffer> jitters_;

  // Guards the members' packet rates (a leaf, like jmu_).
  std::mutex rateMu_;
  idMap<base::TokenBucket> rates_;
  std::atomic<std::uint64_t> floodedCount_{0};
  // Whether `peer` may have one more packet decoded at `now`.
  bool withinRate(std::string_view peer, base::TimePoint now);

  // Only the playout task (or a test driving playoutTick) touches these.
  std::vector<collected> collected_;
  std::vector<mixSource> sources_;
  Frame monitorMix_{};
  base::TimePoint nextOutputCheck_{};
  base::Duration inputRetry_{kDeviceStall};
  base::Duration outputRetry_{kDeviceStall};
};

std::shared_ptr<Engine> NewEngine();
std::shared_ptr<Engine> NewEngine(EngineOptions options);

}  // namespace voice
