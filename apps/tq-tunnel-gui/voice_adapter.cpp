#include "voice_adapter.h"

#include <string>

namespace tq_gui {
namespace {

class EngineVoice : public gui::VoiceBackend {
 public:
  explicit EngineVoice(std::shared_ptr<voice::Engine> engine) : engine_(std::move(engine)) {}
  bool ToggleMute() override { return engine_->ToggleMute(); }
  bool ToggleDeafen() override { return engine_->ToggleDeafen(); }
  bool Muted() const override { return engine_->Muted(); }
  bool Deafened() const override { return engine_->Deafened(); }
  bool Running() const override { return engine_->Running(); }
  bool IsLocalSpeaking() const override { return engine_->IsLocalSpeaking(); }
  double MicLevel() const override { return engine_->MicLevel(); }
  void PeerVolume(std::string_view id, int* volume, bool* muted) const override {
    const auto reading = engine_->PeerVolume(id);
    *volume = reading.Volume;
    *muted = reading.Muted;
  }
  void SetPeerVolume(std::string_view id, int volume) override {
    engine_->SetPeerVolume(std::string(id), volume);
  }
  void SetPeerMuted(std::string_view id, bool muted) override {
    engine_->SetPeerMuted(std::string(id), muted);
  }
  bool IsPeerSpeaking(std::string_view id) const override { return engine_->IsPeerSpeaking(id); }
  void StopPreview() override { engine_->StopPreview(); }

 private:
  std::shared_ptr<voice::Engine> engine_;
};

}  // namespace

std::unique_ptr<gui::VoiceBackend> NewEngineVoice(std::shared_ptr<voice::Engine> engine) {
  return std::make_unique<EngineVoice>(std::move(engine));
}

}  // namespace tq_gui
