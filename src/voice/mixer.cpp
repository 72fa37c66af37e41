// Mixing on a stack accumulator; the limiter keeps a loud pile-up of
// voices from wrapping around.
#include "voice/mixer.h"

#include <algorithm>
#include <array>

#include "voice/dsp.h"

namespace voice {

namespace {

// Adds into `sum` without clearing it, so the caller hands in a zeroed array. The two volumes
// multiply as fractions of kVolumeMax: with a source at 50 and the master at 50 the weight is
// 0.25, and a sample of 8000 adds 2000.
void addSources(std::array<double, kFrameSamples>& sum, std::span<const mixSource> sources, int master) {
  if (master <= 0) return;
  const double master_weight = static_cast<double>(std::min(master, kVolumeMax)) / kVolumeMax;
  for (const mixSource& src : sources) {
    if (src.muted || src.volume <= 0) continue;
    const double w = static_cast<double>(std::min(src.volume, kVolumeMax)) / kVolumeMax * master_weight;
    // A source shorter than a frame adds only to the start of the sum and leaves the rest as it
    // was.
    const std::size_t n = std::min(src.pcm.size(), kFrameSamples);
    for (std::size_t i = 0; i < n; ++i) sum[i] += src.pcm[i] * w;
  }
}

}  // namespace

Frame mixFrames(std::span<const mixSource> sources, int master, bool deafened) {
  Frame out{};
  if (deafened || master <= 0 || sources.empty()) return out;
  std::array<double, kFrameSamples> sum{};
  addSources(sum, sources, master);
  for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = toInt16(softLimit(sum[i]));
  return out;
}

Frame mixFrames(std::span<const mixSource> sources, int master, bool deafened,
                std::span<const std::int16_t> unity) {
  if (unity.empty()) return mixFrames(sources, master, deafened);
  Frame out{};
  if (deafened) return out;
  std::array<double, kFrameSamples> sum{};
  // With the master at 0 or less this adds nothing and the unity source is still heard, which is
  // why only deafening returns early here.
  addSources(sum, sources, master);
  const std::size_t n = std::min(unity.size(), kFrameSamples);
  for (std::size_t i = 0; i < n; ++i) sum[i] += unity[i];
  for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = toInt16(softLimit(sum[i]));
  return out;
}

}  // namespace voice
