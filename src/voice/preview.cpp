// The preview's states and its capture task.
#include "voice/preview.h"

#include "base/log.h"
#include "voice/dsp.h"

namespace voice {

// Runs the microphone preview as a state machine. The public transitions record the loopback wish,
// look at the current state and pass a target to move(), which tears down the devices and capture
// task it finds before openOwn() sets up new ones. The capture task reads a frame, processes it,
// publishes the level and, with the check on, plays the result back. State, devices and loopback
// flag are shared under mu_; closing, joining and opening happen outside it, because loop() takes
// the same lock.
preview::~preview() {
  // The engine stops the preview before it goes; this only guards a task
  // left running.
  std::optional<base::Token> cancel;
  std::shared_ptr<AudioIO> audio;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    audio = std::move(audio_);
  }
  // Both calls serve to end the task's read, because the jthread member joins when it is destroyed
  // after this body. task_ is declared after mu_ and state_, so it is joined while they still
  // exist.
  if (cancel) cancel->Cancel();
  if (audio) (void)audio->Close();
}

void preview::start(bool loopback, bool lent) {
  PreviewState from;
  {
    std::lock_guard lock(mu_);
    loopback_ = loopback;
    from = state_;
  }
  // With `lent` false a state of kLent stays as it is; giveBack() is the way out of it.
  if (lent) {
    move(PreviewState::kLent);
  } else if (from == PreviewState::kOff || from == PreviewState::kFailed) {
    move(PreviewState::kMetering);
  }
}

void preview::stop() {
  {
    std::lock_guard lock(mu_);
    // Cleared here too, because move() returns early when the state is already kOff.
    loopback_ = false;
  }
  move(PreviewState::kOff);
}

void preview::setLoopback(bool on, bool lent) {
  PreviewState from;
  {
    std::lock_guard lock(mu_);
    loopback_ = on;
    from = state_;
  }
  if (on && from == PreviewState::kOff) move(lent ? PreviewState::kLent : PreviewState::kMetering);
}

void preview::lend() {
  const PreviewState from = state();
  // move() returns after closing the devices and joining the task, so the session does not compete
  // with the preview for them.
  if (from == PreviewState::kMetering || from == PreviewState::kFailed) move(PreviewState::kLent);
}

void preview::giveBack(bool reopen) {
  if (state() == PreviewState::kLent) move(reopen ? PreviewState::kMetering : PreviewState::kFailed);
}

void preview::move(PreviewState to) {
  std::shared_ptr<AudioIO> audio;
  std::optional<base::Token> cancel;
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    if (state_ == to) return;
    state_ = to;
    if (to == PreviewState::kOff) loopback_ = false;
    // Emptied under the lock, so a loop() still running sees that audio_ is no longer its own and
    // leaves hasMic_ alone.
    audio = std::move(audio_);
    audio_.reset();
    cancel = std::move(cancel_);
    cancel_.reset();
    task = std::move(task_);
    hasMic_ = false;
  }
  if (cancel) cancel->Cancel();
  if (audio) (void)audio->Close();  // also ends a blocked read
  // Joined without mu_: loop() takes it for every frame, and holding it here would deadlock.
  if (task.joinable()) task.join();
  // The meter falls silent with the own devices, unless a session takes
  // over and meters instead.
  if (audio && to != PreviewState::kLent) {
    // After the join, so that no last frame can overwrite the zero.
    live_.micLevel.store(0.0);
    live_.localSpeaking.store(false);
  }
  if (to != PreviewState::kMetering) return;
  if (base::Error err = openOwn()) {
    {
      std::lock_guard lock(mu_);
      state_ = PreviewState::kFailed;
    }
    base::log::Warn("voice: mic preview unavailable", {{"err", err}});
  }
}

base::Error preview::openOwn() {
  auto opened = devices_.open(ctl_.inputDevice(), ctl_.outputDevice());
  if (!opened) return opened.error();
  // Held until task_ is set, so the new task's first look at the fields finds them complete.
  std::lock_guard lock(mu_);
  audio_ = std::shared_ptr<AudioIO>(std::move(*opened));
  cancel_ = base::Token::Root();
  hasMic_ = audio_->HasMic();
  task_ = std::jthread([this, audio = audio_, token = *cancel_] { loop(audio, token); });
  return {};
}

void preview::loop(const std::shared_ptr<AudioIO>& audio, const base::Token& token) {
  CaptureProcessor dsp = NewCaptureProcessor(ctl_.sensitivity());
  const Frame silence{};
  for (;;) {
    auto frame = audio->ReadPCM(token);
    if (!frame) return;
    dsp.SetSensitivity(ctl_.sensitivity());
    const CaptureResult res = dsp.Process(*frame);
    const bool mic = audio->HasMic();
    live_.micLevel.store(mic ? res.level : 0.0);
    bool play = false;
    {
      std::lock_guard lock(mu_);
      // A frame finished during a hand-over must not describe devices that move() has already
      // taken away.
      if (audio_ == audio) hasMic_ = mic;
      play = state_ == PreviewState::kMetering && loopback_;
    }
    if (!play) continue;
    // The check honours mute but not deafen: it is the user's own test of
    // the microphone.
    (void)audio->WritePCM(!ctl_.muted() && res.gateOpen ? res.pcm : silence);
  }
}

PreviewState preview::state() {
  std::lock_guard lock(mu_);
  return state_;
}

bool preview::active() { return state() != PreviewState::kOff; }

bool preview::loopback() {
  std::lock_guard lock(mu_);
  return state_ != PreviewState::kOff && loopback_;
}

bool preview::loopingBackInSession() {
  std::lock_guard lock(mu_);
  return state_ == PreviewState::kLent && loopback_;
}

bool preview::metering() {
  std::lock_guard lock(mu_);
  return state_ == PreviewState::kMetering && audio_ && hasMic_;
}

bool preview::micAvailable() {
  std::lock_guard lock(mu_);
  switch (state_) {
    case PreviewState::kOff:
      return true;
    case PreviewState::kMetering:
      return hasMic_;
    case PreviewState::kLent:
    case PreviewState::kFailed:
      return false;
  }
  return false;
}

void preview::switchInput(int id) {
  std::shared_ptr<AudioIO> audio;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the devices alive through a slow switch made without mu_, even if move()
    // drops them meanwhile.
    audio = audio_;
  }
  auto* sw = dynamic_cast<DeviceSwitcher*>(audio.get());
  if (sw == nullptr) return;
  if (base::Error err = sw->SwitchInput(id)) {
    base::log::Warn("voice: preview switch input failed", {{"err", err}});
  }
  std::lock_guard lock(mu_);
  if (audio_ == audio) hasMic_ = audio->HasMic();
}

void preview::switchOutput(int id) {
  std::shared_ptr<AudioIO> audio;
  {
    std::lock_guard lock(mu_);
    audio = audio_;
  }
  auto* sw = dynamic_cast<DeviceSwitcher*>(audio.get());
  if (sw == nullptr) return;
  if (base::Error err = sw->SwitchOutput(id)) {
    base::log::Warn("voice: preview switch output failed", {{"err", err}});
  }
}

}  // namespace voice
