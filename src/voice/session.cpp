// One voice session's tasks, state reports and device watchdog.
#include "voice/session.h"

#include <utility>

#include "base/log.h"
#include "voice/packet.h"

namespace voice {
namespace {

// Runs one voice session on two tasks. The capture task processes each microphone frame, stores it
// for the monitor and sends it as a packet while transmitting; the playout task mixes the members,
// adds the monitor frame, writes the result and then checks both devices for stalls. They share
// atomics for timing and liveness, and the monitor under its mutex. begin() must come before
// run(), since both tasks use audio_, and finish() cancels, closes and joins.
std::int64_t ticks(base::TimePoint t) { return t.time_since_epoch().count(); }
// The inverse of ticks(): lastCapture_ holds a plain count so that it can be atomic.
base::TimePoint fromTicks(std::int64_t n) { return base::TimePoint(base::Clock::duration(n)); }

}  // namespace

voiceSession::voiceSession(parts p, base::Token token, SendFunc send, StateFunc on_state)
    : p_(std::move(p)), token_(std::move(token)), send_(std::move(send)), onState_(std::move(on_state)) {}

void voiceSession::begin(std::unique_ptr<AudioIO> audio, base::TimePoint now) {
  audio_ = std::shared_ptr<AudioIO>(std::move(audio));
  switcher_ = dynamic_cast<DeviceSwitcher*>(audio_.get());
  progress_ = dynamic_cast<PlaybackProgress*>(audio_.get());
  // Stored after the three pointers, so a panel thread that sees true in switchInput() or
  // switchOutput() may use them.
  live_.store(true);
  p_.live.sent.store(0);
  restartInputWatch(now);
  nextOutputCheck_ = now;
  p_.live.hasMic.store(audio_->HasMic());
  p_.live.running.store(true);
  reportState();
}

void voiceSession::run(bool manual_playout) {
  if (!manual_playout) playout_ = std::jthread([this] { playoutLoop(); });
  capture_ = std::jthread([this] { captureLoop(); });
}

bool voiceSession::end() {
  // The exchange lets one caller through even when two end the session at once.
  if (stopped_.exchange(true)) return false;
  p_.live.running.store(false);
  p_.live.localSpeaking.store(false);
  p_.live.micLevel.store(0.0);
  return true;
}

void voiceSession::finish() {
  // Cancelling first lets the tasks see the end; closing also ends a
  // ReadPCM that waits on a device.
  token_.Cancel();
  if (audio_) (void)audio_->Close();
  // The tasks must not reach this themselves, not even through the send or state callback: a
  // thread cannot join itself.
  if (playout_.joinable()) playout_.join();
  if (capture_.joinable()) capture_.join();
}

void voiceSession::reportState() {
  // After end() nothing more is reported here. A missing microphone outranks mute.
  if (!p_.live.running.load()) return;
  if (!p_.live.hasMic.load()) {
    report(StateNoMic);
  } else if (p_.ctl.muted()) {
    report(StateMuted);
  } else {
    report(StateActive);
  }
}

void voiceSession::report(State state) const {
  p_.live.state.store(state);
  if (onState_) onState_(state);
}

// --- Capture ---------------------------------------------------------------------

voiceSession::captureRun voiceSession::newRun(AudioIO* audio, const SendFunc* send) {
  return captureRun{NewCaptureProcessor(p_.ctl.sensitivity()), ADPCMEncoder(), 0, audio, send};
}

void voiceSession::captureLoop() {
  captureRun run = newRun(audio_.get(), &send_);
  for (;;) {
    auto frame = audio_->ReadPCM(token_);
    if (!frame) return;
    // A failed send alone loses one frame and the loop goes on; it ends here only when the token
    // is cancelled as well.
    if (!captureStep(run, *frame, now()) && token_.Cancelled()) return;
  }
}

bool voiceSession::captureStep(captureRun& run, const Frame& frame, base::TimePoint now) {
  // Noted before the mute and gate checks, so a silent or muted microphone still counts as
  // delivering.
  lastCapture_.store(ticks(now));
  captured_.store(true, std::memory_order_relaxed);
  run.dsp.SetSensitivity(p_.ctl.sensitivity());
  const CaptureResult res = run.dsp.Process(frame);
  p_.live.micLevel.store(run.audio->HasMic() ? res.level : 0.0);
  noteMonitor(res, now);
  const bool transmitting = p_.ctl.transmitting();
  p_.live.localSpeaking.store(transmitting && res.gateOpen);
  if (!transmitting || !res.gateOpen) return true;
  const ADPCMBlock block = run.coder.Encode(res.pcm);
  // Counts packets, not frames: if frames 1 and 2 are sent, 3 to 50 are gated and 51 is sent,
  // their numbers are 1, 2 and 3.
  ++run.seq;
  const PacketV2 packet = MarshalPacketV2(run.seq, res.talkSpurt, block);
  p_.live.sent.fetch_add(1, std::memory_order_relaxed);
  if (!*run.send) return true;
  return !(*run.send)(packet);
}

// --- Playout and the loopback ----------------------------------------------------

void voiceSession::playoutLoop() {
  base::TimePoint next = base::Now() + kFrameDuration;
  while (!token_.WaitUntil(next)) {
    const base::TimePoint now = this->now();
    playoutTick(now);
    watchDevices(now);
    // A late tick is not made up for with a burst: the next one is due a
    // whole frame after the last one that was due.
    next += kFrameDuration;
    // With 20 ms frames, a tick due at 100 that wakes at 105 is followed by one at 120; if it
    // wakes at 130, then 120 has passed and the next is at 150.
    if (next <= now) next = now + kFrameDuration;
  }
}

void voiceSession::playoutTick(base::TimePoint now) {
  // The loopback's monitor frame rides in this tick's mix: one writer and
  // one frame per 20 ms, so the playback queue never fills up from two.
  const bool deafened = p_.ctl.deafened();
  const Frame* monitor = takeMonitor(now, deafened);
  const std::optional<Frame> mix = p_.peers.playout(now, p_.ctl.master(), deafened, monitor);
  if (mix && audio_) (void)audio_->WritePCM(*mix);
}

const Frame* voiceSession::takeMonitor(base::TimePoint now, bool deafened) {
  std::lock_guard lock(monitorMu_);
  if (!loopback_) return nullptr;
  // A frame is mixed once: if the tick used number 7 and no capture followed, 7 equals
  // monitorUsed_ and the next tick gets none.
  const bool fresh = haveMonitor_ && monitorSeq_ != monitorUsed_ && now - monitorAt_ < kMonitorFresh;
  // Marked used even when stale or deafened, so it is not played later on undeafening.
  monitorUsed_ = monitorSeq_;
  if (!fresh || deafened) return nullptr;
  // Copied because the capture task may overwrite monitor_ as soon as the lock is gone.
  monitorMix_ = monitor_;
  return &monitorMix_;
}

void voiceSession::noteMonitor(const CaptureResult& result, base::TimePoint now) {
  std::lock_guard lock(monitorMu_);
  if (loopback_) {
    if (!p_.ctl.muted() && result.gateOpen) {
      monitor_ = result.pcm;
    } else {
      // Silence replaces the previous frame, which would otherwise count as fresh and be heard
      // again.
      monitor_.fill(0);
    }
  }
  monitorAt_ = now;
  haveMonitor_ = true;
  ++monitorSeq_;
}

void voiceSession::setLoopback(bool on) {
  std::lock_guard lock(monitorMu_);
  if (on && !loopback_) monitorUsed_ = monitorSeq_;  // nothing stale from before
  loopback_ = on;
}

// --- Devices ---------------------------------------------------------------------

void voiceSession::restartInputWatch(base::TimePoint now) {
  // Dated so that a first wait of kDeviceStall runs out exactly kDeviceStartGrace after `now`; a
  // longer wait adds its excess over kDeviceStall.
  lastCapture_.store(ticks(now + kDeviceStartGrace - kDeviceStall));
}

void voiceSession::watchDevices(base::TimePoint now) {
  const bool changed = watchInput(now);
  watchOutput(now);
  // Reported here, after watchInput() has released the switch lock, as the callback must run
  // without locks.
  if (changed) reportState();
}

bool voiceSession::watchInput(base::TimePoint now) {
  if (!p_.live.hasMic.load()) return false;
  const base::TimePoint last = fromTicks(lastCapture_.load());
  // Frames flowing again: a later stall starts from the short wait.
  if (captured_.exchange(false)) inputWait_.reset();
  if (now - last < inputWait_.current() || switcher_ == nullptr) return false;
  // Keeps the panel's own switch from running at the same time as this one.
  std::lock_guard slock(p_.devices.switchLock());
  const std::string name = p_.ctl.inputDevice();
  base::log::Warn("voice: microphone stopped delivering; reopening", {{"device", name}});
  if (base::Error err = switcher_->SwitchInput(p_.devices.resolveInput(name))) {
    base::log::Warn("voice: switch input failed", {{"err", err}});
  }
  const bool had = p_.live.hasMic.load();
  p_.live.hasMic.store(audio_->HasMic());
  restartInputWatch(now);
  // Below the cap, the second reopen comes the grace plus one kDeviceStall after the first, the
  // third the grace plus three after the second.
  inputWait_.grow();
  return had != p_.live.hasMic.load();
}

void voiceSession::watchOutput(base::TimePoint now) {
  if (progress_ == nullptr || switcher_ == nullptr) return;
  const std::optional<base::TimePoint> since = progress_->OutputStalledSince();
  if (!since || now - *since < kDeviceStall) {
    // A short stall returns without a reset, so only a speaker that plays again gets the short
    // wait back.
    if (!since) outputWait_.reset();
    return;
  }
  if (now - *since < outputWait_.current() || now < nextOutputCheck_) return;
  std::lock_guard slock(p_.devices.switchLock());
  const std::string name = p_.ctl.outputDevice();
  base::log::Warn("voice: speaker stopped playing; reopening", {{"device", name}});
  if (base::Error err = switcher_->SwitchOutput(p_.devices.resolveOutput(name))) {
    base::log::Warn("voice: switch output failed", {{"err", err}});
  }
  // Uses the wait before it grows. While one stall from time 0 persists, with S for kDeviceStall,
  // the reopens fall at about S, 2S, 4S and 8S, until the cap.
  nextOutputCheck_ = now + outputWait_.current();
  outputWait_.grow();
}

bool voiceSession::switchInput(int id, base::TimePoint now) {
  if (!live_.load()) return false;
  if (switcher_ != nullptr) {
    if (base::Error err = switcher_->SwitchInput(id))
      base::log::Warn("voice: switch input failed", {{"err", err}});
  }
  // A session that has ended must not publish a microphone again.
  if (!p_.live.running.load()) return false;
  p_.live.hasMic.store(audio_->HasMic());
  // inputWait_ is left alone, because it belongs to the playout task and has no lock.
  restartInputWatch(now);
  return true;
}

void voiceSession::switchOutput(int id) {
  if (!live_.load() || switcher_ == nullptr) return;
  if (base::Error err = switcher_->SwitchOutput(id))
    base::log::Warn("voice: switch output failed", {{"err", err}});
}

}  // namespace voice
