// The microphone preview of the settings panel: outside a voice session it
// opens devices of its own to move the meter and, with the microphone check
// (loopback), plays the processed voice back; a session takes the devices
// over and hands them back when it ends. Inside a session the loopback is a
// source of the playout mix (engine.cpp), not a writer of its own.
#include "base/log.h"
#include "voice/engine.h"

namespace voice {

// pmu_ is taken before mu_ and held throughout, so that preview starts and stops run one at a
// time. The inner block must end before startPreviewCaptureLocked, which takes mu_ itself. During
// a session only the wish is recorded, and resumePreviewAfterSession acts on it later.
void Engine::StartPreview(bool loopback) {
  std::lock_guard plock(pmu_);
  bool in_session = false;
  {
    std::lock_guard lock(mu_);
    wanted_ = true;
    loopback_ = loopback;
    in_session = session_ != nullptr;
  }
  if (!in_session) startPreviewCaptureLocked();
  syncLoopbackLocked();
}

void Engine::StopPreview() {
  std::lock_guard plock(pmu_);
  {
    std::lock_guard lock(mu_);
    wanted_ = false;
    loopback_ = false;
  }
  stopPreviewCaptureLocked();
  syncLoopbackLocked();
}

void Engine::SetPreviewLoopback(bool on) {
  std::lock_guard plock(pmu_);
  bool start = false;
  {
    std::lock_guard lock(mu_);
    loopback_ = on;
    // Switching the loopback on also asks for the preview; switching it off leaves wanted_ set, so
    // the meter keeps running.
    if (on && !wanted_) {
      wanted_ = true;
      start = session_ == nullptr;
    }
  }
  if (start) startPreviewCaptureLocked();
  syncLoopbackLocked();
}

bool Engine::PreviewActive() {
  std::lock_guard lock(mu_);
  return wanted_;
}

bool Engine::PreviewLoopback() {
  std::lock_guard lock(mu_);
  return wanted_ && loopback_;
}

// Runs with pmu_ held and mu_ free. The devices are opened without mu_, so that other users of the
// engine's state need not wait for them, and the state is therefore checked again afterwards.
void Engine::startPreviewCaptureLocked() {
  {
    std::lock_guard lock(mu_);
    if (pAudio_ || session_) return;
  }
  auto opened = openAudio();
  std::shared_ptr<AudioIO> discard;
  {
    std::lock_guard lock(mu_);
    if (!opened) {
      pHasMic_ = false;
      pFailed_ = true;
    } else if (session_ || !wanted_) {
      // A session began or the preview was no longer wanted while the devices were opening; they
      // are closed below, once mu_ is released.
      discard = std::shared_ptr<AudioIO>(std::move(*opened));
    } else {
      pAudio_ = std::shared_ptr<AudioIO>(std::move(*opened));
      pCancel_ = base::Token::Root();
      pFailed_ = false;
      pHasMic_ = pAudio_->HasMic();
      // The thread gets its own copies of the pointer and the token, which stay valid when
      // stopPreviewCaptureLocked moves the members away.
      pTask_ = std::jthread([this, audio = pAudio_, token = *pCancel_] { previewLoop(audio, token); });
    }
  }
  if (!opened) base::log::Warn("voice: mic preview unavailable", {{"err", opened.error()}});
  if (discard) (void)discard->Close();
}

// Takes the members out under mu_ and ends the thread without it: previewLoop locks mu_ on each
// frame it reads, so a join under mu_ could wait for ever. With no preview open the moved values
// are empty and nothing happens.
void Engine::stopPreviewCaptureLocked() {
  std::shared_ptr<AudioIO> audio;
  std::optional<base::Token> cancel;
  std::jthread task;
  bool in_session = false;
  {
    std::lock_guard lock(mu_);
    audio = std::move(pAudio_);
    pAudio_.reset();
    cancel = std::move(pCancel_);
    pCancel_.reset();
    task = std::move(pTask_);
    pHasMic_ = false;
    in_session = session_ != nullptr;
  }
  // Cancelling and closing come before the join, because the loop ends only when ReadPCM yields no
  // frame.
  if (cancel) cancel->Cancel();
  if (audio) (void)audio->Close();
  if (task.joinable()) task.join();
  if (audio && !in_session) {
    micLevel_.store(0.0);
    localSpeaking_.store(false);
  }
}

void Engine::previewLoop(const std::shared_ptr<AudioIO>& audio, const base::Token& token) {
  CaptureProcessor dsp = NewCaptureProcessor(Sensitivity());
  const Frame silence{};
  for (;;) {
    auto frame = audio->ReadPCM(token);
    if (!frame) return;
    // Read again for each frame, so a changed setting takes effect without reopening the devices.
    dsp.SetSensitivity(Sensitivity());
    const CaptureResult res = dsp.Process(*frame);
    const bool mic = audio->HasMic();
    micLevel_.store(mic ? res.level : 0.0);
    bool loop = false;
    bool in_session = false;
    {
      std::lock_guard lock(mu_);
      // After a stop or a restart pAudio_ is another device or none, and this loop must not
      // overwrite its state.
      if (pAudio_ == audio) pHasMic_ = mic;
      loop = wanted_ && loopback_;
      in_session = session_ != nullptr;
    }
    if (!loop || in_session) continue;
    // The preview's check honours mute but not deafen: it is the user's own
    // test of the microphone.
    (void)audio->WritePCM(!muted_.load() && res.gateOpen ? res.pcm : silence);
  }
}

void Engine::syncLoopbackLocked() {
  std::lock_guard lock(mu_);
  const bool should = wanted_ && loopback_ && session_ && session_->audio && running_.load();
  // Only on the change from off to on: if monitorSeq_ is 40, monitorUsed_ becomes 40, and the next
  // frame from noteMonitor is 41.
  if (should && !loopRun_) monitorUsed_ = monitorSeq_;  // nothing stale from before
  loopRun_ = should;
}

void Engine::noteMonitor(const CaptureResult& result, base::TimePoint now) {
  std::lock_guard lock(mu_);
  if (loopRun_) {
    if (!muted_.load() && result.gateOpen) {
      monitor_ = result.pcm;
    } else {
      // A muted or gated frame is stored as silence, or the last voiced frame would stay in
      // monitor_.
      monitor_.fill(0);
    }
  }
  monitorAt_ = now;
  haveMonitor_ = true;
  ++monitorSeq_;
}

// Call it once session_ is cleared; before that startPreviewCaptureLocked returns without opening
// anything.
void Engine::resumePreviewAfterSession() {
  std::lock_guard plock(pmu_);
  bool wanted = false;
  {
    std::lock_guard lock(mu_);
    wanted = wanted_;
  }
  if (wanted) startPreviewCaptureLocked();
}

// Copies the pointer under mu_ and switches without it; the copy keeps the device object alive if
// the preview stops meanwhile. With no preview, or a backend that cannot switch, the cast gives
// null and nothing is done.
void Engine::previewSwitchInput(int id) {
  std::shared_ptr<AudioIO> audio;
  {
    std::lock_guard lock(mu_);
    audio = pAudio_;
  }
  auto* sw = dynamic_cast<DeviceSwitcher*>(audio.get());
  if (sw == nullptr) return;
  if (base::Error err = sw->SwitchInput(id))
    base::log::Warn("voice: preview switch input failed", {{"err", err}});
  std::lock_guard lock(mu_);
  // Asked after a failed switch too, since the old microphone may already be closed by then.
  if (pAudio_ == audio) pHasMic_ = audio->HasMic();
}

void Engine::previewSwitchOutput(int id) {
  std::shared_ptr<AudioIO> audio;
  {
    std::lock_guard lock(mu_);
    audio = pAudio_;
  }
  auto* sw = dynamic_cast<DeviceSwitcher*>(audio.get());
  if (sw == nullptr) return;
  if (base::Error err = sw->SwitchOutput(id)) {
    base::log::Warn("voice: preview switch output failed", {{"err", err}});
  }
}

}  // namespace voice
