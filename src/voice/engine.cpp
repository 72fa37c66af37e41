// The voice session: opening the devices, the capture and playout tasks, the
// state reports, the controls, and the watchdog that reopens a device that
// went away.
#include "voice/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "voice/codec.h"
#include "voice/packet.h"

namespace voice {
namespace {

std::int64_t Ticks(base::TimePoint t) { return t.time_since_epoch().count(); }
base::TimePoint FromTicks(std::int64_t n) { return base::TimePoint(base::Clock::duration(n)); }

double FrameRMS(const Frame& f) {
  double sum = 0;
  for (const std::int16_t s : f) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / kFrameSamples);
}

bool frameAudible(const Frame& f) {
  return std::any_of(f.begin(), f.end(), [](std::int16_t s) { return std::abs(s) > kAudibleSample; });
}

}  // namespace

int ResolveDevice(std::string_view name, const std::vector<DeviceInfo>& devices) {
  if (name.empty() || name == kDefaultDeviceName) return kDefaultDeviceID;
  for (const DeviceInfo& d : devices) {
    if (d.ID >= 0 && d.Name == name) return d.ID;
  }
  return kDefaultDeviceID;
}

std::shared_ptr<Engine> NewEngine() { return NewEngine(EngineOptions{}); }
std::shared_ptr<Engine> NewEngine(EngineOptions options) {
  return std::make_shared<Engine>(std::move(options));
}

Engine::Engine(EngineOptions options)
    : backend_(options.Backend ? std::move(options.Backend) : PlatformAudio()),
      key_(options.Key ? std::move(options.Key) : PlatformPushToTalkKey()),
      manualPlayout_(options.ManualPlayout),
      clock_(std::move(options.Clock)) {
  settingsPath_ = options.SettingsPath ? *options.SettingsPath : DefaultSettingsPath();
  settings_ = LoadSettings(settingsPath_);
  sensitivity_.store(settings_.Sensitivity);
  ptt_.store(settings_.PushToTalk);
}

Engine::~Engine() {
  {
    std::lock_guard plock(pmu_);
    {
      std::lock_guard lock(mu_);
      wanted_ = false;
      loopback_ = false;
    }
    stopPreviewCaptureLocked();
  }
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (s) stopSession(s);
}

// --- Session ---------------------------------------------------------------------

client::VoiceEngine::StopFunc Engine::Start(const base::Token& token, SendFunc send, StateFunc on_state) {
  auto s = std::make_shared<session>();
  s->token = token.Child();
  // The session claims the engine before the preview lets go of the
  // devices, so that a panel click in between cannot reopen them.
  {
    std::lock_guard plock(pmu_);
    {
      std::lock_guard lock(mu_);
      if (session_) {
        base::log::Warn("voice: a voice session is already running; this one runs without voice");
        return [] {};
      }
      session_ = s;
      onState_ = on_state;
    }
    stopPreviewCaptureLocked();
  }

  auto opened = openAudio();
  if (!opened) {
    base::log::Warn("voice audio unavailable; tunnel continues without voice", {{"err", opened.error()}});
    {
      std::lock_guard lock(mu_);
      session_.reset();
      onState_ = nullptr;
    }
    if (on_state) on_state(StateUnavailable);
    return [] {};
  }
  s->audio = std::shared_ptr<AudioIO>(std::move(*opened));
  s->switcher = dynamic_cast<DeviceSwitcher*>(s->audio.get());
  s->progress = dynamic_cast<PlaybackProgress*>(s->audio.get());
  {
    std::lock_guard lock(jmu_);
    jitters_.clear();
  }
  {
    std::lock_guard lock(rateMu_);
    rates_.clear();
  }
  sentCount_.store(0);
  receivedCount_.store(0);
  floodedCount_.store(0);
  const base::TimePoint now = this->now();
  lastCapture_.store(Ticks(now + kDeviceStartGrace - kDeviceStall));
  nextOutputCheck_ = now;
  inputRetry_ = outputRetry_ = kDeviceStall;
  hasMic_.store(s->audio->HasMic());
  running_.store(true);
  notifyCurrentState();
  {
    std::lock_guard plock(pmu_);
    syncLoopbackLocked();
  }
  if (!manualPlayout_) s->playout = std::jthread([this, s] { playoutLoop(s); });
  s->capture = std::jthread([this, s, send = std::move(send)] { captureLoop(s, send); });
  return [this, s] { stopSession(s); };
}

