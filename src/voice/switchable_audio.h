// What every sound backend decides alike: a microphone and a speaker, each
// behind a lock of its own so that switching one leaves the other running, a
// Close that ends both for good, and the report of stalled playback. A
// backend supplies only the platform's opening and closing of a direction.
//
// Not for: reading and writing frames, which is the platform's own.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/time.h"
#include "voice/audio.h"

namespace voice {

class switchableAudio : public AudioIO, public DeviceSwitcher, public PlaybackProgress {
 public:
  switchableAudio() = default;
  switchableAudio(const switchableAudio&) = delete;
  switchableAudio& operator=(const switchableAudio&) = delete;

  // Opens the speaker, then the microphone; false when neither opened.
  bool open(int input, int output);

  base::Error Close() final;
  base::Error SwitchInput(int id) final;
  base::Error SwitchOutput(int id) final;
  std::optional<base::TimePoint> OutputStalledSince() final;

 protected:
  // The hooks are gone by the time this destructor runs, so the backend's
  // destructor calls Close itself.
  ~switchableAudio() override = default;

  // Each runs with its direction's lock held. Opening falls back to the
  // default device when `id` cannot be opened and leaves the direction
  // closed when neither can; closing a closed direction does nothing.
  virtual void openInputLocked(int id) = 0;
  virtual void closeInputLocked() = 0;
  virtual bool inputOpenLocked() const = 0;
  virtual void openOutputLocked(int id) = 0;
  virtual void closeOutputLocked() = 0;
  virtual bool outputOpenLocked() const = 0;

  // The two are never held together.
  std::mutex& inputLock() { return inMu_; }
  std::mutex& outputLock() { return outMu_; }
  bool closed() const { return closed_.load(); }
  // With the output lock held.
  playbackTracker& trackerLocked() { return track_; }

 private:
  std::atomic<bool> closed_{false};
  // Guards the backend's input fields.
  std::mutex inMu_;
  // Guards track_ and the backend's output fields.
  std::mutex outMu_;
  playbackTracker track_;
};

}  // namespace voice
