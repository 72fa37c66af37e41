// The playout mix: every member's frame weighted by its own volume and the
// master volume, summed, soft-limited and rounded to 16 bits.
#pragma once

#include <cstdint>
#include <span>

#include "voice/frame.h"

namespace voice {

struct mixSource {
  std::span<const std::int16_t> pcm;  // the first 320 samples are mixed
  int volume = 100;                   // percent; above 100 counts as 100
  bool muted = false;
};

// Silence when deafened, when the master volume is 0 or less, or with no
// sources.
[[nodiscard]] Frame mixFrames(std::span<const mixSource> sources, int master, bool deafened);

// The same mix with one more source added at unity gain, untouched by the
// master volume (the user's own monitored microphone); an empty `unity`
// adds nothing. Silence when deafened.
[[nodiscard]] Frame mixFrames(std::span<const mixSource> sources, int master, bool deafened,
                              std::span<const std::int16_t> unity);

}  // namespace voice
