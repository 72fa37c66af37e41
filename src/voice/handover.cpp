// Who holds the sound devices, the preview or a session: every change of it
// happens here, under the hand-over lock, so that a session's start or end
// and a click in the panel never interleave. A session claims the devices
// before it opens them (the preview lets go first) and gives them back after
// it closed them (the preview opens its own again if the panel still wants
// it).
#include "voice/engine.h"

namespace voice {

bool Engine::lendDevices(const std::shared_ptr<voiceSession>& s) {
  std::lock_guard hand(handMu_);
  {
    std::lock_guard lock(sessionMu_);
    if (session_) return false;
    session_ = s;
  }
  preview_.lend();
  return true;
}

void Engine::returnDevices(const std::shared_ptr<voiceSession>& s, bool reopen) {
  std::lock_guard hand(handMu_);
  {
    std::lock_guard lock(sessionMu_);
    if (session_ != s) return;
    session_.reset();
  }
  preview_.giveBack(reopen);
}

bool Engine::sessionHoldsLocked() {
  std::lock_guard lock(sessionMu_);
  return session_ != nullptr;
}

// The session's loopback runs while the preview is lent to a running session
// and the microphone check is on.
void Engine::syncLoopbackLocked() {
  std::shared_ptr<voiceSession> s;
  {
    std::lock_guard lock(sessionMu_);
    s = session_;
  }
  if (s) s->setLoopback(preview_.loopingBackInSession() && live_.running.load());
}

void Engine::StartPreview(bool loopback) {
  std::lock_guard hand(handMu_);
  preview_.start(loopback, sessionHoldsLocked());
  syncLoopbackLocked();
}

void Engine::StopPreview() {
  std::lock_guard hand(handMu_);
  preview_.stop();
  syncLoopbackLocked();
}

void Engine::SetPreviewLoopback(bool on) {
  std::lock_guard hand(handMu_);
  preview_.setLoopback(on, sessionHoldsLocked());
  syncLoopbackLocked();
}

}  // namespace voice