void Engine::stopSession(const std::shared_ptr<session>& s) {
  if (s->stopped.exchange(true)) return;
  running_.store(false);
  localSpeaking_.store(false);
  micLevel_.store(0.0);
  {
    std::lock_guard plock(pmu_);
    syncLoopbackLocked();
  }
  // Cancelling first lets the tasks see the end; closing also ends a
  // ReadPCM that waits on a device.
  s->token.Cancel();
  if (s->audio) (void)s->audio->Close();
  if (s->playout.joinable()) s->playout.join();
  if (s->capture.joinable()) s->capture.join();
  StateFunc cb;
  {
    std::lock_guard lock(mu_);
    if (session_ == s) session_.reset();
    cb = std::move(onState_);
    onState_ = nullptr;
  }
  if (cb) cb(StateOff);
  resumePreviewAfterSession();
  clearPeers();
}

void Engine::notifyCurrentState() {
  if (!running_.load()) return;
  StateFunc cb;
  {
    std::lock_guard lock(mu_);
    cb = onState_;
  }
  if (!cb) return;
  if (!hasMic_.load()) {
    cb(StateNoMic);
  } else if (muted_.load()) {
    cb(StateMuted);
  } else {
    cb(StateActive);
  }
}

base::Result<std::unique_ptr<AudioIO>> Engine::openAudio() {
  OpenAudioFunc opener;
  std::string in, out;
  {
    std::lock_guard lock(mu_);
    opener = opener_;
    in = settings_.InputDevice;
    out = settings_.OutputDevice;
  }
  if (opener) return opener();
  const int in_id = ResolveDevice(in, backend_->ListInputDevices());
  const int out_id = ResolveDevice(out, backend_->ListOutputDevices());
  auto opened = backend_->Open(in_id, out_id);
  if (opened || (in_id == kDefaultDeviceID && out_id == kDefaultDeviceID)) return opened;
  return backend_->Open(kDefaultDeviceID, kDefaultDeviceID);
}

void Engine::captureLoop(const std::shared_ptr<session>& s, const SendFunc& send) {
  captureRun run{NewCaptureProcessor(Sensitivity()), ADPCMEncoder(), 0, s->audio.get(), &send};
  for (;;) {
    auto frame = s->audio->ReadPCM(s->token);
    if (!frame) return;
    if (!captureStep(run, *frame, now()) && s->token.Cancelled()) return;
  }
}

bool Engine::captureStep(captureRun& run, const Frame& frame, base::TimePoint now) {
  lastCapture_.store(Ticks(now));
  captured_.store(true, std::memory_order_relaxed);
  run.dsp.SetSensitivity(Sensitivity());
  const CaptureResult res = run.dsp.Process(frame);
  micLevel_.store(run.audio->HasMic() ? res.level : 0.0);
  noteMonitor(res, now);
  const bool transmitting = !muted_.load() && (!ptt_.load() || key_->Down());
  localSpeaking_.store(transmitting && res.gateOpen);
  if (!transmitting || !res.gateOpen) return true;
  const ADPCMBlock block = run.coder.Encode(res.pcm);
  ++run.seq;
  const PacketV2 packet = MarshalPacketV2(run.seq, res.talkSpurt, block);
  sentCount_.fetch_add(1, std::memory_order_relaxed);
  if (!*run.send) return true;
  return !(*run.send)(packet);
}

void Engine::playoutLoop(const std::shared_ptr<session>& s) {
  base::TimePoint next = base::Now() + kFrameDuration;
  while (!s->token.WaitUntil(next)) {
    const base::TimePoint now = this->now();
    playoutTick(now);
    checkDevices(now, *s);
    // A late tick is not made up for with a burst: the next one is due a
    // whole frame after the last one that was due.
    next += kFrameDuration;
    if (next <= now) next = now + kFrameDuration;
  }
}

