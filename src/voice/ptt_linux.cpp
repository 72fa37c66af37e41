// Linux has no key of its own yet: a key that is never down.
#include "voice/ptt.h"

namespace voice {

std::shared_ptr<PushToTalkKey> PlatformPushToTalkKey() { return std::make_shared<ManualKey>(); }

}  // namespace voice
