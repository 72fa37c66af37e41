// tq-voice-member: a room member for the voice end-to-end test
// (scripts/voice-e2e.sh). It runs the mesh like tq-vivuro, but on an
// in-memory adapter and with a voice Engine whose sound device is a pair of
// files chosen here, and only here: the microphone plays a raw 16 kHz mono
// file in real time, the speaker is recorded with the time each frame would
// start to sound. It logs what it sent and received for the analysis
// (tests/e2e/voice_analyze.py).
//
//   tq-voice-member --voice-dir=DIR [--voice-mic=IN.raw] [--voice-lead=MS]
//                   [--voice-stop=FILE] TQ-VIVURO-FLAGS...
//
// DIR receives counts.txt, sent.bin (sender), arrivals.bin and played.bin.
// With --voice-mic the microphone starts playing the file MS milliseconds
// (default 3000) after the first tunnel came up, and the program ends after
// the file and one more second; without it the program ends when FILE
// appears.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/flags.h"
#include "base/log.h"
#include "client/client.h"
#include "config/resolve.h"
#include "tap/memory_device.h"
#include "voice/engine.h"
#include "voice/packet.h"

namespace {

std::int64_t Nanos(base::TimePoint t) { return t.time_since_epoch().count(); }

void Put64(std::ofstream& out, std::int64_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); }
void Put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); }
void PutFrame(std::ofstream& out, const voice::Frame& f) {
  out.write(reinterpret_cast<const char*>(f.data()),
            static_cast<std::streamsize>(sizeof(std::int16_t) * f.size()));
}

// The file device. Capture is paced by the clock: frame k of the file is
// returned when its last sample has been "spoken", 20 ms after its first.
// Before the start and after the file, it captures silence. Playback models
// a device queue of six frames that plays one frame per 20 ms: a frame
// starts to sound when the frames before it have played.
class fileAudio final : public voice::AudioIO {
 public:
  fileAudio(std::vector<std::int16_t> mic, std::filesystem::path played)
      : mic_(std::move(mic)), played_(played, std::ios::binary) {}

  // Starts the file at `at` (its first sample is spoken then).
  void StartAt(base::TimePoint at) {
    std::lock_guard lock(mu_);
    start_ = at;
    started_ = true;
  }
  base::TimePoint Start() {
    std::lock_guard lock(mu_);
    return start_;
  }
  base::TimePoint End() {
    std::lock_guard lock(mu_);
    return start_ +
           static_cast<std::int64_t>((mic_.size() + voice::kFrameSamples - 1) / voice::kFrameSamples) *
               voice::kFrameDuration;
  }
  // The file frame the last ReadPCM returned, -1 for silence.
  int LastIndex() const { return lastIndex_; }

  base::Error Close() override {
    closed_.Cancel();
    std::lock_guard lock(mu_);
    played_.flush();
    return {};
  }
  bool HasMic() override { return true; }
  bool HasSpeaker() override { return true; }

  base::Result<voice::Frame> ReadPCM(const base::Token& token) override {
    if (!haveNext_) {
      next_ = base::Now() + voice::kFrameDuration;
      haveNext_ = true;
    }
    // The capture clock: one frame per 20 ms, aligned to the file's start
    // once it is known.
    {
      std::lock_guard lock(mu_);
      if (started_ && !aligned_) {
        // Shift the 20 ms grid (by less than a frame) onto the file's start.
        const base::Duration frame = voice::kFrameDuration;
        base::Duration shift = (start_ - (next_ - frame)) % frame;
        if (shift < base::Duration::zero()) shift += frame;
        next_ += shift;
        aligned_ = true;
      }
    }
    for (;;) {
      if (token.Cancelled()) return token.Err();
      if (closed_.token().Cancelled()) return base::ErrCanceled;
      if (base::Now() >= next_) break;
      token.WaitUntil(std::min(next_, base::Now() + std::chrono::milliseconds(10)));
    }
    voice::Frame f{};
    lastIndex_ = -1;
    std::lock_guard lock(mu_);
    if (started_) {
      const auto k = (next_ - voice::kFrameDuration - start_) / voice::kFrameDuration;
      const std::size_t from = static_cast<std::size_t>(k) * voice::kFrameSamples;
      if (k >= 0 && from < mic_.size()) {
        std::copy_n(mic_.begin() + static_cast<std::ptrdiff_t>(from),
                    std::min(voice::kFrameSamples, mic_.size() - from), f.begin());
        lastIndex_ = static_cast<int>(k);
      }
    }
    next_ += voice::kFrameDuration;
    return f;
  }

