// A scripted machine for the voice engine: named capture and playback
// devices that can be plugged in and pulled out, microphones that play the
// frames a test hands them, and speakers that record what is played, with a
// playback queue of six frames that drains one frame per 20 ms (by the clock,
// or by hand for tests that drive the playout ticks). The default device
// (-1) is the first device present, as on a real machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "voice/audio.h"

namespace voice::testing {

struct Played {
  int audio = 0;   // which opened device pair wrote it (1, 2, ... in open order)
  int device = 0;  // the playback device's index
  Frame pcm{};
  base::TimePoint at{};
};

class FakeDevices;

class FakeAudio final : public AudioIO, public DeviceSwitcher, public PlaybackProgress {
 public:
  FakeAudio(FakeDevices& machine, int serial, int in, int out)
      : m_(machine), serial_(serial), in_(in), out_(out) {}
  ~FakeAudio() override { (void)Close(); }
  FakeAudio(const FakeAudio&) = delete;
  FakeAudio& operator=(const FakeAudio&) = delete;

  base::Error Close() override;
  bool HasMic() override;
  bool HasSpeaker() override;
  base::Result<Frame> ReadPCM(const base::Token& token) override;
  base::Error WritePCM(std::span<const std::int16_t> samples) override;
  base::Error SwitchInput(int id) override;
  base::Error SwitchOutput(int id) override;
  std::optional<base::TimePoint> OutputStalledSince() override;

  int serial() const { return serial_; }

 private:
  friend class FakeDevices;
  FakeDevices& m_;
  const int serial_;
  // Guarded by the machine's lock.
  int in_;   // capture device index, -1 for none
  int out_;  // playback device index, -1 for none
  bool closed_ = false;
  std::deque<Frame> mic_;
  playbackTracker track_;
};

class FakeDevices final : public AudioBackend {
 public:
  FakeDevices(std::vector<std::string> inputs, std::vector<std::string> outputs) {
    for (auto& n : inputs) in_.push_back({std::move(n), true});
    for (auto& n : outputs) out_.push_back({std::move(n), true});
  }

  std::vector<DeviceInfo> ListInputDevices() override { return list(in_); }
  std::vector<DeviceInfo> ListOutputDevices() override { return list(out_); }

  base::Result<std::unique_ptr<AudioIO>> Open(int input, int output) override {
    std::lock_guard lock(mu_);
    ++opens_;
    const int in = resolveLocked(in_, input);
    const int out = resolveLocked(out_, output);
    if (in < 0 && out < 0) return ErrNoAudioDevice;
    auto audio = std::make_unique<FakeAudio>(*this, ++serial_, in, out);
    live_.push_back(audio.get());
    return std::unique_ptr<AudioIO>(std::move(audio));
  }

  // A frame for every open microphone whose device is present.
  void Speak(const Frame& f) {
    {
      std::lock_guard lock(mu_);
      for (FakeAudio* a : live_) {
        if (!a->closed_ && a->in_ >= 0 && in_[static_cast<std::size_t>(a->in_)].present) a->mic_.push_back(f);
      }
    }
    cv_.notify_all();
  }
  // Frames a microphone has not read yet, over all open devices.
  std::size_t Unread() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (FakeAudio* a : live_) n += a->closed_ ? 0 : a->mic_.size();
    return n;
  }

  void SetInputPresent(std::size_t i, bool present) {
    std::lock_guard lock(mu_);
    in_[i].present = present;
  }
  void SetOutputPresent(std::size_t i, bool present) {
    std::lock_guard lock(mu_);
    out_[i].present = present;
  }

  // Playback queue model: drained by the clock unless drained by hand.
  void DrainByHand() {
    std::lock_guard lock(mu_);
    byHand_ = true;
  }
  void Drain(int frames) {
    std::lock_guard lock(mu_);
    queued_ = std::max(0, queued_ - frames);
  }

