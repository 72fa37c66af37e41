// The time the servers' cores are handed with every datagram. Liveness of
// members is measured on the monotonic clock; token expiry is wall time, so
// that a relay in another process (or on another host with a synchronised
// clock) judges a token the way the bootstrap server that issued it does.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time.h"

namespace rendezvous {

struct Instant {
  base::TimePoint mono;
  std::int64_t unix_ms = 0;

  static Instant Current() {
    return {base::Now(), std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()};
  }
  [[nodiscard]] Instant After(base::Duration d) const {
    return {mono + d, unix_ms + std::chrono::duration_cast<std::chrono::milliseconds>(d).count()};
  }
};

}  // namespace rendezvous