  base::Error WritePCM(std::span<const std::int16_t> samples) override {
    if (samples.empty()) return {};
    std::lock_guard lock(mu_);
    const base::TimePoint now = base::Now();
    if (playEnd_ < now) playEnd_ = now;
    if (playEnd_ - now >= voice::kPlaybackBuffers * voice::kFrameDuration) {
      ++droppedWrites_;
      return {};  // six frames already wait
    }
    voice::Frame f{};
    std::copy_n(samples.begin(), std::min(samples.size(), voice::kFrameSamples), f.begin());
    Put64(played_, Nanos(now));
    Put64(played_, Nanos(playEnd_));
    PutFrame(played_, f);
    playEnd_ += voice::kFrameDuration;
    return {};
  }

  std::uint64_t DroppedWrites() {
    std::lock_guard lock(mu_);
    return droppedWrites_;
  }

 private:
  const std::vector<std::int16_t> mic_;
  base::ScopedCancel closed_;
  // Only the capture task touches these.
  base::TimePoint next_{};
  bool haveNext_ = false;
  bool aligned_ = false;
  std::atomic<int> lastIndex_{-1};

  std::mutex mu_;
  base::TimePoint start_{};
  bool started_ = false;
  std::ofstream played_;
  base::TimePoint playEnd_{};
  std::uint64_t droppedWrites_ = 0;
};

// The voice engine as the mesh sees it, with the packets it sends and
// receives logged on the way.
class loggedVoice final : public client::VoiceEngine {
 public:
  loggedVoice(std::shared_ptr<voice::Engine> engine, std::shared_ptr<fileAudio> audio,
              const std::filesystem::path& dir)
      : engine_(std::move(engine)),
        audio_(std::move(audio)),
        sent_(dir / "sent.bin", std::ios::binary),
        arrivals_(dir / "arrivals.bin", std::ios::binary) {}

  StopFunc Start(const base::Token& token, SendFunc send, StateFunc on_state) override {
    SendFunc logged = [this, send = std::move(send)](base::ByteView packet) {
      // Called on the capture task right after the frame was read.
      if (auto d = voice::DecodePacket(packet)) {
        std::lock_guard lock(mu_);
        Put16(sent_, d->seq);
        Put64(sent_, audio_->LastIndex());
        Put64(sent_, Nanos(base::Now()));
        PutFrame(sent_, d->pcm);
      }
      return send(packet);
    };
    return engine_->Start(token, std::move(logged), std::move(on_state));
  }
  void DeliverFrom(std::string_view peer, base::ByteView packet) override {
    if (packet.size() >= voice::kV2HeaderSize) {
      const auto seq =
          static_cast<std::uint16_t>(packet[voice::kV2SeqOffset] << 8 | packet[voice::kV2SeqOffset + 1]);
      std::lock_guard lock(mu_);
      Put16(arrivals_, seq);
      Put64(arrivals_, Nanos(base::Now()));
    }
    engine_->DeliverFrom(peer, packet);
  }
  void SetLocalPlayer(int slot) override { engine_->SetLocalPlayer(slot); }
  bool IsPeerSpeaking(std::string_view peer) override { return engine_->IsPeerSpeaking(peer); }

  void Flush() {
    std::lock_guard lock(mu_);
    sent_.flush();
    arrivals_.flush();
  }

 private:
  std::shared_ptr<voice::Engine> engine_;
  std::shared_ptr<fileAudio> audio_;
  std::mutex mu_;
  std::ofstream sent_;
  std::ofstream arrivals_;
};

