// Mixing on a stack accumulator; the limiter keeps a loud pile-up of
// voices from wrapping around.
#include "voice/mixer.h"

#include <algorithm>
#include <array>

#include "voice/dsp.h"

namespace voice {

namespace {

// Sources are summed a block at a time, each sample across the block in a
// register: the sum is stored once per block rather than once per source,
// which also keeps its stores from stalling the next source's loads. Per
// sample the sources still add up in their order, so the result does not
// depend on the blocking.
constexpr std::size_t kMixBlock = 8;

void addSources(std::array<double, kFrameSamples>& sum, std::span<const mixSource> sources, int master) {
  if (master <= 0) return;
  const double master_weight = static_cast<double>(std::min(master, kVolumeMax)) / kVolumeMax;
  std::array<const std::int16_t*, kMixBlock> pcm{};
  std::array<double, kMixBlock> weight{};
  std::size_t k = 0;
  const auto flush = [&] {
    for (std::size_t i = 0; i < kFrameSamples && k > 0; ++i) {
      double acc = sum[i];
      for (std::size_t j = 0; j < k; ++j) acc += pcm[j][i] * weight[j];
      sum[i] = acc;
    }
    k = 0;
  };
  for (const mixSource& src : sources) {
    if (src.muted || src.volume <= 0) continue;
    const double w = static_cast<double>(std::min(src.volume, kVolumeMax)) / kVolumeMax * master_weight;
    if (src.pcm.size() < kFrameSamples) {  // a short frame: on its own, in its turn
      flush();
      for (std::size_t i = 0; i < src.pcm.size(); ++i) sum[i] += src.pcm[i] * w;
      continue;
    }
    pcm[k] = src.pcm.data();
    weight[k] = w;
    if (++k == kMixBlock) flush();
  }
  flush();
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
  addSources(sum, sources, master);
  const std::size_t n = std::min(unity.size(), kFrameSamples);
  for (std::size_t i = 0; i < n; ++i) sum[i] += unity[i];
  for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = toInt16(softLimit(sum[i]));
  return out;
}

}  // namespace voice
