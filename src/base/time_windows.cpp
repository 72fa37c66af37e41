// Local time on Windows.
#include "base/time.h"

namespace base {

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_s(&tm, &secs);
  return tm;
}

}  // namespace base
