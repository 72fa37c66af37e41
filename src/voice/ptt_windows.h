// The Windows push-to-talk poll with the key-state function given, so that
// tests can stand in for GetAsyncKeyState. Windows only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "voice/ptt.h"

namespace voice {

// A key is down when the high bit of `state` (virtual key) is set; keys
// without a virtual key are never down.
std::shared_ptr<PushToTalkKey> PollingPushToTalkKey(std::function<SHORT(int)> state);

}  // namespace voice
