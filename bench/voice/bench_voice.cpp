// Cost per 20 ms frame of the voice path: coding and decoding a packet, the
// capture processing, the jitter buffer and the mix. Each benchmark also
// reports the heap allocations it made per frame, which must be 0 on the
// sending and decoding paths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

#include "voice/codec.h"
#include "voice/dsp.h"
#include "voice/jitter.h"
#include "voice/mixer.h"
#include "voice/packet.h"

namespace {
std::atomic<long long> g_allocs{0};
}  // namespace

// Counting replacements of the global allocation functions. They stay out of
// line: inlined, the compiler pairs new with free and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A second of voice-like sound: a few harmonics of a gliding pitch under a
// syllable-rate envelope, with a little noise.
std::vector<voice::Frame> SpeechLike() {
  std::vector<voice::Frame> frames(50);
  double phase = 0;
  unsigned noise = 12345;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (std::size_t i = 0; i < voice::kFrameSamples; ++i) {
      const double t = static_cast<double>(f * voice::kFrameSamples + i) / voice::kSampleRate;
      const double pitch = 140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
      phase += 2 * std::numbers::pi * pitch / voice::kSampleRate;
      const double env = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4 * t);
      noise = noise * 1103515245u + 12345u;
      const double n = static_cast<double>((noise >> 16) & 0x7FFF) / 32768.0 - 0.5;
      const double v =
          6000 * env * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.3 * std::sin(3 * phase)) + 300 * n;
      frames[f][i] = voice::toInt16(v);
    }
  }
  return frames;
}

// Other work on the machine only ever adds time; with --benchmark_repetitions
// the minimum is the figure to compare.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void ReportAllocs(benchmark::State& state, long long before) {
  state.counters["allocs/frame"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                      static_cast<double>(state.iterations()));
}

void BM_Encode(benchmark::State& state) {
  const auto frames = SpeechLike();
  voice::ADPCMEncoder enc;
  std::size_t k = 0;
  const long long before = g_allocs.load();
  for (auto _ : state) {
    auto block = enc.Encode(frames[k]);
    benchmark::DoNotOptimize(block);
    k = (k + 1) % frames.size();
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_Encode)->ComputeStatistics("min", Min);

void BM_DecodePacket(benchmark::State& state) {
  const auto frames = SpeechLike();
  voice::ADPCMEncoder enc;
  std::vector<voice::PacketV2> packets;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    packets.push_back(voice::MarshalPacketV2(static_cast<std::uint16_t>(k), false, enc.Encode(frames[k])));
  }
  std::size_t k = 0;
  const long long before = g_allocs.load();
  for (auto _ : state) {
    auto decoded = voice::DecodePacket(packets[k]);
    benchmark::DoNotOptimize(decoded);
    k = (k + 1) % packets.size();
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_DecodePacket)->ComputeStatistics("min", Min);

void BM_EncodeDecode(benchmark::State& state) {
  const auto frames = SpeechLike();
  voice::ADPCMEncoder enc;
  std::uint16_t seq = 0;
  std::size_t k = 0;
  const long long before = g_allocs.load();
  for (auto _ : state) {
    const voice::PacketV2 packet = voice::MarshalPacketV2(++seq, false, enc.Encode(frames[k]));
    auto decoded = voice::DecodePacket(packet);
    benchmark::DoNotOptimize(decoded);
    k = (k + 1) % frames.size();
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_EncodeDecode)->ComputeStatistics("min", Min);

void BM_Process(benchmark::State& state) {
  const auto frames = SpeechLike();
  voice::CaptureProcessor dsp(50);
  std::size_t k = 0;
  const long long before = g_allocs.load();
  for (auto _ : state) {
    auto r = dsp.Process(frames[k]);
    benchmark::DoNotOptimize(r);
    k = (k + 1) % frames.size();
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_Process)->ComputeStatistics("min", Min);

// What the capture task does for every frame it sends, with the receiver's
// decoding of it: the figure to hold against the 20 ms of a frame.
void BM_ProcessEncodeDecode(benchmark::State& state) {
  const auto frames = SpeechLike();
  voice::CaptureProcessor dsp(50);
  voice::ADPCMEncoder enc;
  std::uint16_t seq = 0;
  std::size_t k = 0;
  const long long before = g_allocs.load();
  for (auto _ : state) {
    const voice::CaptureResult r = dsp.Process(frames[k]);
    const voice::PacketV2 packet = voice::MarshalPacketV2(++seq, r.talkSpurt, enc.Encode(r.pcm));
    auto decoded = voice::DecodePacket(packet);
    benchmark::DoNotOptimize(decoded);
    k = (k + 1) % frames.size();
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_ProcessEncodeDecode)->ComputeStatistics("min", Min);

// One push and one pop per frame for each of state.range(0) members, and
// the mix of what came out.
void BM_JitterAndMix(benchmark::State& state) {
  const auto frames = SpeechLike();
  const auto members = static_cast<std::size_t>(state.range(0));
  std::vector<voice::jitterBuffer> buffers(members);
  std::vector<voice::Frame> out(members);
  std::vector<voice::mixSource> sources(members);
  base::TimePoint now{};
  std::uint16_t seq = 0;
  const long long before = g_allocs.load();
  for (auto _ : state) {
    ++seq;
    now += voice::kFrameDuration;
    std::size_t n = 0;
    for (std::size_t m = 0; m < members; ++m) {
      buffers[m].Push(seq, frames[seq % frames.size()], now);
      if (auto f = buffers[m].Pop(now)) {
        out[n] = *f;
        sources[n] = {out[n], 100, false};
        ++n;
      }
    }
    auto mix = voice::mixFrames(std::span(sources).first(n), 100, false);
    benchmark::DoNotOptimize(mix);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_JitterAndMix)->ComputeStatistics("min", Min)->Arg(1)->Arg(4)->Arg(8);

}  // namespace
