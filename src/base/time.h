// Durations and clocks. Compared times are monotonic (steady_clock); wall
// time appears only in log lines and in the clock texts people read.
#pragma once

#include <chrono>
#include <ctime>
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

// The wall time `t` in the machine's time zone (file time_<platform>.cpp).
std::tm LocalTime(std::chrono::system_clock::time_point t);

}  // namespace base
