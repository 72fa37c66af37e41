/*
 * Puts a rooms::Manager behind the window's gui::RoomsBackend interface. Calls go straight to the
 * manager; what comes back is translated, with snapshots and chat entries copied field by field
 * into the gui types and errors passed through MapError. Queries fill an object the caller
 * supplies, which may still hold the result of an earlier call, so each has its own rule for what
 * happens to old contents. The adapter keeps no room state of its own.
 */
#include "manager_adapter.h"

#include "gui/settings.h"
#include "gui/texts.h"
#include "rooms/constants.h"
#include "rooms/manager.h"
#include "rooms/saved.h"

namespace tq_gui {
namespace {

// Gives a manager error the gui identity that the window tests for, keeping its text. Only the
// text is carried over, so test the result against the gui identities, not the rooms or chat ones.
// The first match wins, an unlisted error passes unchanged, and an empty error stays empty, which
// lets callers wrap a call without checking for success.
base::Error MapError(base::Error err) {
  if (!err) return err;
  if (base::Is(err, rooms::ErrTooManyActive)) return base::Error::Wrap(err.String(), gui::ErrMaxRooms);
  if (base::Is(err, rooms::ErrNotCreator)) return base::Error::Wrap(err.String(), gui::ErrNotCreator);
  if (base::Is(err, rooms::ErrRoomNotFound)) return base::Error::Wrap(err.String(), gui::ErrRoomNotFound);
  if (base::Is(err, rooms::ErrPasswordUnreadable)) {
    return base::Error::Wrap(err.String(), gui::ErrPasswordUnreadable);
  }
  if (base::Is(err, chat::ErrTooLong)) return base::Error::Wrap(err.String(), gui::ErrMessageTooLong);
  return err;
}

// Snapshots calls this on elements left from an earlier call, so a field not assigned here would
// keep another room's or an older value. A field added to the gui type needs its line here as
// well.
void CopySnapshot(const rooms::RoomSnapshot& from, gui::RoomSnapshot* to) {
  to->ID = from.ID;
  to->DisplayName = from.DisplayName;
  to->HasPassword = from.HasPassword;
  to->IsCreator = from.IsCreator;
  to->Phase = from.Phase;
  to->Error = from.Error;
  // The cast cuts towards zero and does not round: a ping of 12.9 ms becomes 12, and one of 0.4 ms
  // becomes 0.
  to->Ping = std::chrono::duration_cast<std::chrono::milliseconds>(from.Ping);
  to->Role = from.Role;
  to->CIDR = from.CIDR;
  to->ActiveGame = from.ActiveGame;
  to->Peers = from.Peers;
}

class ManagerBackend : public gui::RoomsBackend {
 public:
  ManagerBackend(std::filesystem::path app_dir, std::function<void()> on_change,
                 std::shared_ptr<client::VoiceEngine> voice, client::VoiceEngine::StateFunc on_voice_state,
                 client::DeviceFactoryFunc game_device) {
    rooms::ManagerConfig cfg;
    // A function rather than a finished configuration: the settings in app_dir are looked up
    // whenever the manager calls it, not once at construction.
    cfg.BaseConfig = [app_dir = std::move(app_dir)] { return gui::DesktopBaseConfig(app_dir); };
    cfg.Voice = std::move(voice);
    cfg.OnVoiceState = std::move(on_voice_state);
    cfg.GameDeviceFactory = std::move(game_device);
    cfg.StorePath = rooms::DefaultStorePath().string();
    cfg.OnChange = std::move(on_change);
    manager_ = std::make_unique<rooms::Manager>(std::move(cfg));
  }

  std::string SelectedID() const override { return manager_->SelectedID(); }
  bool Snapshot(std::string_view id, gui::RoomSnapshot* out) const override {
    auto room = manager_->Room(id);
    // An unknown id leaves *out untouched, so the result must be checked before *out is read.
    if (room == nullptr) return false;
    CopySnapshot(room->Snapshot(), out);
    return true;
  }
  void Snapshots(std::vector<gui::RoomSnapshot>* out) const override {
    const auto all = manager_->Snapshots();
    // Resized without clearing, so existing elements are reused: with three old entries and two
    // rooms, the third is dropped and the first two are overwritten.
    out->resize(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) CopySnapshot(all[i], &(*out)[i]);
  }
  void ChatEntries(std::string_view id, std::vector<gui::ChatLine>* out) const override {
    // Cleared before the lookup, so that an unknown id yields an empty list and not the lines of
    // the room asked for before.
    out->clear();
    auto room = manager_->Room(id);
    if (room == nullptr) return;
    // One copy of the log serves both the size and the loop, so a line arriving meanwhile cannot
    // make them disagree.
    const auto entries = room->Chat()->Entries();
    out->resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      gui::ChatLine& line = (*out)[i];
      line.Seq = entries[i].Seq;
      line.Timestamp = entries[i].Timestamp;
      line.Sender = entries[i].Sender;
      line.Text = entries[i].Text;
      line.System = entries[i].System;
      line.Own = entries[i].Own;
      line.History = entries[i].History;
    }
  }
  base::Error CreateRoom(std::string_view name, std::string_view password) override {
    auto r = manager_->CreateRoom(name, password);
    // The value of a successful result is dropped; the window gets an empty error for success and
    // a mapped one otherwise.
    return r ? base::Error() : MapError(r.error());
  }
  base::Error JoinRoom(std::string_view name, std::string_view password) override {
    auto r = manager_->JoinRoom(name, password);
    return r ? base::Error() : MapError(r.error());
  }
  base::Error ConnectSavedRoom(std::string_view id) override {
    auto r = manager_->ConnectSavedRoom(id);
    return r ? base::Error() : MapError(r.error());
  }
  void SelectRoom(std::string_view id) override { manager_->SelectRoom(id); }
  base::Error SendChat(std::string_view id, std::string_view text) override {
    return MapError(manager_->SendChat(id, text));
  }
  void SetNickname(std::string_view name) override { manager_->SetNickname(name); }
  base::Error LeaveRoom(std::string_view id) override { return MapError(manager_->LeaveRoom(id)); }
  base::Error RemoveRoom(std::string_view id) override { return MapError(manager_->RemoveRoom(id)); }
  base::Error DeleteRoom(std::string_view id) override { return MapError(manager_->DeleteRoom(id)); }
  // Program::close calls this before it destroys the backend, while the voice engine still exists.
  void CloseAll() override { manager_->CloseAll(); }
  bool RoomPassword(std::string_view id, std::string* out) const override {
    auto password = manager_->RoomPassword(id);
    // The caller learns only that no password can be had, not why, and *out keeps its old value.
    if (!password) return false;
    *out = std::move(*password);
    return true;
  }
  base::Error ClearHistory(std::string_view id) override { return MapError(manager_->ClearHistory(id)); }

 private:
  std::unique_ptr<rooms::Manager> manager_;
};

}  // namespace

// The class stays private to this source, so callers depend on the interface alone and own the
// manager through the returned pointer.
std::unique_ptr<gui::RoomsBackend> NewManagerBackend(std::filesystem::path app_dir,
                                                     std::function<void()> on_change,
                                                     std::shared_ptr<client::VoiceEngine> voice,
                                                     client::VoiceEngine::StateFunc on_voice_state,
                                                     client::DeviceFactoryFunc game_device) {
  return std::make_unique<ManagerBackend>(std::move(app_dir), std::move(on_change), std::move(voice),
                                          std::move(on_voice_state), std::move(game_device));
}

}  // namespace tq_gui
