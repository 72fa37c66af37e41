// The shared half of the sound backends (switchable_audio.h).
#include "voice/switchable_audio.h"

namespace voice {

bool switchableAudio::open(int input, int output) {
  bool any = false;
  {
    std::lock_guard lock(outMu_);
    openOutputLocked(output);
    any = outputOpenLocked();
  }
  std::lock_guard lock(inMu_);
  openInputLocked(input);
  return any || inputOpenLocked();
}

base::Error switchableAudio::Close() {
  // Set before either lock is taken: a switch already running finishes and its device is closed
  // below, while a later one sees the flag. A second Close returns at once.
  if (closed_.exchange(true)) return {};
  {
    std::lock_guard lock(inMu_);
    closeInputLocked();
  }
  std::lock_guard lock(outMu_);
  closeOutputLocked();
  return {};
}

base::Error switchableAudio::SwitchInput(int id) {
  std::lock_guard lock(inMu_);
  // Tested under the lock, or a switch that waited for Close could open a device that nothing
  // closes afterwards.
  if (closed_.load()) return {};
  closeInputLocked();
  openInputLocked(id);
  if (!inputOpenLocked()) return ErrNoMicrophone;
  return {};
}

base::Error switchableAudio::SwitchOutput(int id) {
  std::lock_guard lock(outMu_);
  if (closed_.load()) return {};
  closeOutputLocked();
  openOutputLocked(id);
  return {};
}

std::optional<base::TimePoint> switchableAudio::OutputStalledSince() {
  std::lock_guard lock(outMu_);
  return track_.stalledSince();
}

}  // namespace voice
