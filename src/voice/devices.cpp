// Opening the saved devices and resolving their names.
#include "voice/devices.h"

#include <utility>

namespace voice {

int ResolveDevice(std::string_view name, const std::vector<DeviceInfo>& devices) {
  if (name.empty() || name == kDefaultDeviceName) return kDefaultDeviceID;
  for (const DeviceInfo& d : devices) {
    // Entries with a negative ID never match; of two equal names the first listed wins.
    if (d.ID >= 0 && d.Name == name) return d.ID;
  }
  return kDefaultDeviceID;
}

void devicePort::setOpener(OpenAudioFunc opener) {
  std::lock_guard lock(mu_);
  opener_ = std::move(opener);
}

base::Result<std::unique_ptr<AudioIO>> devicePort::open(const std::string& input, const std::string& output) {
  OpenAudioFunc opener;
  {
    // Copied out so that the opener runs without mu_ held.
    std::lock_guard lock(mu_);
    opener = opener_;
  }
  if (opener) return opener();
  const int in_id = resolveInput(input);
  const int out_id = resolveOutput(output);
  auto opened = backend_->Open(in_id, out_id);
  // If either id was not the default, a failure moves both to the defaults; otherwise a retry
  // would repeat the same call.
  if (opened || (in_id == kDefaultDeviceID && out_id == kDefaultDeviceID)) return opened;
  return backend_->Open(kDefaultDeviceID, kDefaultDeviceID);
}

}  // namespace voice
