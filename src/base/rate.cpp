#include "base/rate.h"

#include <algorithm>

namespace base {

bool TokenBucket::Take(const Rate& rate, TimePoint now) {
  const TimePoint from = std::max(fullAt_, now);
  // Each token taken pushes the time of fullness one interval further; a
  // bucket may owe at most its burst.
  if (from - now > rate.interval * (rate.burst - 1)) return false;
  fullAt_ = from + rate.interval;
  return true;
}

}  // namespace base
