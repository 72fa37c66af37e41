/*
 * Checks how durations are written as text.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Time, FormatDurationUsesTheShortestNaturalUnit) {
  struct Case {
    base::Duration d;
    const char* want;
  };
  // 3723500 ms is 3600 s, 120 s and 3.5 s, hence "1h2m3.5s". Zero seconds stay after minutes, so
  // 60 s is "1m0s".
  const Case cases[] = {
      {0s, "0s"},     {350us, "350µs"},        {1500us, "1.5ms"}, {12345us, "12.345ms"}, {2s, "2s"},
      {90s, "1m30s"}, {3723500ms, "1h2m3.5s"}, {999ns, "999ns"},  {-1500us, "-1.5ms"},   {60s, "1m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want);
}

}  // namespace
