#include "backends.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/app_dirs.h"
#include "base/cancel.h"
#include "gui/settings.h"
#include "manager_adapter.h"
#include "nat/session.h"
#include "voice/engine.h"

namespace tq_gui {

gui::win::Backends MakeBackends(std::function<void()> on_rooms_changed,
                                client::DeviceFactoryFunc game_device) {
  gui::win::Backends b;
  auto engine = std::make_shared<voice::Engine>(voice::EngineOptions{});
  engine->SetOnPeersChanged([](const std::vector<voice::PeerVolumeState>&) {
    gui::win::postToMainWindow(gui::win::msgVoicePeers, 0);
  });
  b.voice = engine;  // the window speaks to the engine's own face
  const std::filesystem::path app_dir = base::AppConfigDir();
  b.settings = std::make_unique<gui::FileSettings>(
      app_dir, [](std::string_view bootstrap, std::chrono::milliseconds timeout) {
        return nat::ProbeServer(base::Token::Root().WithTimeout(timeout), bootstrap, timeout);
      });
  b.rooms = NewManagerBackend(
      app_dir,
      [on_rooms_changed = std::move(on_rooms_changed)] {
        gui::win::requestRefresh();
        if (on_rooms_changed) on_rooms_changed();
      },
      engine,
      [](int state) {
        gui::win::voiceActive.store(state != 0);
        gui::win::postToMainWindow(gui::win::msgVoiceState, static_cast<WPARAM>(state));
      },
      std::move(game_device));
  return b;
}

}  // namespace tq_gui
