// Sound devices on Linux through ALSA. On today's desktops ALSA's "default"
// device reaches PipeWire or PulseAudio through their ALSA plugins; on a bare
// machine it is the first card. Both directions run non-blocking with one
// 20 ms period per buffer, four capture periods and six playback periods, so
// that latency is bounded as on Windows. The device lists are ALSA's device
// hints; the entry -1 is "default".
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "voice/audio.h"
#include "voice/switchable_audio.h"

namespace voice {
namespace {

constexpr const char* kDefaultPCM = "default";

// ALSA reports every failed open on standard error itself; the engine logs
// what matters.
void quietErrors(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                 const char* /*fmt*/, ...) {}

void initALSA() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quietErrors); });
}

struct hint {
  std::string pcm;
  std::string name;
};

std::string hintField(void* h, const char* field) {
  char* v = snd_device_name_get_hint(h, field);
  if (v == nullptr) return {};
  std::string out(v);
  std::free(v);  // NOLINT(cppcoreguidelines-no-malloc): ALSA allocates it with malloc
  return out;
}

// The PCM devices that can run in `stream`'s direction, without "default"
// (that is the entry -1) and without the devices that make no sound.
std::vector<hint> listHints(snd_pcm_stream_t stream) {
  initALSA();
  std::vector<hint> out;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return out;
  const char* want = stream == SND_PCM_STREAM_CAPTURE ? "Input" : "Output";
  for (void** h = hints; *h != nullptr; ++h) {
    const std::string pcm = hintField(*h, "NAME");
    const std::string ioid = hintField(*h, "IOID");
    if (pcm.empty() || pcm == kDefaultPCM || pcm == "null") continue;
    if (!ioid.empty() && ioid != want) continue;
    std::string desc = hintField(*h, "DESC");
    for (char& c : desc) {
      if (c == '\n') c = ',';
    }
    std::string name = pcm;
    if (!desc.empty()) name = desc.append(" (").append(pcm).append(")");
    out.push_back({pcm, std::move(name)});
  }
  snd_device_name_free_hint(hints);
  return out;
}

std::vector<DeviceInfo> listDevices(snd_pcm_stream_t stream) {
  std::vector<DeviceInfo> out{{kDefaultDeviceID, std::string(kDefaultDeviceName)}};
  const std::vector<hint> hints = listHints(stream);
  for (std::size_t i = 0; i < hints.size(); ++i) out.push_back({static_cast<int>(i), hints[i].name});
  return out;
}

// The PCM name of a device number; a number that no longer exists gives the
// default. Raw hardware goes through the plug layer, which converts to the
// voice format.
std::string pcmOf(snd_pcm_stream_t stream, int id) {
  if (id < 0) return kDefaultPCM;
  const std::vector<hint> hints = listHints(stream);
  if (static_cast<std::size_t>(id) >= hints.size()) return kDefaultPCM;
  std::string pcm = hints[static_cast<std::size_t>(id)].pcm;
  if (pcm.rfind("hw:", 0) == 0) pcm = "plug" + pcm;
  return pcm;
}

snd_pcm_t* openPCM(const std::string& name, snd_pcm_stream_t stream, int periods) {
  initALSA();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) return nullptr;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_sw_params_alloca(&sw);
  unsigned int rate = kSampleRate;
  snd_pcm_uframes_t period = kFrameSamples;
  snd_pcm_uframes_t buffer = kFrameSamples * static_cast<snd_pcm_uframes_t>(periods);
  bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
            snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
            snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
            snd_pcm_hw_params_set_channels(pcm, hw, 1) >= 0 &&
            snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) >= 0 &&
            snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr) >= 0 &&
            snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) >= 0 && snd_pcm_hw_params(pcm, hw) >= 0;
  if (ok) {
    // Playback starts once two frames wait, which absorbs the timer's
    // wobble; capture is started by hand.
    const snd_pcm_uframes_t start =
        stream == SND_PCM_STREAM_PLAYBACK ? std::min(2 * kFrameSamples, buffer) : 1;
    ok = snd_pcm_sw_params_current(pcm, sw) >= 0 &&
         snd_pcm_sw_params_set_avail_min(pcm, sw, kFrameSamples) >= 0 &&
         snd_pcm_sw_params_set_start_threshold(pcm, sw, start) >= 0 && snd_pcm_sw_params(pcm, sw) >= 0 &&
         snd_pcm_prepare(pcm) >= 0;
  }
  if (ok && stream == SND_PCM_STREAM_CAPTURE) ok = snd_pcm_start(pcm) >= 0;
  if (!ok) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

class alsaAudio final : public switchableAudio {
 public:
  alsaAudio() = default;
  ~alsaAudio() override { (void)Close(); }
  alsaAudio(const alsaAudio&) = delete;
  alsaAudio& operator=(const alsaAudio&) = delete;

  bool HasMic() override { return hasIn_.load(); }
  bool HasSpeaker() override { return hasOut_.load(); }

