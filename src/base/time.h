// Durations and clocks. Compared times are monotonic (steady_clock); wall
// time appears only in log lines.
#pragma once

#include <chrono>
#include <string>

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline TimePoint Now() { return Clock::now(); }

// The shortest natural text of a duration: 0s, 350µs, 1.5ms, 2s, 1m30s.
std::string FormatDuration(Duration d);

}  // namespace base
