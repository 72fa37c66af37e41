// The user's voice controls and their persistence.
#include "voice/controls.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace voice {
namespace {

bool flip(std::atomic<bool>& flag) {
  bool was = flag.load();
  while (!flag.compare_exchange_weak(was, !was)) {
  }
  return !was;
}

}  // namespace

controls::controls(std::filesystem::path settings_path, std::shared_ptr<PushToTalkKey> key)
    : key_(std::move(key)), path_(std::move(settings_path)), settings_(LoadSettings(path_)) {
  sensitivity_.store(settings_.Sensitivity);
  ptt_.store(settings_.PushToTalk);
}

bool controls::toggleMute() { return flip(muted_); }

bool controls::toggleDeafen() { return flip(deafened_); }

void controls::setMaster(int volume) {
  deafened_.store(false);
  master_.store(std::clamp(volume, 0, kVolumeMax));
}

void controls::setPushToTalk(bool on) {
  ptt_.store(on);
  persist();
}

void controls::setSensitivity(int sensitivity) {
  sensitivity_.store(std::clamp(sensitivity, kSensitivityMin, kSensitivityMax));
  persist();
}

int controls::sensitivity() const {
  return std::clamp(sensitivity_.load(), kSensitivityMin, kSensitivityMax);
}

std::string controls::inputDevice() {
  std::lock_guard lock(mu_);
  return settings_.InputDevice;
}

std::string controls::outputDevice() {
  std::lock_guard lock(mu_);
  return settings_.OutputDevice;
}

void controls::setInputDevice(const std::string& name) {
  std::lock_guard lock(mu_);
  settings_.InputDevice = name.empty() ? std::string(kDefaultDeviceName) : name;
}

void controls::setOutputDevice(const std::string& name) {
  std::lock_guard lock(mu_);
  settings_.OutputDevice = name.empty() ? std::string(kDefaultDeviceName) : name;
}

Settings controls::settings() {
  Settings s;
  {
    std::lock_guard lock(mu_);
    s = settings_;
  }
  s.Sensitivity = sensitivity();
  s.PushToTalk = ptt_.load();
  return s;
}

void controls::setSettingsPath(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  path_ = path;
}

void controls::persist() {
  std::filesystem::path path;
  {
    std::lock_guard lock(mu_);
    path = path_;
  }
  if (base::Error err = SaveSettings(path, settings())) {
    base::log::Warn("voice: cannot save settings", {{"err", err}});
  }
}

}  // namespace voice
