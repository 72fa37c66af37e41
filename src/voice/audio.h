// The sound devices as the voice engine sees them: a microphone that yields
// 20 ms frames and a speaker that takes them (AudioIO), optionally switchable
// per direction (DeviceSwitcher), and the platform's device lists and opener
// (AudioBackend). winmm implements it on Windows (audio_windows.cpp), ALSA on
// Linux (audio_alsa_linux.cpp); tests bring their own.
//
// Not for: what is done with the frames (engine.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "voice/api.h"
#include "voice/constants.h"
#include "voice/frame.h"

namespace voice {

inline constexpr base::ErrorCode ErrNoAudioDevice{"voice: no audio device available"};
inline constexpr base::ErrorCode ErrNoMicrophone{"voice: no microphone available"};

// An open pair of devices. Either direction may be missing: without a
// microphone ReadPCM waits until cancelled or closed, without a speaker
// WritePCM accepts and drops frames. Every operation may be called from any
// thread; ReadPCM by one task at a time.
class AudioIO {
 public:
  virtual ~AudioIO() = default;
  // Acts once; also ends a blocked ReadPCM (with base::ErrCanceled).
  virtual base::Error Close() = 0;
  virtual bool HasMic() = 0;
  virtual bool HasSpeaker() = 0;
  // The next captured frame; the token's error when it fires first.
  virtual base::Result<Frame> ReadPCM(const base::Token& token) = 0;
  // Queues one frame (up to 320 samples, padded with silence) and never
  // waits for the device; a frame the device has no room for is dropped.
  virtual base::Error WritePCM(std::span<const std::int16_t> samples) = 0;
};

// Optional capability of an AudioIO: replace one direction while the other
// keeps running. A device that cannot be opened falls back to the default.
class DeviceSwitcher {
 public:
  virtual ~DeviceSwitcher() = default;
  // ErrNoMicrophone when no capture device could be opened at all.
  virtual base::Error SwitchInput(int id) = 0;
  // Succeeds even when no playback device results.
  virtual base::Error SwitchOutput(int id) = 0;
};

// Optional capability of an AudioIO: how playback is getting on, so that a
// device that stopped taking frames (a headset pulled out) is noticed.
class PlaybackProgress {
 public:
  virtual ~PlaybackProgress() = default;
  // The time of the last frame the device accepted, when a later frame had
  // to be dropped for want of room; nothing while playback keeps up.
  virtual std::optional<base::TimePoint> OutputStalledSince() = 0;
};

// Bookkeeping of PlaybackProgress that every backend shares; the owner
// serialises the calls (its output lock).
class playbackTracker {
 public:
  void accepted(base::TimePoint now) {
    lastAccepted_ = now;
    refused_ = false;
  }
  void refused(base::TimePoint now) {
    if (!refused_ && lastAccepted_ == base::TimePoint{}) lastAccepted_ = now;
    refused_ = true;
  }
  void reset() { *this = playbackTracker(); }
  std::optional<base::TimePoint> stalledSince() const {
    if (!refused_) return std::nullopt;
    return lastAccepted_;
  }

 private:
  base::TimePoint lastAccepted_{};
  bool refused_ = false;
};

// The platform's sound system: fresh device lists, each beginning with the
// default entry, and an opener by device number (-1: the default).
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual std::vector<DeviceInfo> ListInputDevices() = 0;
  virtual std::vector<DeviceInfo> ListOutputDevices() = 0;
  // ErrNoAudioDevice when neither direction could be opened; nothing is
  // left open then.
  virtual base::Result<std::unique_ptr<AudioIO>> Open(int input, int output) = 0;
};

// winmm on Windows, ALSA on Linux.
std::shared_ptr<AudioBackend> PlatformAudio();

// The platform's lists and openers, as free functions.
std::vector<DeviceInfo> ListInputDevices();
std::vector<DeviceInfo> ListOutputDevices();
base::Result<std::unique_ptr<AudioIO>> openAudioDevices(int input, int output);
base::Result<std::unique_ptr<AudioIO>> OpenDefaultAudio();

// The device number of a saved name: the empty name and the default entry's
// name give -1, otherwise the first entry of `devices` with exactly that
// name and a non-negative ID; no match gives -1.
[[nodiscard]] int ResolveDevice(std::string_view name, const std::vector<DeviceInfo>& devices);

}  // namespace voice
