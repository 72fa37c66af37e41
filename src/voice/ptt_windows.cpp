// The push-to-talk key on Windows: the high bit of the asynchronous state of
// virtual key 5.
#include <windows.h>

#include "voice/constants.h"
#include "voice/ptt.h"

namespace voice {
namespace {

class asyncKey final : public PushToTalkKey {
 public:
  bool Down() override {
    return (static_cast<unsigned short>(GetAsyncKeyState(kPushToTalkVirtualKey)) & 0x8000U) != 0;
  }
};

}  // namespace

std::shared_ptr<PushToTalkKey> PlatformPushToTalkKey() { return std::make_shared<asyncKey>(); }

}  // namespace voice
