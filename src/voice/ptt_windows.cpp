// The push-to-talk key on Windows: the high bit of the asynchronous state of
// the chosen key's virtual key, which the system keeps whatever window has
// the focus (the game's, usually).
#include "voice/ptt_windows.h"

#include <utility>

#include "voice/keys_windows.h"

namespace voice {
namespace {

class asyncKey final : public PushToTalkKey {
 public:
  explicit asyncKey(std::function<SHORT(int)> state) : state_(std::move(state)) {}
  bool Down(Key key) override {
    const int vk = VirtualKeyOf(key);
    if (vk == 0) return false;
    return (static_cast<unsigned short>(state_(vk)) & 0x8000U) != 0;
  }

 private:
  const std::function<SHORT(int)> state_;
};

}  // namespace

std::shared_ptr<PushToTalkKey> PollingPushToTalkKey(std::function<SHORT(int)> state) {
  return std::make_shared<asyncKey>(std::move(state));
}

std::shared_ptr<PushToTalkKey> PlatformPushToTalkKey() {
  return PollingPushToTalkKey([](int vk) { return GetAsyncKeyState(vk); });
}

}  // namespace voice
