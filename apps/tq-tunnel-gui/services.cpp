#include "services.h"

#include <mutex>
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

// The running reporter, for the settings switch, which the backends write
// before the services exist and on the window's thread.
std::mutex g_mu;
telemetry::Reporter* g_reporter = nullptr;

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
      std::lock_guard lock(g_mu);
      g_reporter = reporter_.get();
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
    {
      std::lock_guard lock(g_mu);
      if (g_reporter == reporter_.get()) g_reporter = nullptr;
    }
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

void NotifyTelemetrySwitched() {
  // Under the lock: Close clears the pointer before the reporter goes, and
  // SwitchChanged never blocks.
  std::lock_guard lock(g_mu);
  if (g_reporter != nullptr) g_reporter->SwitchChanged();
}

}  // namespace tq_gui
