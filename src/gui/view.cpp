/*
 * Derives what the window shows from the selected room, the settings and the flags in state_.
 * applyView is the common way to make a change visible: it refreshes the server label, picks the
 * screen, sets up the chat input, re-places the edits, updates the remembered room and asks for a
 * repaint. Text changes come in through onEditChanged, which tells a pasted invite from typing.
 * Painting records hit zones through addHit, and hitTest later finds the one under the mouse.
 */
#include "gui/view.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/build_settings.h"
#include "gui/audio_panel.h"
#include "gui/invite.h"
#include "gui/profile.h"
#include "gui/texts.h"
#include "wire/room.h"

namespace gui {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

View::View(RoomsBackend& rooms, voice::Controls& voice, Shell& shell, int dpi)
    : rooms_(rooms), voice_(voice), shell_(shell), dpi_(UsableDPI(dpi)) {}

void View::SetSettings(SettingsBackend* settings) {
  // Held as a plain pointer, not owned. Null is allowed: the label falls back to the default host,
  // tracking is off and the last room is empty.
  settings_ = settings;
  refreshServerStatus();
  track_last_room_ = settings_ != nullptr && settings_->ReconnectLastRoom();
  last_room_ = settings_ != nullptr ? settings_->LastRoom() : std::string();
}

void View::SetDPI(int dpi) {
  dpi_ = UsableDPI(dpi);
  wrap_.dpi = 0;  // every cached height was measured with the old fonts
  applyView();
}

bool View::selectedRoomSnapshot(RoomSnapshot* out) const {
  const std::string id = rooms_.SelectedID();
  if (Blank(id)) return false;
  return rooms_.Snapshot(id, out);
}

bool View::bannerShown(const RoomSnapshot* selected) const {
  return state_.currentView == Screen::viewRoom && selected != nullptr &&
         bannerInfo(state_.roomNotice, *selected, serverLabel()).show;
}

void View::applyView() {
  refreshServerStatus();
  const bool selected = !Blank(rooms_.SelectedID());
  // addRoomMode wins over a selection: with a room selected and addRoomMode true, the form still
  // shows. The layout below reads currentView, so it is set first.
  state_.currentView = !state_.addRoomMode && selected ? Screen::viewRoom : Screen::viewRoomForm;
  if (state_.currentView == Screen::viewRoom && selectedRoomSnapshot(&selected_)) {
    chat_enabled_ = selected_.Phase == rooms::RoomPhase::kConnected;
    if (chat_enabled_) {
      shell_.SetChatInput(true, "Написать сообщение…");
    } else {
      shell_.SetChatInput(false, "Чат доступен после подключения…");
    }
  }
  layoutNativeControls();
  takeServerAnswer();
  trackLastRoom();
  shell_.Repaint();
}

void View::trackLastRoom() {
  if (settings_ == nullptr || !track_last_room_) return;
  rooms_.Snapshots(&snapshots_);
  bool known = false;
  for (const RoomSnapshot& room : snapshots_) {
    // The game room with its session open: the one to come back to.
    const bool in = room.ActiveGame &&
                    (room.Phase == rooms::RoomPhase::kWaiting || room.Phase == rooms::RoomPhase::kConnected);
    if (in && room.ID != last_room_) {
      setLastRoom(room.ID);
      return;
    }
    // A remembered room that is merely disconnected stays known; one marked deleted, or gone from
    // the list, is forgotten after the loop.
    if (room.ID == last_room_) known = room.Phase != rooms::RoomPhase::kDeleted;
  }
  if (!known && !last_room_.empty()) setLastRoom("");
}

void View::setLastRoom(std::string_view id) {
  if (settings_ == nullptr || id == last_room_) return;
  // Set before the write, so a failed save is logged once and not tried again at each applyView
  // for the same id.
  last_room_ = std::string(id);
  if (auto err = settings_->SetLastRoom(id)) base::log::Warn("last room not remembered", {{"err", err}});
}

void View::onStartup() {
  if (settings_ == nullptr || !settings_->ReconnectLastRoom()) return;
  const std::string id = settings_->LastRoom();
  RoomSnapshot room;
  if (id.empty() || !rooms_.Snapshot(id, &room) || room.Active()) return;
  std::string password;
  // An empty password stops the connect only when the room's name says that one is needed.
  if (!rooms_.RoomPassword(id, &password) || (password.empty() && wire::PasswordRequired(room.DisplayName))) {
    base::log::Info("last room not connected: its password is not saved", {{"room", id}});
    return;
  }
  base::log::Info("connecting the last room", {{"room", id}});
  state_.addRoomMode = false;
  state_.chatScroll = 0;
  if (auto err = rooms_.ConnectSavedRoom(id)) {
    base::log::Warn("room connect failed", {{"room", id}, {"err", err}});
    state_.roomNotice = friendlyReason(err, serverLabel());
  }
  applyView();
}

void View::onEditChanged(EditId id) {
  if (id != EditId::RoomName) return;
  const std::string text = shell_.EditText(EditId::RoomName);
  const std::string before = std::exchange(room_name_seen_, text);
  if (text == before) return;
  if (!state_.formHint.empty()) {
    state_.formHint.clear();
    shell_.Repaint();
  }
  // What the change put in: typing adds one character at a time; a paste
  // (or a drop) adds more at once.
  std::size_t prefix = 0;
  while (prefix < before.size() && prefix < text.size() && before[prefix] == text[prefix]) ++prefix;
  // The suffix must not reach back into the prefix. For "aa" turned into "aaa" the prefix takes 2
  // and the suffix is capped at 0, so one "a" counts as inserted; uncapped, 3 - 2 - 2 would wrap
  // around.
  std::size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < text.size() - prefix &&
         before[before.size() - 1 - suffix] == text[text.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::string_view inserted = std::string_view(text).substr(prefix, text.size() - prefix - suffix);
  if (base::RuneCount(inserted) < 2) return;
  // The field cuts what does not fit: a cut invite would give another
  // password.
  if (Utf16Length(text) >= kRoomFieldLimit) return;
  auto invite = FindInvite(text);
  if (!invite) return;
  // Setting the field counts as a change too. With the seen text already equal to the room, that
  // call returns early instead of checking it as a paste.
  room_name_seen_ = invite->room;
  shell_.SetEditText(EditId::RoomName, invite->room);
  shell_.SetEditText(EditId::Password, invite->password);
  state_.formError.clear();
  state_.formHint = base::Format(kFormatInviteFilled, invite->room);
  base::log::Info("invite pasted", {{"room", invite->room}});
  shell_.Repaint();
}

void View::refreshServerStatus() {
  server_status_ = settings_ != nullptr ? settings_->Server() : ServerStatus{};
  server_label_ =
      server_status_.inUse.empty() ? std::string(config::kDefaultServerHost) : server_status_.inUse;
}

void View::layoutNativeControls(std::int32_t width, std::int32_t height) {
  state_.clientWidth = width;
  state_.clientHeight = height;
  bool banner = false;
  if (state_.currentView == Screen::viewRoom && selectedRoomSnapshot(&selected_))
    banner = bannerShown(&selected_);
  placement_ = placeEdits(width, height, dpi_, state_.currentView, banner, state_.nickDialogOpen,
                          state_.audioPanelOpen, state_.settingsTab == SettingsTab::server);
  shell_.PlaceEdits(placement_);
  keepFocusVisible();
}

bool View::addHit(const Rect& rc, HitKind kind, std::string_view id, int idx) {
  // Slots are reused: zone_count_ marks the live ones, and assign can keep a string's buffer. The
  // reference is taken after the vector may have grown.
  if (zone_count_ == zones_.size()) zones_.emplace_back();
  HitZone& zone = zones_[zone_count_++];
  zone.rc = rc;
  zone.kind = kind;
  zone.id.assign(id);
  zone.idx = idx;
  return kind == state_.hoverKind && id == state_.hoverID;
}

const HitZone* View::hitTest(std::int32_t x, std::int32_t y) const {
  // Backwards, so the zone recorded last wins: if zones 3 and 7 both contain the point, 7 is
  // returned. The pointer holds only until zones are recorded again.
  for (std::size_t i = zone_count_; i-- > 0;) {
    if (zones_[i].rc.Contains(x, y)) return &zones_[i];
  }
  return nullptr;
}

}  // namespace gui
