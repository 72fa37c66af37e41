// A token bucket for what one sender may make us do: a steady rate with a
// burst allowance, used against members that flood a room with chat lines
// or voice packets.
#pragma once

#include "base/time.h"

namespace base {

struct Rate {
  Duration interval{0};  // one event per interval in the long run
  int burst = 1;         // events allowed at once after a quiet spell
};

// Kept as the time at which the bucket would be full again rather than as a
// count of tokens, so that it needs no floating point and a test that drives
// the clock gets exact counts. Starts full. Not thread-safe: the owner
// serialises the calls.
class TokenBucket {
 public:
  // Takes one token if there is one at `now`.
  [[nodiscard]] bool Take(const Rate& rate, TimePoint now);
  // Whether the bucket holds its whole burst at `now`: the sender has kept
  // within the rate long enough to be no different from a new one.
  [[nodiscard]] bool Full(TimePoint now) const { return fullAt_ <= now; }

 private:
  TimePoint fullAt_ = TimePoint::min();
};

}  // namespace base
