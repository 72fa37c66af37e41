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

// What the change callback, which runs on the room sessions' threads, may
// reach; set while the reporter runs.
std::mutex g_mu;
std::shared_ptr<telemetry::Reporter> g_reporter;
const gui::RoomsBackend* g_rooms = nullptr;

class AppServices : public shell::Services {
 public:
  explicit AppServices(gui::RoomsBackend& rooms) : root_(base::Token::Root()) {
    updater::Options options;
    options.OnExit = [] { shell::postToMainWindow(shell::msgUpdaterExit, 0); };
    options.GameRoomActive = [&rooms] {
      std::vector<gui::RoomSnapshot> snapshots;
      rooms.Snapshots(&snapshots);
      return gui::gameRoomActive(snapshots);
    };
    updater_ = updater::StartBackground(root_, std::move(options));

    const gui::RoomsBackend* backend = &rooms;
    std::shared_ptr<telemetry::Reporter> reporter = telemetry::NewReporter(
        gui::kAppVersion, "", {}, base::Duration{0},
        [backend] { return gui::collectTelemetryState(backend, shell::voiceActive.load()); }, nullptr);
    if (reporter->Enabled()) {
      reporter->Start(root_);
      std::lock_guard lock(g_mu);
      g_reporter = reporter;
      g_rooms = backend;
    } else {
      base::log::Info("telemetry off");
    }
    reporter_ = std::move(reporter);
  }

  // After an orderly exit Stop has run; after the immediate shutdown the
  // tasks are only cancelled and joined, without the "exit" record.
  ~AppServices() override {
    Detach();
    root_.Cancel();
  }
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  void Stop() override {
    Detach();
    reporter_->Stop();
    root_.Cancel();
  }
  void Cancel() override { root_.Cancel(); }

 private:
  // The change callback reaches the reporter no more.
  static void Detach() {
    std::lock_guard lock(g_mu);
    g_reporter.reset();
    g_rooms = nullptr;
  }

  base::Token root_;
  std::unique_ptr<updater::Background> updater_;
  std::shared_ptr<telemetry::Reporter> reporter_;
};

}  // namespace

std::unique_ptr<shell::Services> StartServices(gui::RoomsBackend& rooms) {
  return std::make_unique<AppServices>(rooms);
}

void NotifyRoomsChanged() {
  std::shared_ptr<telemetry::Reporter> reporter;
  const gui::RoomsBackend* rooms = nullptr;
  {
    std::lock_guard lock(g_mu);
    reporter = g_reporter;
    rooms = g_rooms;
  }
  if (reporter == nullptr) return;
  const telemetry::StateSnapshot s = gui::collectTelemetryState(rooms, shell::voiceActive.load());
  reporter->NotifyStateChange(s.InRoom, s.RoomCount, s.PeersCount, s.RouteType, s.RTTMs, s.VoiceActive);
}

}  // namespace tq_gui
