#include "backends.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/app_dirs.h"
#include "base/cancel.h"
#include "gui/settings.h"
#include "manager_adapter.h"
#include "nat/session.h"
#include "voice/engine.h"
#if defined(__linux__)
#include "gui/ptt_linux.h"
#endif

namespace tq_gui {

shell::Backends MakeBackends(std::function<void()> on_rooms_changed, client::DeviceFactoryFunc game_device) {
  shell::Backends b;
  voice::EngineOptions options;
#if defined(__linux__)
  // X11's raw input or the desktop portal; the audio panel asks the engine
  // whether either is there.
  options.Key = gui::gtk::NewDesktopPushToTalk();
#endif
  auto engine = std::make_shared<voice::Engine>(std::move(options));
  engine->SetOnPeersChanged(
      [](const std::vector<voice::PeerVolumeState>&) { shell::postToMainWindow(shell::msgVoicePeers, 0); });
  b.voice = engine;  // the window speaks to the engine's own face
  const std::filesystem::path app_dir = base::AppConfigDir();
  b.settings = std::make_unique<gui::FileSettings>(
      app_dir, [](std::string_view bootstrap, std::chrono::milliseconds timeout) {
        return nat::ProbeServer(base::Token::Root().WithTimeout(timeout), bootstrap, timeout);
      });
  b.rooms = NewManagerBackend(
      app_dir,
      [on_rooms_changed = std::move(on_rooms_changed)] {
        shell::requestRefresh();
        if (on_rooms_changed) on_rooms_changed();
      },
      engine,
      [](int state) {
        shell::voiceActive.store(state != 0);
        shell::postToMainWindow(shell::msgVoiceState, static_cast<std::uintptr_t>(state));
      },
      std::move(game_device));
  return b;
}

}  // namespace tq_gui
