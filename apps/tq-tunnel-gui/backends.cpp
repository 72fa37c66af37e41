#include "backends.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "manager_adapter.h"
#include "services.h"
#include "voice_adapter.h"
#if defined(__linux__)
#include "gui/ptt_linux.h"
#endif

namespace tq_gui {

shell::Backends MakeBackends(client::DeviceFactoryFunc game_device) {
  shell::Backends b;
  voice::EngineOptions options;
  std::function<bool()> push_to_talk_available;
#if defined(__linux__)
  auto key = gui::gtk::NewDesktopPushToTalk();
  options.Key = key;
  push_to_talk_available = [key] { return key->Available(); };
#endif
  auto engine = std::make_shared<voice::Engine>(std::move(options));
  engine->SetOnPeersChanged(
      [](const std::vector<voice::PeerVolumeState>&) { shell::postToMainWindow(shell::msgVoicePeers, 0); });
  b.voice = NewEngineVoice(engine, std::move(push_to_talk_available));
  b.rooms = NewManagerBackend(
      [] {
        shell::requestRefresh();
        NotifyRoomsChanged();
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
