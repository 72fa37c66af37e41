// The engine's face: creation and teardown, a session's start and stop, and
// the operations that reach more than one part.
#include "voice/engine.h"

#include <utility>

#include "base/log.h"
#include "voice/dsp.h"

namespace voice {

std::shared_ptr<Engine> NewEngine() { return NewEngine(EngineOptions{}); }
std::shared_ptr<Engine> NewEngine(EngineOptions options) {
  return std::make_shared<Engine>(std::move(options));
}

// Members are built in declaration order, so controls_, live_ and devices_ exist before preview_
// is given them, and clock_ before members_ reads it.
Engine::Engine(EngineOptions options)
    : manualPlayout_(options.ManualPlayout),
      clock_(std::move(options.Clock)),
      controls_(options.SettingsPath ? *options.SettingsPath : DefaultSettingsPath(),
                options.Key ? std::move(options.Key) : PlatformPushToTalkKey()),
      devices_(options.Backend ? std::move(options.Backend) : PlatformAudio()),
      members_(clock_),
      preview_(controls_, live_, devices_) {}

Engine::~Engine() {
  {
    std::lock_guard hand(handMu_);
    preview_.stop();
  }
  // After handMu_ is released: stopSession takes that lock itself, and a std::mutex cannot be
  // taken twice by one thread.
  if (std::shared_ptr<voiceSession> s = session()) stopSession(s);
}

// Hands out a shared copy, so the session stays alive while the caller uses it without sessionMu_,
// even if returnDevices clears session_ meanwhile.
std::shared_ptr<voiceSession> Engine::session() {
  std::lock_guard lock(sessionMu_);
  return session_;
}

// --- Session ---------------------------------------------------------------------

client::VoiceEngine::StopFunc Engine::Start(const base::Token& token, SendFunc send, StateFunc on_state) {
  auto s = std::make_shared<voiceSession>(voiceSession::parts{controls_, members_, live_, devices_, clock_},
                                          token.Child(), std::move(send), std::move(on_state));
  // The session claims the devices before the preview lets go of them, so
  // that a panel click in between cannot reopen them.
  if (!lendDevices(s)) {
    base::log::Warn("voice: a voice session is already running; this one runs without voice");
    return [] {};
  }
  auto opened = devices_.open(controls_.inputDevice(), controls_.outputDevice());
  if (!opened) {
    base::log::Warn("voice audio unavailable; tunnel continues without voice", {{"err", opened.error()}});
    // Clears session_, without which lendDevices would refuse every later Start.
    returnDevices(s, /*reopen=*/false);
    s->report(StateUnavailable);
    // Unavailable lasts as long as the game room's session would have; the
    // mesh run hears nothing more of a session that never ran.
    return [this] { live_.state.store(StateOff); };
  }
  members_.reset();
  s->begin(std::move(*opened), now());
  {
    // Carries a microphone check that was on before Start into the session.
    std::lock_guard hand(handMu_);
    syncLoopbackLocked();
  }
  s->run(manualPlayout_);
  return [this, s] { stopSession(s); };
}

void Engine::stopSession(const std::shared_ptr<voiceSession>& s) {
  // When end() answers false nothing below runs, which matters as the returned stop operation and
  // the destructor can both get here for one session.
  if (!s->end()) return;
  {
    std::lock_guard hand(handMu_);
    syncLoopbackLocked();
  }
  // Outside handMu_, as no lock is held while tasks are joined. session_ stays set until
  // returnDevices, so a Start meanwhile is refused.
  s->finish();
  s->report(StateOff);
  returnDevices(s, /*reopen=*/true);
  members_.clear();
}

void Engine::notifyCurrentState() {
  if (!live_.running.load()) return;
  // The session can end between the two checks, so a null pointer here is normal.
  if (std::shared_ptr<voiceSession> s = session()) s->reportState();
}

void Engine::DeliverFrom(std::string_view peer, base::ByteView packet) {
  if (!live_.running.load() || packet.empty()) return;
  members_.deliver(peer, packet, now());
}

Engine::VoiceCounts Engine::Counts() {
  VoiceCounts c;
  c.sent = live_.sent.load();
  c.received = members_.received();
  c.flooded = members_.flooded();
  c.playout = members_.playoutCounts();
  return c;
}

void Engine::playoutTick(base::TimePoint now) {
  if (std::shared_ptr<voiceSession> s = session()) s->playoutTick(now);
}

void Engine::watchDevices(base::TimePoint now) {
  if (std::shared_ptr<voiceSession> s = session()) s->watchDevices(now);
}

// --- Controls that reach the session or the preview ---------------------------------

bool Engine::ToggleMute() {
  const bool now_muted = controls_.toggleMute();
  notifyCurrentState();
  return now_muted;
}

void Engine::SetThresholdHandlePosition(int position) {
  // Handle and sensitivity run in opposite directions: position 30 becomes 0.30 and then
  // sensitivity 70, which ThresholdHandlePosition reads back as 30. Positions outside 0..100 end
  // at the nearer limit.
  SetSensitivity(SensitivityForThresholdPosition(static_cast<double>(position) / 100.0));
}

int Engine::ThresholdHandlePosition() const { return kSensitivityMax - Sensitivity(); }

double Engine::MicLevel() {
  // The session and the preview share micLevel, so a value left over from either reads as 0 once
  // nothing is metering.
  if (live_.running.load()) return live_.hasMic.load() ? live_.micLevel.load() : 0.0;
  return preview_.metering() ? live_.micLevel.load() : 0.0;
}

bool Engine::MicAvailable() {
  if (live_.running.load()) return live_.hasMic.load();
  return preview_.micAvailable();
}

void Engine::SetInputDevice(const std::string& name) {
  // Carried out of the block because the state callback must run without the switch lock.
  bool report = false;
  {
    std::lock_guard slock(devices_.switchLock());
    controls_.setInputDevice(name);
    const int id = devices_.resolveInput(name);
    if (std::shared_ptr<voiceSession> s = session()) report = s->switchInput(id, now());
    preview_.switchInput(id);
  }
  if (report) notifyCurrentState();
  controls_.persist();
}

void Engine::SetOutputDevice(const std::string& name) {
  {
    std::lock_guard slock(devices_.switchLock());
    controls_.setOutputDevice(name);
    // A name not in the current list resolves to the default device, while the saved name stays as
    // chosen for the next open.
    const int id = devices_.resolveOutput(name);
    if (std::shared_ptr<voiceSession> s = session()) s->switchOutput(id);
    preview_.switchOutput(id);
  }
  controls_.persist();
}

}  // namespace voice
