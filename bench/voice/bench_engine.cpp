// The voice engine's work per 20 ms with seven talkers: their packets
// delivered, one playout tick (seven jitter buffers popped, mixed, written)
// and one capture step (processed, encoded, sent). The per-period time over
// 20 ms is the share of one core; "allocs" counts heap allocations per
// iteration once warmed up, which must stay 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "voice/codec.h"
#include "voice/engine.h"
#include "voice/packet.h"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

// Counting every allocation of the process. Out of line: inlined, the
// compiler pairs new with free and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;  // NOLINT(cppcoreguidelines-no-malloc)
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}  // NOLINT(cppcoreguidelines-no-malloc)
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}

namespace voice {

struct engineProbe {
  static std::shared_ptr<voiceSession> session(Engine& e) { return e.session(); }
};

namespace {

Frame Tone(double amplitude, double hz, int index) {
  Frame f{};
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    const double t =
        static_cast<double>(index * static_cast<int>(kFrameSamples) + static_cast<int>(i)) / kSampleRate;
    f[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * t)));
  }
  return f;
}

// A device that takes frames and captures nothing (the benchmark feeds the
// capture step itself).
class nullAudio final : public AudioIO {
 public:
  base::Error Close() override { return {}; }
  bool HasMic() override { return true; }
  bool HasSpeaker() override { return true; }
  base::Result<Frame> ReadPCM(const base::Token& token) override {
    token.Wait();
    return token.Err();
  }
  base::Error WritePCM(std::span<const std::int16_t>) override { return {}; }
};

class nullBackend final : public AudioBackend {
 public:
  std::vector<DeviceInfo> ListInputDevices() override {
    return {{kDefaultDeviceID, std::string(kDefaultDeviceName)}};
  }
  std::vector<DeviceInfo> ListOutputDevices() override { return ListInputDevices(); }
  base::Result<std::unique_ptr<AudioIO>> Open(int, int) override {
    return std::unique_ptr<AudioIO>(new nullAudio);
  }
};

constexpr int kTalkers = 7;
constexpr int kScript = 200;  // frames of each talker, played in a loop

void BM_VoicePeriod(benchmark::State& state) {
  const bool with_capture = state.range(0) != 0;
  std::atomic<std::int64_t> clock{0};
  EngineOptions o;
  o.Backend = std::make_shared<nullBackend>();
  o.Key = std::make_shared<ManualKey>();
  o.SettingsPath = std::filesystem::path();
  o.ManualPlayout = true;
  o.Clock = [&] { return base::TimePoint(base::Duration(clock.load())); };
  auto engine = NewEngine(std::move(o));
  base::ScopedCancel root;
  const client::VoiceEngine::SendFunc send = [](base::ByteView p) {
    benchmark::DoNotOptimize(p.data());
    return base::Error();
  };
  auto stop = engine->Start(root.token(), send, nullptr);
  nullAudio mic;
  const std::shared_ptr<voiceSession> session = engineProbe::session(*engine);
  auto run = session->newRun(&mic, &send);

  // Seven talkers' packets, coded once; sequence numbers are patched in.
  std::vector<std::string> ids;
  std::vector<std::vector<PacketV2>> packets(kTalkers);
  for (int t = 0; t < kTalkers; ++t) {
    ids.push_back("0123456789abcd" + std::to_string(10 + t));
    ADPCMEncoder coder;
    for (int k = 0; k < kScript; ++k) {
      packets[t].push_back(MarshalPacketV2(0, false, coder.Encode(Tone(3000, 200 + 90 * t, k))));
    }
  }
  std::vector<Frame> mic_frames;
  for (int k = 0; k < kScript; ++k) mic_frames.push_back(Tone(8000, 440, k));

  std::uint16_t seq = 1;
  std::size_t k = 0;
  auto period = [&] {
    clock += std::chrono::duration_cast<base::Duration>(kFrameDuration).count();
    for (int t = 0; t < kTalkers; ++t) {
      PacketV2& p = packets[t][k];
      p[kV2SeqOffset] = static_cast<std::uint8_t>(seq >> 8);
      p[kV2SeqOffset + 1] = static_cast<std::uint8_t>(seq);
      engine->DeliverFrom(ids[t], p);
    }
    engine->playoutTick(base::TimePoint(base::Duration(clock.load())));
    if (with_capture) session->captureStep(run, mic_frames[k], base::TimePoint(base::Duration(clock.load())));
    ++seq;
    k = (k + 1) % kScript;
  };
  for (int i = 0; i < 50; ++i) period();  // warm up: buffers started, scratch space grown

  const std::uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) period();
  const std::uint64_t allocs = g_allocs.load() - allocs_before;
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  const Engine::VoiceCounts c = engine->Counts();
  state.counters["concealed"] = static_cast<double>(c.playout.concealed);
  root.Cancel();
  stop();
}
BENCHMARK(BM_VoicePeriod)->ArgName("capture")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voice