void Engine::playoutTick(base::TimePoint now) {
  std::size_t n = 0;
  {
    std::lock_guard lock(jmu_);
    for (auto& [id, jb] : jitters_) {
      std::optional<Frame> f = jb.Pop(now);
      if (!f) continue;
      if (n == collected_.size()) collected_.emplace_back();
      collected_[n].id.assign(id);
      collected_[n].pcm = *f;
      ++n;
    }
  }

  // The loopback's monitor frame rides in this tick's mix: one writer and
  // one frame per 20 ms, so the playback queue never fills up from two.
  std::shared_ptr<session> s;
  bool with_monitor = false;
  const bool deafened = deafened_.load();
  {
    std::lock_guard lock(mu_);
    s = session_;
    if (loopRun_ && haveMonitor_ && monitorSeq_ != monitorUsed_ && now - monitorAt_ < kMonitorFresh &&
        !deafened) {
      monitorMix_ = monitor_;
      with_monitor = true;
    }
    if (loopRun_) monitorUsed_ = monitorSeq_;
  }
  if (n == 0 && !with_monitor) return;

  if (sources_.size() < n) sources_.resize(n);
  {
    std::lock_guard lock(volMu_);
    for (std::size_t i = 0; i < n; ++i) {
      const collected& c = collected_[i];
      auto it = peers_.find(c.id);
      sources_[i].pcm = c.pcm;
      sources_[i].volume = it == peers_.end() ? kNewMemberVolume : it->second.volume;
      sources_[i].muted = it != peers_.end() && it->second.muted;
      if (FrameRMS(c.pcm) > kSpeakingRMS && frameAudible(c.pcm)) {
        peerState& p = peerLocked(c.id);
        p.lastVoice = now;
        p.heard = true;
      }
    }
  }
  const Frame mix =
      mixFrames(std::span<const mixSource>(sources_.data(), n), master_.load(), deafened,
                with_monitor ? std::span<const std::int16_t>(monitorMix_) : std::span<const std::int16_t>());
  if (s && s->audio) (void)s->audio->WritePCM(mix);
}

void Engine::checkDevices(base::TimePoint now, session& s) {
  bool changed = false;
  if (hasMic_.load()) {
    const base::TimePoint last = FromTicks(lastCapture_.load());
    // Frames flowing again: a later stall starts from the short wait.
    if (captured_.exchange(false)) inputRetry_ = kDeviceStall;
    if (now - last >= inputRetry_ && s.switcher != nullptr) {
      std::lock_guard slock(switchMu_);
      std::string name;
      {
        std::lock_guard lock(mu_);
        name = settings_.InputDevice;
      }
      base::log::Warn("voice: microphone stopped delivering; reopening", {{"device", name}});
      base::Error err = s.switcher->SwitchInput(ResolveDevice(name, backend_->ListInputDevices()));
      if (err) base::log::Warn("voice: switch input failed", {{"err", err}});
      const bool had = hasMic_.load();
      hasMic_.store(s.audio->HasMic());
      lastCapture_.store(Ticks(now + kDeviceStartGrace - kDeviceStall));
      inputRetry_ = std::min<base::Duration>(inputRetry_ * 2, kDeviceRetryMax);
      changed = had != hasMic_.load();
    }
  }
  if (s.progress != nullptr && s.switcher != nullptr) {
    const std::optional<base::TimePoint> since = s.progress->OutputStalledSince();
    if (!since || now - *since < kDeviceStall) {
      if (!since) outputRetry_ = kDeviceStall;
    } else if (now - *since >= outputRetry_ && now >= nextOutputCheck_) {
      std::lock_guard slock(switchMu_);
      std::string name;
      {
        std::lock_guard lock(mu_);
        name = settings_.OutputDevice;
      }
      base::log::Warn("voice: speaker stopped playing; reopening", {{"device", name}});
      base::Error err = s.switcher->SwitchOutput(ResolveDevice(name, backend_->ListOutputDevices()));
      if (err) base::log::Warn("voice: switch output failed", {{"err", err}});
      nextOutputCheck_ = now + outputRetry_;
      outputRetry_ = std::min<base::Duration>(outputRetry_ * 2, kDeviceRetryMax);
    }
  }
  if (changed) notifyCurrentState();
}

