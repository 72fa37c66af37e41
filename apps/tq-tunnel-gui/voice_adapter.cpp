/*
 * Lets the window drive the voice engine through gui::VoiceBackend. Calls are forwarded straight
 * to the shared engine, and the adapter keeps no copy of its state, so each read reflects what the
 * engine reports at that moment. The engine's result types are converted to the window's own on
 * the way back. Push-to-talk availability is the one answer that comes from elsewhere, a callback
 * given at construction.
 */
#include "voice_adapter.h"

#include <string>
#include <vector>

namespace tq_gui {
namespace {

class EngineVoice : public gui::VoiceBackend {
 public:
  EngineVoice(std::shared_ptr<voice::Engine> engine, std::function<bool()> push_to_talk_available)
      : engine_(std::move(engine)), push_to_talk_available_(std::move(push_to_talk_available)) {}
  bool ToggleMute() override { return engine_->ToggleMute(); }
  bool ToggleDeafen() override { return engine_->ToggleDeafen(); }
  bool Muted() const override { return engine_->Muted(); }
  bool Deafened() const override { return engine_->Deafened(); }
  bool Running() const override { return engine_->Running(); }
  bool IsLocalSpeaking() const override { return engine_->IsLocalSpeaking(); }
  double MicLevel() const override { return engine_->MicLevel(); }
  // One engine reading fills both results, so volume and mute belong together; neither pointer may
  // be null.
  void PeerVolume(std::string_view id, int* volume, bool* muted) const override {
    const auto reading = engine_->PeerVolume(id);
    *volume = reading.Volume;
    *muted = reading.Muted;
  }
  // The id is copied into a string of its own here and in SetPeerMuted, while the read calls pass
  // the view on as it is.
  void SetPeerVolume(std::string_view id, int volume) override {
    engine_->SetPeerVolume(std::string(id), volume);
  }
  void SetPeerMuted(std::string_view id, bool muted) override {
    engine_->SetPeerMuted(std::string(id), muted);
  }
  bool IsPeerSpeaking(std::string_view id) const override { return engine_->IsPeerSpeaking(id); }
  void StopPreview() override { engine_->StopPreview(); }

  // The values are matched by position, so their order must follow the fields of
  // gui::VoiceSettings.
  gui::VoiceSettings Settings() const override {
    const voice::Settings stored = engine_->Settings();
    return {stored.InputDevice, stored.OutputDevice, stored.Sensitivity, stored.PushToTalk};
  }
  std::vector<gui::AudioDevice> InputDevices() const override { return Copy(engine_->InputDevices()); }
  std::vector<gui::AudioDevice> OutputDevices() const override { return Copy(engine_->OutputDevices()); }
  void SetInputDevice(const std::string& name) override { engine_->SetInputDevice(name); }
  void SetOutputDevice(const std::string& name) override { engine_->SetOutputDevice(name); }
  int Sensitivity() const override { return engine_->Sensitivity(); }
  void SetThresholdHandlePosition(int position) override { engine_->SetThresholdHandlePosition(position); }
  int MasterVolume() const override { return engine_->MasterVolume(); }
  void SetMasterVolume(int volume) override { engine_->SetMasterVolume(volume); }
  bool PushToTalk() const override { return engine_->PushToTalk(); }
  void SetPushToTalk(bool on) override { engine_->SetPushToTalk(on); }
  // The empty check comes first because calling an empty std::function throws; without a callback
  // the answer is true.
  bool PushToTalkAvailable() const override { return !push_to_talk_available_ || push_to_talk_available_(); }
  bool MicAvailable() const override { return engine_->MicAvailable(); }
  bool PreviewActive() const override { return engine_->PreviewActive(); }
  void StartPreview(bool loopback) override { engine_->StartPreview(loopback); }
  bool PreviewLoopback() const override { return engine_->PreviewLoopback(); }
  void SetPreviewLoopback(bool on) override { engine_->SetPreviewLoopback(on); }

 private:
  // Keeps the engine's order and carries over just the id and name, so the window's lists do not
  // depend on voice::DeviceInfo.
  static std::vector<gui::AudioDevice> Copy(const std::vector<voice::DeviceInfo>& devices) {
    std::vector<gui::AudioDevice> out;
    out.reserve(devices.size());
    for (const auto& d : devices) out.push_back({d.ID, d.Name});
    return out;
  }

  // Shared ownership keeps the engine alive at least as long as this adapter.
  std::shared_ptr<voice::Engine> engine_;
  std::function<bool()> push_to_talk_available_;
};

}  // namespace

std::unique_ptr<gui::VoiceBackend> NewEngineVoice(std::shared_ptr<voice::Engine> engine,
                                                  std::function<bool()> push_to_talk_available) {
  return std::make_unique<EngineVoice>(std::move(engine), std::move(push_to_talk_available));
}

}  // namespace tq_gui