  base::Result<Frame> ReadPCM(const base::Token& token) override {
    for (;;) {
      if (token.Cancelled()) return token.Err();
      if (closed()) return base::ErrCanceled;
      {
        std::unique_lock lock(inputLock());
        if (in_ != nullptr) {
          const auto want = static_cast<snd_pcm_uframes_t>(kFrameSamples - inFill_);
          const snd_pcm_sframes_t n = snd_pcm_readi(in_, inBuf_.data() + inFill_, want);
          if (n > 0) {
            inFill_ += static_cast<std::size_t>(n);
            if (inFill_ == kFrameSamples) {
              inFill_ = 0;
              return inBuf_;
            }
            continue;
          }
          if (n == -EPIPE || n == -ESTRPIPE) {
            // An overrun (the reader was late) or a suspend: start again.
            if (n == -ESTRPIPE) (void)snd_pcm_resume(in_);
            (void)snd_pcm_prepare(in_);
            (void)snd_pcm_start(in_);
            continue;
          }
          // Waiting holds the input lock for at most one wait, so that the
          // handle cannot be switched away underneath it.
          if (n == -EAGAIN) {
            (void)snd_pcm_wait(in_, static_cast<int>(kCaptureWait.count()));
            lock.unlock();
            std::this_thread::yield();
            continue;
          }
          // A device that went away: nothing comes any more; the engine's
          // watchdog reopens it.
        }
      }
      token.Wait(hasIn_.load() ? base::Duration(kCaptureWait) : base::Duration(kNoInputSleep));
    }
  }

  base::Error WritePCM(std::span<const std::int16_t> samples) override {
    if (samples.empty()) return {};
    std::lock_guard lock(outputLock());
    if (out_ == nullptr || closed()) return {};
    Frame buf{};
    std::copy_n(samples.begin(), std::min(samples.size(), kFrameSamples), buf.begin());
    snd_pcm_sframes_t n = snd_pcm_writei(out_, buf.data(), kFrameSamples);
    if (n == -EPIPE || n == -ESTRPIPE) {
      // The queue ran dry between talk spurts (or the machine slept).
      if (n == -ESTRPIPE) (void)snd_pcm_resume(out_);
      (void)snd_pcm_prepare(out_);
      n = snd_pcm_writei(out_, buf.data(), kFrameSamples);
    }
    const base::TimePoint now = base::Now();
    if (n > 0) {
      trackerLocked().accepted(now);
      return {};
    }
    trackerLocked().refused(now);
    if (n == -EAGAIN) return {};  // six frames already wait: dropped
    return base::Errorf("voice: ALSA playback error %d", static_cast<int>(n));
  }

 private:
  static snd_pcm_t* openWithFallback(snd_pcm_stream_t stream, int id, int periods) {
    snd_pcm_t* pcm = openPCM(pcmOf(stream, id), stream, periods);
    if (pcm == nullptr && id >= 0) pcm = openPCM(kDefaultPCM, stream, periods);
    return pcm;
  }
  void openInputLocked(int id) override {
    in_ = openWithFallback(SND_PCM_STREAM_CAPTURE, id, kCaptureBuffers);
    inFill_ = 0;
    hasIn_.store(in_ != nullptr);
  }
  void openOutputLocked(int id) override {
    out_ = openWithFallback(SND_PCM_STREAM_PLAYBACK, id, kPlaybackBuffers);
    trackerLocked().reset();
    hasOut_.store(out_ != nullptr);
  }
  void closeInputLocked() override {
    if (in_ != nullptr) {
      (void)snd_pcm_drop(in_);
      (void)snd_pcm_close(in_);
      in_ = nullptr;
    }
    hasIn_.store(false);
  }
  void closeOutputLocked() override {
    if (out_ != nullptr) {
      (void)snd_pcm_drop(out_);
      (void)snd_pcm_close(out_);
      out_ = nullptr;
    }
    hasOut_.store(false);
  }
  bool inputOpenLocked() const override { return in_ != nullptr; }
  bool outputOpenLocked() const override { return out_ != nullptr; }

  // Under the input lock; hasIn_ also without it.
  snd_pcm_t* in_ = nullptr;
  Frame inBuf_{};
  std::size_t inFill_ = 0;
  std::atomic<bool> hasIn_{false};

  // Under the output lock; hasOut_ also without it.
  snd_pcm_t* out_ = nullptr;
  std::atomic<bool> hasOut_{false};
};

class alsaBackend final : public AudioBackend {
 public:
  std::vector<DeviceInfo> ListInputDevices() override { return listDevices(SND_PCM_STREAM_CAPTURE); }
  std::vector<DeviceInfo> ListOutputDevices() override { return listDevices(SND_PCM_STREAM_PLAYBACK); }
  base::Result<std::unique_ptr<AudioIO>> Open(int input, int output) override {
    return openAudioDevices(input, output);
  }
};

}  // namespace

std::vector<DeviceInfo> ListInputDevices() { return listDevices(SND_PCM_STREAM_CAPTURE); }
std::vector<DeviceInfo> ListOutputDevices() { return listDevices(SND_PCM_STREAM_PLAYBACK); }

base::Result<std::unique_ptr<AudioIO>> openAudioDevices(int input, int output) {
  auto audio = std::make_unique<alsaAudio>();
  if (!audio->open(input, output)) return ErrNoAudioDevice;
  return std::unique_ptr<AudioIO>(std::move(audio));
}

base::Result<std::unique_ptr<AudioIO>> OpenDefaultAudio() {
  return openAudioDevices(kDefaultDeviceID, kDefaultDeviceID);
}

std::shared_ptr<AudioBackend> PlatformAudio() { return std::make_shared<alsaBackend>(); }

}  // namespace voice
