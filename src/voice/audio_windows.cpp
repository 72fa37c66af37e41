// Sound devices on Windows through winmm's waveform audio: four capture
// buffers and six playback buffers of one 20 ms frame each, so capture lags
// at most 80 ms and playback at most 120 ms. Either direction may be
// missing. Device -1 is WAVE_MAPPER, the system's default.
#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "base/format.h"
#include "voice/audio.h"
#include "voice/switchable_audio.h"

namespace voice {
namespace {

// The derived fields must agree with the others or winmm refuses the format: one channel of 16
// bits makes a block of 2 bytes, and the byte rate is the sample rate times 2.
WAVEFORMATEX voiceFormat() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = kSampleRate;
  f.nAvgBytesPerSec = kSampleRate * 2;
  f.nBlockAlign = 2;
  f.wBitsPerSample = 16;
  f.cbSize = 0;
  return f;
}

// Every negative number means the default device, not just -1.
UINT deviceOf(int id) { return id < 0 ? WAVE_MAPPER : static_cast<UINT>(id); }

// Stops at the terminator or after `max` characters, whichever comes first. The first conversion
// only measures; as the length is passed explicitly, `len` counts no terminator. An empty name
// returns early because the conversion fails for length 0.
std::string utf8(const WCHAR* name, std::size_t max) {
  std::size_t n = 0;
  while (n < max && name[n] != 0) ++n;
  if (n == 0) return {};
  const int len = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

// Each direction is a ring of buffers under its own lock, so reading and writing do not hold each
// other up. The methods ending in "Locked" expect the caller to hold the lock of their direction.
class winAudio final : public switchableAudio {
 public:
  winAudio() = default;
  // Close is called here, while this class's overrides can still be reached; from the base
  // destructor they could not. The event goes last because an open input device signals it.
  ~winAudio() override {
    (void)Close();
    if (inEvent_ != nullptr) CloseHandle(inEvent_);
  }
  // The driver keeps pointers to the headers and buffers inside this object while they are queued,
  // so it must stay where it is.
  winAudio(const winAudio&) = delete;
  winAudio& operator=(const winAudio&) = delete;

  bool HasMic() override {
    std::lock_guard lock(inputLock());
    return hIn_ != nullptr;
  }
  bool HasSpeaker() override {
    std::lock_guard lock(outputLock());
    return hOut_ != nullptr;
  }

  // Looks at the oldest capture buffer under the lock and waits without it, so HasMic or a switch
  // of device is not blocked by a waiting reader.
  base::Result<Frame> ReadPCM(const base::Token& token) override {
    for (;;) {
      if (token.Cancelled()) return token.Err();
      if (closed()) return base::ErrCanceled;
      bool waiting = false;
      {
        std::lock_guard lock(inputLock());
        if (hIn_ != nullptr) {
          // Buffers are queued in ring order and filled in that order, so only the one at inIdx_
          // needs checking.
          WAVEHDR& h = inHdrs_[inIdx_];
          if ((h.dwFlags & WHDR_DONE) != 0) {
            Frame f{};
            // A buffer may come back partly filled: 400 recorded bytes give 200 samples, and the
            // rest of the frame stays silent.
            const std::size_t n = std::min<std::size_t>(h.dwBytesRecorded, kFrameBytes) / 2;
            std::memcpy(f.data(), inBufs_[inIdx_].data(), n * 2);
            h.dwBytesRecorded = 0;
            // Left set, the flag would make the buffer look finished on the next round. Only this
            // bit is cleared; the header stays prepared and can be queued again as it is.
            h.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
            (void)waveInAddBuffer(hIn_, &h, sizeof(WAVEHDR));
            inIdx_ = (inIdx_ + 1) % kCaptureBuffers;
            return f;
          }
          waiting = true;
        }
      }
      // The event knows nothing of the token or of Close, so the wait is bounded and both are
      // checked again at the top of the loop. A buffer that finishes just before the wait is not
      // missed: the event stays set until a wait consumes it.
      if (waiting) {
        // The event lives as long as the object, so a switch meanwhile
        // cannot pull it away from under this wait.
        (void)WaitForSingleObject(inEvent_, static_cast<DWORD>(kCaptureWait.count()));
      } else {
        token.Wait(base::Duration(kNoInputSleep));
      }
    }
  }

  base::Error WritePCM(std::span<const std::int16_t> samples) override {
    if (samples.empty()) return {};
    std::lock_guard lock(outputLock());
    if (hOut_ == nullptr || closed()) return {};
    int slot = -1;
    for (int i = 0; i < kPlaybackBuffers; ++i) {
      // The search starts at the slot after the last one written, which is the oldest when all are
      // in use: with outIdx_ at 4 the order is 4, 5, 0, 1, 2, 3.
      const int k = (outIdx_ + i) % kPlaybackBuffers;
      if (!outUsed_[k]) {
        slot = k;
        break;
      }
      // Played buffers are reclaimed only here, when a slot is needed. The header must be
      // unprepared before it is filled in anew.
      if ((outHdrs_[k].dwFlags & WHDR_DONE) != 0) {
        (void)waveOutUnprepareHeader(hOut_, &outHdrs_[k], sizeof(WAVEHDR));
        outUsed_[k] = false;
        slot = k;
        break;
      }
    }
    const base::TimePoint now = base::Now();
    // Telling the tracker is what lets a device that stopped taking frames be noticed, since the
    // caller gets no error.
    if (slot < 0) {
      trackerLocked().refused(now);
      return {};  // six frames already wait: dropped
    }
    auto& buf = outBufs_[slot];
    // The device is given a whole frame each time, so a short input is followed by silence and
    // samples beyond kFrameSamples are cut off.
    buf.fill(0);
    std::memcpy(buf.data(), samples.data(), std::min(samples.size(), kFrameSamples) * 2);
    WAVEHDR& h = outHdrs_[slot];
    h = WAVEHDR{};
    h.lpData = reinterpret_cast<LPSTR>(buf.data());
    h.dwBufferLength = static_cast<DWORD>(kFrameBytes);
    if (MMRESULT r = waveOutPrepareHeader(hOut_, &h, sizeof(WAVEHDR)); r != MMSYSERR_NOERROR) {
      return base::Errorf("voice: waveOutPrepareHeader error %d", static_cast<int>(r));
    }
    if (MMRESULT r = waveOutWrite(hOut_, &h, sizeof(WAVEHDR)); r != MMSYSERR_NOERROR) {
      (void)waveOutUnprepareHeader(hOut_, &h, sizeof(WAVEHDR));
      return base::Errorf("voice: waveOutWrite error %d", static_cast<int>(r));
    }
    // Set only once the write succeeded. After a failure above, the slot stays free and outIdx_
    // unmoved, so the next call tries the same slot.
    outUsed_[slot] = true;
    outIdx_ = (slot + 1) % kPlaybackBuffers;
    trackerLocked().accepted(now);
    return {};
  }

 private:
  // CALLBACK_NULL asks for no notification; WritePCM finds finished buffers by their flags.
  void openOutputLocked(int id) override {
    const WAVEFORMATEX fmt = voiceFormat();
    HWAVEOUT h = nullptr;
    MMRESULT r = waveOutOpen(&h, deviceOf(id), &fmt, 0, 0, CALLBACK_NULL);
    // A negative id has already tried the default device, so only a specific one is worth a second
    // attempt.
    if ((r != MMSYSERR_NOERROR || h == nullptr) && id >= 0) {
      h = nullptr;
      r = waveOutOpen(&h, WAVE_MAPPER, &fmt, 0, 0, CALLBACK_NULL);
    }
    if (r != MMSYSERR_NOERROR || h == nullptr) {
      hOut_ = nullptr;
      return;
    }
    hOut_ = h;
    outUsed_.fill(false);
    outIdx_ = 0;
    // A stall recorded for the previous device must not count against this one.
    trackerLocked().reset();
  }

  void openInputLocked(int id) override {
    if (inEvent_ == nullptr) inEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Without the event ReadPCM could not wait, so the input stays closed as if there were no
    // microphone.
    if (inEvent_ == nullptr) return;
    const WAVEFORMATEX fmt = voiceFormat();
    HWAVEIN h = nullptr;
    const auto event = reinterpret_cast<DWORD_PTR>(inEvent_);
    MMRESULT r = waveInOpen(&h, deviceOf(id), &fmt, event, 0, CALLBACK_EVENT);
    if ((r != MMSYSERR_NOERROR || h == nullptr) && id >= 0) {
      h = nullptr;
      r = waveInOpen(&h, WAVE_MAPPER, &fmt, event, 0, CALLBACK_EVENT);
    }
    if (r != MMSYSERR_NOERROR || h == nullptr) return;
    hIn_ = h;
    inIdx_ = 0;
    bool ok = true;
    // All buffers are queued before capture starts, so the driver has somewhere to record from the
    // first sample on.
    for (int i = 0; i < kCaptureBuffers && ok; ++i) {
      WAVEHDR& hdr = inHdrs_[i];
      hdr = WAVEHDR{};
      hdr.lpData = reinterpret_cast<LPSTR>(inBufs_[i].data());
      hdr.dwBufferLength = static_cast<DWORD>(kFrameBytes);
      ok = waveInPrepareHeader(hIn_, &hdr, sizeof(WAVEHDR)) == MMSYSERR_NOERROR &&
           waveInAddBuffer(hIn_, &hdr, sizeof(WAVEHDR)) == MMSYSERR_NOERROR;
    }
    if (ok) ok = waveInStart(hIn_) == MMSYSERR_NOERROR;
    // Undoes a partial start. Headers the loop did not reach are still zeroed, so closeInputLocked
    // skips unpreparing them.
    if (!ok) closeInputLocked();
  }

  // The order matters: the reset hands all queued buffers back, and until then winmm refuses to
  // unprepare them or to close the device.
  void closeInputLocked() override {
    if (hIn_ != nullptr) {
      (void)waveInStop(hIn_);
      (void)waveInReset(hIn_);
      for (WAVEHDR& hdr : inHdrs_) {
        if ((hdr.dwFlags & WHDR_PREPARED) != 0) (void)waveInUnprepareHeader(hIn_, &hdr, sizeof(WAVEHDR));
        // Clearing the header keeps a leftover done flag from being taken for a frame of the next
        // device.
        hdr = WAVEHDR{};
      }
      (void)waveInClose(hIn_);
      hIn_ = nullptr;
    }
  }

  void closeOutputLocked() override {
    if (hOut_ == nullptr) return;
    (void)waveOutReset(hOut_);
    // outUsed_ marks the prepared headers, whether played or not; the reset above has returned
    // them all.
    for (int i = 0; i < kPlaybackBuffers; ++i) {
      if (outUsed_[i]) (void)waveOutUnprepareHeader(hOut_, &outHdrs_[i], sizeof(WAVEHDR));
      outUsed_[i] = false;
    }
    (void)waveOutClose(hOut_);
    hOut_ = nullptr;
  }

  bool inputOpenLocked() const override { return hIn_ != nullptr; }
  bool outputOpenLocked() const override { return hOut_ != nullptr; }

  // Under the input lock.
  HWAVEIN hIn_ = nullptr;
  // Auto-reset; the driver sets it when a capture buffer is done. Made with
  // the first input and closed with the object.
  HANDLE inEvent_ = nullptr;
  std::array<WAVEHDR, kCaptureBuffers> inHdrs_{};
  std::array<std::array<std::int16_t, kFrameSamples>, kCaptureBuffers> inBufs_{};
  int inIdx_ = 0;

  // Under the output lock.
  HWAVEOUT hOut_ = nullptr;
  std::array<WAVEHDR, kPlaybackBuffers> outHdrs_{};
  std::array<std::array<std::int16_t, kFrameSamples>, kPlaybackBuffers> outBufs_{};
  // True from a successful waveOutWrite until the header is unprepared again.
  std::array<bool, kPlaybackBuffers> outUsed_{};
  int outIdx_ = 0;
};

class winBackend final : public AudioBackend {
 public:
  // The qualification is needed: the bare name would find this method and call itself without end.
  std::vector<DeviceInfo> ListInputDevices() override { return voice::ListInputDevices(); }
  std::vector<DeviceInfo> ListOutputDevices() override { return voice::ListOutputDevices(); }
  base::Result<std::unique_ptr<AudioIO>> Open(int input, int output) override {
    return openAudioDevices(input, output);
  }
};

}  // namespace

std::vector<DeviceInfo> ListInputDevices() {
  std::vector<DeviceInfo> out{{kDefaultDeviceID, std::string(kDefaultDeviceName)}};
  const UINT n = waveInGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    WAVEINCAPSW caps{};
    // A device that cannot be queried is left out but the numbers do not close up: if 1 of 0 to 2
    // fails, the IDs are -1, 0 and 2, which still fit waveInOpen.
    if (waveInGetDevCapsW(i, &caps, sizeof(caps)) != MMSYSERR_NOERROR) continue;
    out.push_back({static_cast<int>(i), utf8(caps.szPname, MAXPNAMELEN)});
  }
  return out;
}

