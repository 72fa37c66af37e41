// The push-to-talk key's state, behind an interface so that tests script it
// and each platform brings its own: on Windows the asynchronous key state
// of the chosen key (GetAsyncKeyState); on Linux, until a desktop shell
// supplies one, no key is ever down, so push-to-talk there transmits
// nothing.
#pragma once

#include <atomic>
#include <memory>

#include "voice/keys.h"

namespace voice {

class PushToTalkKey {
 public:
  virtual ~PushToTalkKey() = default;
  // Whether `key` is held down right now; asked once per captured frame,
  // on the capture task, with the key the player chose.
  virtual bool Down(Key key) = 0;
  // Whether any key can be down at all in this session (a Linux desktop
  // with neither X11's raw input nor the portal's shortcuts has none).
  virtual bool Available() const { return true; }
};

// A key whose state its owner sets (tests, or a shell that sees key events):
// at most one key is held at a time.
class ManualKey final : public PushToTalkKey {
 public:
  bool Down(Key key) override { return key != Key::none && held_.load(std::memory_order_relaxed) == key; }
  void Hold(Key key) { held_.store(key, std::memory_order_relaxed); }
  void Release() { held_.store(Key::none, std::memory_order_relaxed); }

 private:
  std::atomic<Key> held_{Key::none};
};

std::shared_ptr<PushToTalkKey> PlatformPushToTalkKey();

}  // namespace voice
