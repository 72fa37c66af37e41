#include "backends.h"

#include <memory>

#include "gui/fake_backend.h"
#ifdef TQ_GUI_HAVE_ROOMS
#include "manager_adapter.h"
#endif
#ifdef TQ_GUI_HAVE_VOICE
#include "voice_adapter.h"
#endif

namespace tq_gui {
namespace {

#ifndef TQ_GUI_HAVE_ROOMS
inline constexpr base::ErrorCode ErrNoManager{"rooms: this build has no rooms manager"};

// Until the rooms manager is part of the program: no rooms, and every room
// operation says it could not connect.
class NoRooms : public gui::RoomsBackend {
 public:
  std::string SelectedID() const override { return {}; }
  bool Snapshot(std::string_view, gui::RoomSnapshot*) const override { return false; }
  void Snapshots(std::vector<gui::RoomSnapshot>* out) const override { out->clear(); }
  void ChatEntries(std::string_view, std::vector<gui::ChatLine>* out) const override { out->clear(); }
  base::Error CreateRoom(std::string_view, std::string_view) override { return ErrNoManager; }
  base::Error JoinRoom(std::string_view, std::string_view) override { return ErrNoManager; }
  base::Error ConnectSavedRoom(std::string_view) override { return ErrNoManager; }
  void SelectRoom(std::string_view) override {}
  base::Error SendChat(std::string_view, std::string_view) override { return ErrNoManager; }
  void SetNickname(std::string_view) override {}
  base::Error LeaveRoom(std::string_view) override { return ErrNoManager; }
  base::Error RemoveRoom(std::string_view) override { return ErrNoManager; }
  base::Error DeleteRoom(std::string_view) override { return ErrNoManager; }
  void CloseAll() override {}
};
#endif

}  // namespace

gui::win::Backends MakeBackends(client::DeviceFactoryFunc game_device) {
  gui::win::Backends b;
  std::shared_ptr<client::VoiceEngine> engine;
#ifdef TQ_GUI_HAVE_VOICE
  auto voice_engine = std::make_shared<voice::Engine>(voice::EngineOptions{});
  voice_engine->SetOnPeersChanged([](const std::vector<voice::PeerVolumeState>&) {
    gui::win::postToMainWindow(gui::win::msgVoicePeers, 0);
  });
  engine = voice_engine;
  b.voice = NewEngineVoice(voice_engine);
#else
  // Player volumes and mutes kept in memory; nothing is heard without the
  // voice engine.
  b.voice = std::make_unique<gui::FakeVoice>();
#endif
#ifdef TQ_GUI_HAVE_ROOMS
  b.rooms = NewManagerBackend(
      gui::win::requestRefresh, engine,
      [](int state) {
        gui::win::voiceActive.store(state != 0);
        gui::win::postToMainWindow(gui::win::msgVoiceState, static_cast<WPARAM>(state));
      },
      std::move(game_device));
#else
  (void)engine;
  (void)game_device;
  b.rooms = std::make_unique<NoRooms>();
#endif
  return b;
}

}  // namespace tq_gui