// Playback devices are numbered separately from capture devices, so an ID from this list means
// nothing to the input side.
std::vector<DeviceInfo> ListOutputDevices() {
  std::vector<DeviceInfo> out{{kDefaultDeviceID, std::string(kDefaultDeviceName)}};
  const UINT n = waveOutGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    WAVEOUTCAPSW caps{};
    if (waveOutGetDevCapsW(i, &caps, sizeof(caps)) != MMSYSERR_NOERROR) continue;
    out.push_back({static_cast<int>(i), utf8(caps.szPname, MAXPNAMELEN)});
  }
  return out;
}

base::Result<std::unique_ptr<AudioIO>> openAudioDevices(int input, int output) {
  auto audio = std::make_unique<winAudio>();
  // It is enough that one direction opened. On failure `audio` is destroyed on return, and its
  // destructor closes it.
  if (!audio->open(input, output)) return ErrNoAudioDevice;
  return std::unique_ptr<AudioIO>(std::move(audio));
}

base::Result<std::unique_ptr<AudioIO>> OpenDefaultAudio() {
  return openAudioDevices(kDefaultDeviceID, kDefaultDeviceID);
}

std::shared_ptr<AudioBackend> PlatformAudio() { return std::make_shared<winBackend>(); }

}  // namespace voice
