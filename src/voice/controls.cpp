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

userControls::userControls(std::filesystem::path settings_path, std::shared_ptr<PushToTalkKey> key)
    : key_(std::move(key)), path_(std::move(settings_path)), settings_(LoadSettings(path_)) {
  sensitivity_.store(settings_.Sensitivity);
  ptt_.store(settings_.PushToTalk);
  talkKey_.store(settings_.TalkKey);
}

bool userControls::toggleMute() { return flip(muted_); }

bool userControls::toggleDeafen() { return flip(deafened_); }

void userControls::setMaster(int volume) {
  deafened_.store(false);
  master_.store(std::clamp(volume, 0, kVolumeMax));
}

void userControls::setPushToTalk(bool on) {
  ptt_.store(on);
  persist();
}

void userControls::setTalkKey(Key key) {
  if (!IsTalkKey(key)) return;
  talkKey_.store(key);
  persist();
}

void userControls::setSensitivity(int sensitivity) {
  sensitivity_.store(std::clamp(sensitivity, kSensitivityMin, kSensitivityMax));
  persist();
}

int userControls::sensitivity() const {
  return std::clamp(sensitivity_.load(), kSensitivityMin, kSensitivityMax);
}

std::string userControls::inputDevice() {
  std::lock_guard lock(mu_);
  return settings_.InputDevice;
}

std::string userControls::outputDevice() {
  std::lock_guard lock(mu_);
  return settings_.OutputDevice;
}

void userControls::setInputDevice(const std::string& name) {
  std::lock_guard lock(mu_);
  settings_.InputDevice = name.empty() ? std::string(kDefaultDeviceName) : name;
}

void userControls::setOutputDevice(const std::string& name) {
  std::lock_guard lock(mu_);
  settings_.OutputDevice = name.empty() ? std::string(kDefaultDeviceName) : name;
}

Settings userControls::settings() {
  Settings s;
  {
    std::lock_guard lock(mu_);
    s = settings_;
  }
  s.Sensitivity = sensitivity();
  s.PushToTalk = ptt_.load();
  s.TalkKey = talkKey_.load();
  return s;
}

void userControls::setSettingsPath(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  path_ = path;
}

void userControls::persist() {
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