std::vector<std::int16_t> ReadRaw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir, mic_path, stop_file;
  int lead_ms = 3000;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string_view prefix) { return a.substr(prefix.size()); };
    if (a.rfind("--voice-dir=", 0) == 0) {
      dir = value("--voice-dir=");
    } else if (a.rfind("--voice-mic=", 0) == 0) {
      mic_path = value("--voice-mic=");
    } else if (a.rfind("--voice-stop=", 0) == 0) {
      stop_file = value("--voice-stop=");
    } else if (a.rfind("--voice-lead=", 0) == 0) {
      lead_ms = std::stoi(value("--voice-lead="));
    } else {
      rest.push_back(a);
    }
  }
  if (dir.empty() || (mic_path.empty() && stop_file.empty())) {
    std::fputs("usage: tq-voice-member --voice-dir=DIR (--voice-mic=IN.raw | --voice-stop=FILE) FLAGS...\n",
               stderr);
    return 2;
  }
  auto cfg = config::Resolve(rest, nullptr, base::OutputTo(stderr));
  if (!cfg) {
    std::fprintf(stderr, "tq-voice-member: %s\n", cfg.error().String().c_str());
    return 1;
  }
  std::filesystem::create_directories(dir);

  auto audio = std::make_shared<fileAudio>(mic_path.empty() ? std::vector<std::int16_t>{} : ReadRaw(mic_path),
                                           dir / "played.bin");
  voice::EngineOptions eo;
  eo.SettingsPath = std::filesystem::path();  // nothing persisted
  eo.Key = std::make_shared<voice::ManualKey>();
  auto engine = voice::NewEngine(std::move(eo));
  // The file device is this test program's own opener.
  engine->SetOpener([audio]() -> base::Result<std::unique_ptr<voice::AudioIO>> {
    struct shared final : voice::AudioIO {
      std::shared_ptr<fileAudio> a;
      base::Error Close() override { return a->Close(); }
      bool HasMic() override { return a->HasMic(); }
      bool HasSpeaker() override { return a->HasSpeaker(); }
      base::Result<voice::Frame> ReadPCM(const base::Token& t) override { return a->ReadPCM(t); }
      base::Error WritePCM(std::span<const std::int16_t> s) override { return a->WritePCM(s); }
    };
    auto s = std::make_unique<shared>();
    s->a = audio;
    return std::unique_ptr<voice::AudioIO>(std::move(s));
  });
  auto logged = std::make_shared<loggedVoice>(engine, audio, dir);

  base::ScopedCancel root;
  std::atomic<bool> connected{false};
  client::RunOptions opts;
  opts.Voice = logged;
  opts.OnStatus = [&](client::Status s) {
    if (s == client::StatusConnected) connected.store(true);
  };
  opts.OnVoiceState = [](int s) { base::log::Info("voice state", {{"state", s}}); };
  opts.DeviceFactory = [](const tap::Config& c) -> base::Result<std::unique_ptr<tap::Device>> {
    return std::unique_ptr<tap::Device>(tap::NewMemoryDevice(c.Name, static_cast<int>(c.MTU)));
  };
  base::Error run_err;
  std::thread run([&] { run_err = client::RunWithOptions(root.token(), *cfg, opts); });

  bool ok = true;
  if (!mic_path.empty()) {
    const auto give_up = base::Now() + std::chrono::seconds(30);
    while (!connected.load() && base::Now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!connected.load()) {
      base::log::Error("voice member: no tunnel came up");
      ok = false;
    } else {
      audio->StartAt(base::Now() + std::chrono::milliseconds(lead_ms));
      base::log::Info("voice mic started", {{"start_ns", Nanos(audio->Start())}});
      std::this_thread::sleep_until(audio->End() + std::chrono::seconds(1));
    }
  } else {
    const auto give_up = base::Now() + std::chrono::minutes(5);
    while (!std::filesystem::exists(stop_file) && base::Now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const voice::Engine::VoiceCounts counts = engine->Counts();
  root.Cancel();
  run.join();
  logged->Flush();
  {
    std::ofstream out(dir / "counts.txt");
    out << "mic_start_ns " << (mic_path.empty() ? 0 : Nanos(audio->Start())) << "\n"
        << "sent " << counts.sent << "\n"
        << "received " << counts.received << "\n"
        << "played " << counts.playout.played << "\n"
        << "concealed " << counts.playout.concealed << "\n"
        << "dropped " << counts.playout.dropped << "\n"
        << "device_dropped " << audio->DroppedWrites() << "\n";
  }
  if (run_err) base::log::Error("voice member: run ended", {{"err", run_err}});
  return ok && !run_err ? 0 : 1;
}
