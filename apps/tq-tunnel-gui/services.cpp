#include "services.h"

#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/log.h"
#include "gui/telemetry_state.h"
#include "gui/texts.h"
#include "telemetry/telemetry.h"
#include "updater/updater.h"

namespace tq_gui {
namespace {

class AppServices : public ProgramServices {
 public:
  AppServices(const gui::RoomsBackend& rooms, ServiceHooks hooks)
      : rooms_(rooms), hooks_(std::move(hooks)), root_(base::Token::Root()) {}
  ~AppServices() override { Close(ExitKind::Immediate); }
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  void Start() override {
    updater::Options options;
    options.OnExit = hooks_.on_update_started;
    options.GameRoomActive = [this] {
      std::vector<gui::RoomSnapshot> snapshots;
      rooms_.Snapshots(&snapshots);
      return gui::gameRoomActive(snapshots);
    };
    updater_ = updater::StartBackground(root_, std::move(options));

    reporter_ = telemetry::NewReporter(
        gui::kAppVersion, "", {}, base::Duration{0}, [this] { return summary(); }, nullptr);
    if (reporter_->Enabled()) {
      reporter_->Start(root_);
    } else {
      base::log::Info("telemetry off");
    }
  }

  void RoomsChanged() override {
    if (reporter_ == nullptr || !reporter_->Enabled()) return;
    const telemetry::StateSnapshot s = summary();
    reporter_->NotifyStateChange(s.InRoom, s.RoomCount, s.PeersCount, s.RouteType, s.RTTMs, s.VoiceActive);
  }

  // The "exit" record first, while the tasks still run; then every task is
  // cancelled and joined (the reporter's own, the updater's, and the HTTP
  // workers of their clients).
  void Close(ExitKind how) override {
    if (how == ExitKind::Orderly && reporter_ != nullptr) reporter_->Stop();
    root_.Cancel();
    updater_.reset();
    reporter_.reset();
  }

 private:
  telemetry::StateSnapshot summary() const {
    return gui::collectTelemetryState(&rooms_, hooks_.voice_active && hooks_.voice_active());
  }

  const gui::RoomsBackend& rooms_;
  const ServiceHooks hooks_;
  const base::Token root_;
  std::unique_ptr<updater::Background> updater_;
  std::unique_ptr<telemetry::Reporter> reporter_;
};

}  // namespace

std::unique_ptr<ProgramServices> NewServices(const gui::RoomsBackend& rooms, ServiceHooks hooks) {
  return std::make_unique<AppServices>(rooms, std::move(hooks));
}

}  // namespace tq_gui