void Engine::DeliverFrom(std::string_view peer, base::ByteView packet) {
  if (!running_.load() || packet.empty()) return;
  const base::TimePoint now = this->now();
  if (!withinRate(peer, now)) {
    floodedCount_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::optional<DecodedPacket> d = DecodePacket(packet);
  if (!d) return;
  notePeer(peer);
  receivedCount_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(jmu_);
  auto it = jitters_.find(peer);
  if (it == jitters_.end()) it = jitters_.emplace(std::string(peer), newJitterBuffer()).first;
  jitterBuffer& jb = it->second;
  if (d->talkSpurt && !jb.started() && jb.size() == 0) jb.clearPrimed();
  jb.Push(d->seq, d->pcm, now);
}

bool Engine::withinRate(std::string_view peer, base::TimePoint now) {
  std::lock_guard lock(rateMu_);
  auto it = rates_.find(peer);
  // Only members with a session of the mesh reach here, and the map is
  // emptied with every voice session.
  if (it == rates_.end()) it = rates_.emplace(std::string(peer), base::TokenBucket{}).first;
  return it->second.Take(kMemberVoiceRate, now);
}

Engine::VoiceCounts Engine::Counts() {
  VoiceCounts c;
  c.sent = sentCount_.load();
  c.received = receivedCount_.load();
  c.flooded = floodedCount_.load();
  std::lock_guard lock(jmu_);
  for (const auto& [id, jb] : jitters_) {
    c.playout.played += jb.counts().played;
    c.playout.concealed += jb.counts().concealed;
    c.playout.dropped += jb.counts().dropped;
  }
  return c;
}

// --- Controls ----------------------------------------------------------------------

namespace {
bool flip(std::atomic<bool>& flag) {
  bool was = flag.load();
  while (!flag.compare_exchange_weak(was, !was)) {
  }
  return !was;
}
}  // namespace

bool Engine::ToggleMute() {
  const bool now_muted = flip(muted_);
  notifyCurrentState();
  return now_muted;
}

bool Engine::ToggleDeafen() { return flip(deafened_); }

void Engine::SetMasterVolume(int volume) {
  deafened_.store(false);
  master_.store(std::clamp(volume, 0, kVolumeMax));
}

void Engine::SetPushToTalk(bool on) {
  ptt_.store(on);
  persistSettings();
}

void Engine::SetSensitivity(int sensitivity) {
  sensitivity_.store(std::clamp(sensitivity, kSensitivityMin, kSensitivityMax));
  persistSettings();
}

int Engine::Sensitivity() const { return std::clamp(sensitivity_.load(), kSensitivityMin, kSensitivityMax); }

void Engine::SetThresholdHandlePosition(int position) {
  SetSensitivity(SensitivityForThresholdPosition(static_cast<double>(position) / 100.0));
}

int Engine::ThresholdHandlePosition() const { return kSensitivityMax - Sensitivity(); }

double Engine::MicLevel() {
  if (running_.load()) return hasMic_.load() ? micLevel_.load() : 0.0;
  std::lock_guard lock(mu_);
  return (wanted_ && pAudio_ && pHasMic_) ? micLevel_.load() : 0.0;
}

bool Engine::MicAvailable() {
  if (running_.load()) return hasMic_.load();
  std::lock_guard lock(mu_);
  if (wanted_) return pHasMic_ && !pFailed_;
  return true;
}

std::vector<DeviceInfo> Engine::InputDevices() { return backend_->ListInputDevices(); }
std::vector<DeviceInfo> Engine::OutputDevices() { return backend_->ListOutputDevices(); }

void Engine::SetInputDevice(const std::string& name) {
  bool report = false;
  {
    std::lock_guard slock(switchMu_);
    std::shared_ptr<session> s;
    {
      std::lock_guard lock(mu_);
      settings_.InputDevice = name.empty() ? std::string(kDefaultDeviceName) : name;
      s = session_;
    }
    const int id = ResolveDevice(name, backend_->ListInputDevices());
    if (s && s->switcher != nullptr) {
      if (base::Error err = s->switcher->SwitchInput(id)) {
        base::log::Warn("voice: switch input failed", {{"err", err}});
      }
    }
    previewSwitchInput(id);
    if (s && s->audio && running_.load()) {
      hasMic_.store(s->audio->HasMic());
      lastCapture_.store(Ticks(now() + kDeviceStartGrace - kDeviceStall));
      report = true;
    }
  }
  if (report) notifyCurrentState();
  persistSettings();
}

void Engine::SetOutputDevice(const std::string& name) {
  {
    std::lock_guard slock(switchMu_);
    std::shared_ptr<session> s;
    {
      std::lock_guard lock(mu_);
      settings_.OutputDevice = name.empty() ? std::string(kDefaultDeviceName) : name;
      s = session_;
    }
    const int id = ResolveDevice(name, backend_->ListOutputDevices());
    if (s && s->switcher != nullptr) {
      if (base::Error err = s->switcher->SwitchOutput(id)) {
        base::log::Warn("voice: switch output failed", {{"err", err}});
      }
    }
    previewSwitchOutput(id);
  }
  persistSettings();
}

voice::Settings Engine::Settings() {
  voice::Settings s;
  {
    std::lock_guard lock(mu_);
    s = settings_;
  }
  s.Sensitivity = Sensitivity();
  s.PushToTalk = ptt_.load();
  return s;
}

void Engine::SetSettingsPath(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  settingsPath_ = path;
}

void Engine::SetOpener(OpenAudioFunc opener) {
  std::lock_guard lock(mu_);
  opener_ = std::move(opener);
}

void Engine::persistSettings() {
  std::filesystem::path path;
  voice::Settings s;
  {
    std::lock_guard lock(mu_);
    path = settingsPath_;
    s = settings_;
  }
  s.Sensitivity = Sensitivity();
  s.PushToTalk = ptt_.load();
  if (base::Error err = SaveSettings(path, s)) base::log::Warn("voice: cannot save settings", {{"err", err}});
}

}  // namespace voice