  std::vector<Played> PlayedFrames() {
    std::lock_guard lock(mu_);
    return played_;
  }
  std::size_t PlayedCount() {
    std::lock_guard lock(mu_);
    return played_.size();
  }
  std::uint64_t Dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  int Opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  // Open device pairs that were not closed yet.
  int OpenNow() {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(live_.begin(), live_.end(), [](FakeAudio* a) { return !a->closed_; }));
  }
  // The input device index of the newest open pair, -1 for none.
  int CurrentInput() {
    std::lock_guard lock(mu_);
    for (auto it = live_.rbegin(); it != live_.rend(); ++it) {
      if (!(*it)->closed_) return (*it)->in_;
    }
    return -1;
  }
  int CurrentOutput() {
    std::lock_guard lock(mu_);
    for (auto it = live_.rbegin(); it != live_.rend(); ++it) {
      if (!(*it)->closed_) return (*it)->out_;
    }
    return -1;
  }

 private:
  friend class FakeAudio;
  struct device {
    std::string name;
    bool present = true;
  };

  static std::vector<DeviceInfo> list(const std::vector<device>& devs) {
    std::vector<DeviceInfo> out{{kDefaultDeviceID, std::string(kDefaultDeviceName)}};
    for (std::size_t i = 0; i < devs.size(); ++i) {
      if (devs[i].present) out.push_back({static_cast<int>(i), devs[i].name});
    }
    return out;
  }
  // A requested device that is missing falls back to the default, which is
  // the first present device.
  static int resolveLocked(const std::vector<device>& devs, int id) {
    if (id >= 0 && static_cast<std::size_t>(id) < devs.size() && devs[static_cast<std::size_t>(id)].present)
      return id;
    for (std::size_t i = 0; i < devs.size(); ++i) {
      if (devs[i].present) return static_cast<int>(i);
    }
    return -1;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<device> in_, out_;
  std::vector<FakeAudio*> live_;  // owned by the engine; entries stay after Close
  std::vector<Played> played_;
  int serial_ = 0;
  int opens_ = 0;
  std::uint64_t dropped_ = 0;
  int queued_ = 0;
  bool byHand_ = false;
  base::TimePoint lastDrain_ = base::Now();
};

inline base::Error FakeAudio::Close() {
  {
    std::lock_guard lock(m_.mu_);
    closed_ = true;
    m_.live_.erase(std::remove(m_.live_.begin(), m_.live_.end(), this), m_.live_.end());
  }
  m_.cv_.notify_all();
  return {};
}

inline bool FakeAudio::HasMic() {
  std::lock_guard lock(m_.mu_);
  return in_ >= 0;
}

inline bool FakeAudio::HasSpeaker() {
  std::lock_guard lock(m_.mu_);
  return out_ >= 0;
}

inline base::Result<Frame> FakeAudio::ReadPCM(const base::Token& token) {
  std::unique_lock lock(m_.mu_);
  for (;;) {
    if (token.Cancelled()) return token.Err();
    if (closed_) return base::ErrCanceled;
    // A device that was pulled out delivers nothing, frames or not.
    const bool present = in_ >= 0 && m_.in_[static_cast<std::size_t>(in_)].present;
    if (present && !mic_.empty()) {
      const Frame f = mic_.front();
      mic_.pop_front();
      return f;
    }
    m_.cv_.wait_for(lock, token.stop_token(), std::chrono::milliseconds(10), [] { return false; });
  }
}

inline base::Error FakeAudio::WritePCM(std::span<const std::int16_t> samples) {
  if (samples.empty()) return {};
  std::lock_guard lock(m_.mu_);
  if (closed_ || out_ < 0) return {};
  const base::TimePoint now = base::Now();
  if (!m_.out_[static_cast<std::size_t>(out_)].present) {
    track_.refused(now);
    return {};
  }
  if (!m_.byHand_) {
    const auto ticks = static_cast<int>((now - m_.lastDrain_) / kFrameDuration);
    if (ticks > 0) {
      m_.queued_ = std::max(0, m_.queued_ - ticks);
      m_.lastDrain_ += ticks * kFrameDuration;
    }
  }
  if (m_.queued_ >= kPlaybackBuffers) {
    ++m_.dropped_;
    track_.refused(now);
    return {};
  }
  ++m_.queued_;
  track_.accepted(now);
  Played p{serial_, out_, {}, now};
  std::copy_n(samples.begin(), std::min(samples.size(), kFrameSamples), p.pcm.begin());
  m_.played_.push_back(p);
  return {};
}

inline base::Error FakeAudio::SwitchInput(int id) {
  std::lock_guard lock(m_.mu_);
  if (closed_) return {};
  in_ = FakeDevices::resolveLocked(m_.in_, id);
  mic_.clear();
  if (in_ < 0) return ErrNoMicrophone;
  return {};
}

inline base::Error FakeAudio::SwitchOutput(int id) {
  std::lock_guard lock(m_.mu_);
  if (closed_) return {};
  out_ = FakeDevices::resolveLocked(m_.out_, id);
  track_.reset();
  return {};
}

inline std::optional<base::TimePoint> FakeAudio::OutputStalledSince() {
  std::lock_guard lock(m_.mu_);
  return track_.stalledSince();
}

}  // namespace voice::testing
