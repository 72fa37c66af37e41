// The push-to-talk key, behind an interface so that tests script it and each
// platform brings its own: on Windows the first extra mouse button (virtual
// key 5) read with GetAsyncKeyState; on Linux, until a desktop shell supplies
// one, a key that is always up, so push-to-talk there transmits nothing.
#pragma once

#include <atomic>
#include <memory>

namespace voice {

class PushToTalkKey {
 public:
  virtual ~PushToTalkKey() = default;
  // Whether the key is held down right now; asked once per captured frame.
  virtual bool Down() = 0;
  // Whether the key can be down at all in this session (a Linux desktop
  // with neither X11's raw input nor the portal's shortcuts has no key).
  virtual bool Available() const { return true; }
};

// A key whose state its owner sets (tests, or a shell that sees key events).
class ManualKey final : public PushToTalkKey {
 public:
  bool Down() override { return down_.load(std::memory_order_relaxed); }
  void Set(bool down) { down_.store(down, std::memory_order_relaxed); }

 private:
  std::atomic<bool> down_{false};
};

std::shared_ptr<PushToTalkKey> PlatformPushToTalkKey();

}  // namespace voice
