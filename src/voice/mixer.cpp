// Mixing on a stack accumulator; the limiter keeps a loud pile-up of
// voices from wrapping around.
#include "voice/mixer.h"

#include <algorithm>
#include <array>

#include "voice/dsp.h"

namespace voice {

Frame mixFrames(std::span<const mixSource> sources, int master, bool deafened) {
  Frame out{};
  if (deafened || master <= 0 || sources.empty()) return out;
  const double master_weight = static_cast<double>(std::min(master, kVolumeMax)) / kVolumeMax;
  std::array<double, kFrameSamples> sum{};
  for (const mixSource& src : sources) {
    if (src.muted || src.volume <= 0) continue;
    const double w = static_cast<double>(std::min(src.volume, kVolumeMax)) / kVolumeMax * master_weight;
    const std::size_t n = std::min(src.pcm.size(), kFrameSamples);
    for (std::size_t i = 0; i < n; ++i) sum[i] += src.pcm[i] * w;
  }
  for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = toInt16(softLimit(sum[i]));
  return out;
}

}  // namespace voice
