// The sound system as the engine uses it: fresh device lists, saved names
// resolved to device numbers, opening by saved names with the fall-back to
// the defaults (or through a replaced opener), and the lock that serialises
// device switches.
//
// Not for: who holds the open devices, the preview or a session
// (handover.cpp), or what is done with the frames.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "voice/audio.h"

namespace voice {

using OpenAudioFunc = std::function<base::Result<std::unique_ptr<AudioIO>>()>;

class devicePort {
 public:
  explicit devicePort(std::shared_ptr<AudioBackend> backend) : backend_(std::move(backend)) {}

  std::vector<DeviceInfo> inputs() { return backend_->ListInputDevices(); }
  std::vector<DeviceInfo> outputs() { return backend_->ListOutputDevices(); }
  int resolveInput(const std::string& name) { return ResolveDevice(name, inputs()); }
  int resolveOutput(const std::string& name) { return ResolveDevice(name, outputs()); }

  // An empty function restores opening by saved names.
  void setOpener(OpenAudioFunc opener);
  // The devices of these saved names, or the defaults when they cannot be
  // opened; with a replaced opener, whatever it opens.
  base::Result<std::unique_ptr<AudioIO>> open(const std::string& input, const std::string& output);

  // Held while a device of the session or the preview is switched (the
  // panel's choice, the session's watchdog), so that two switches never
  // interleave.
  std::mutex& switchLock() { return switchMu_; }

 private:
  const std::shared_ptr<AudioBackend> backend_;
  std::mutex switchMu_;
  // Guards opener_; a leaf.
  std::mutex mu_;
  OpenAudioFunc opener_;
};

}  // namespace voice
