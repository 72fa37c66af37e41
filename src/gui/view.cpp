#include "gui/view.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "gui/audio_panel.h"
#include "gui/profile.h"
#include "gui/texts.h"
#include "wire/room.h"

namespace gui {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool IsSlider(HitKind kind) {
  return kind == HitKind::hitPeerVolume || kind == HitKind::hitMasterVolume || kind == HitKind::hitThreshold;
}

// "«name»" inside one of the two confirmation questions.
std::string Quoted(std::string_view before, std::string_view name, std::string_view after) {
  std::string text(before);
  text += "«";
  text += name;
  text += "»";
  text += after;
  return text;
}

}  // namespace

View::View(RoomsBackend& rooms, voice::Controls& voice, Shell& shell, int dpi)
    : rooms_(rooms), voice_(voice), shell_(shell), dpi_(UsableDPI(dpi)) {}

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
         bannerInfo(state_.roomNotice, *selected).show;
}

void View::applyView() {
  const bool selected = !Blank(rooms_.SelectedID());
  state_.currentView = !state_.addRoomMode && selected ? Screen::viewRoom : Screen::viewRoomForm;
  if (state_.currentView == Screen::viewRoom && selectedRoomSnapshot(&selected_)) {
    if (selected_.Phase == rooms::RoomPhase::kConnected) {
      shell_.SetChatInput(true, "Написать сообщение…");
    } else {
      shell_.SetChatInput(false, "Чат доступен после подключения…");
    }
  }
  layoutNativeControls();
  shell_.Repaint();
}

void View::layoutNativeControls(std::int32_t width, std::int32_t height) {
  state_.clientWidth = width;
  state_.clientHeight = height;
  bool banner = false;
  if (state_.currentView == Screen::viewRoom && selectedRoomSnapshot(&selected_))
    banner = bannerShown(&selected_);
  shell_.PlaceEdits(placeEdits(width, height, dpi_, state_.currentView, banner, state_.nickDialogOpen,
                               state_.audioPanelOpen));
}

bool View::addHit(const Rect& rc, HitKind kind, std::string_view id, int idx) {
  if (zone_count_ == zones_.size()) zones_.emplace_back();
  HitZone& zone = zones_[zone_count_++];
  zone.rc = rc;
  zone.kind = kind;
  zone.id.assign(id);
  zone.idx = idx;
  return kind == state_.hoverKind && id == state_.hoverID;
}

const HitZone* View::hitTest(std::int32_t x, std::int32_t y) const {
  for (std::size_t i = zone_count_; i-- > 0;) {
    if (zones_[i].rc.Contains(x, y)) return &zones_[i];
  }
  return nullptr;
}

// --- mouse -----------------------------------------------------------------

void View::applySlider(std::int32_t x) {
  if (state_.dragKind == HitKind::hitThreshold) {
    voice_.SetThresholdHandlePosition(meterPctFromX(state_.dragRect, x, dpi_));
    return;
  }
  const int pct = sliderPctFromX(state_.dragRect, x, dpi_);
  if (state_.dragKind == HitKind::hitMasterVolume) {
    voice_.SetMasterVolume(pct);
  } else if (state_.dragKind == HitKind::hitPeerVolume && !state_.dragID.empty()) {
    voice_.SetPeerVolume(state_.dragID, pct);
  }
}

void View::OnMouseMove(std::int32_t x, std::int32_t y) {
  if (!state_.mouseTracked) {
    shell_.TrackMouseLeave();
    state_.mouseTracked = true;
  }
  if (state_.dragKind != HitKind::none) {
    applySlider(x);
    shell_.Repaint();
    return;
  }
  const HitZone* zone = hitTest(x, y);
  const HitKind kind = zone != nullptr ? zone->kind : HitKind::none;
  const std::string_view id = zone != nullptr ? std::string_view(zone->id) : std::string_view();
  if (kind != state_.hoverKind || id != state_.hoverID) {
    state_.hoverKind = kind;
    state_.hoverID.assign(id);
    shell_.Repaint();
  }
}

void View::OnLButtonDown(std::int32_t x, std::int32_t y) {
  const HitZone* zone = hitTest(x, y);
  if (zone == nullptr) return;
  // A slider under an open device list only closes the list.
  if (IsSlider(zone->kind) && state_.deviceListFor == HitKind::none) {
    state_.dragKind = zone->kind;
    state_.dragID = zone->id;
    state_.dragRect = zone->rc;
    shell_.CaptureMouse(true);
    applySlider(x);
    shell_.Repaint();
    return;
  }
  // The click may repaint and so rebuild the zones: act on a copy.
  const HitZone clicked = *zone;
  handleClick(clicked);
}

void View::OnLButtonUp() {
  if (state_.dragKind == HitKind::none) return;
  state_.dragKind = HitKind::none;
  state_.dragID.clear();
  shell_.CaptureMouse(false);
  shell_.Repaint();
}

void View::OnRButtonUp(std::int32_t x, std::int32_t y) {
  if (state_.nickDialogOpen || state_.audioPanelOpen) return;
  const HitZone* zone = hitTest(x, y);
  if (zone == nullptr || zone->id.empty()) return;
  if (zone->kind == HitKind::hitRoomRow || zone->kind == HitKind::hitRoomRemove) {
    const std::string id = zone->id;
    showRoomContextMenu(id, x, y);
  }
}

void View::OnMouseWheel(int delta) {
  if (state_.currentView != Screen::viewRoom || state_.nickDialogOpen || state_.audioPanelOpen) return;
  const auto step = static_cast<std::int32_t>(static_cast<std::int64_t>(delta) * scale(60) / 120);
  state_.chatScroll = std::max<std::int32_t>(state_.chatScroll + step, 0);
  shell_.Repaint();
}

void View::OnMouseLeave() {
  state_.mouseTracked = false;
  if (state_.hoverKind != HitKind::none) {
    state_.hoverKind = HitKind::none;
    state_.hoverID.clear();
    shell_.Repaint();
  }
}

void View::OnTimer(int id) {
  switch (id) {
    case kTimerSelfIPCopied:
      shell_.StopTimer(kTimerSelfIPCopied);
      state_.selfIPCopied = false;
      shell_.Repaint();
      break;
    case kTimerPeerIPCopied:
      shell_.StopTimer(kTimerPeerIPCopied);
      state_.copiedPeerID.clear();
      shell_.Repaint();
      break;
    case kTimerVoiceMeter:
      onVoiceMeterTick();
      break;
    default:
      break;
  }
}

void View::CloseOverlays() {
  closeAudioPanel();
  closeNickModal();
}

// --- keyboard --------------------------------------------------------------

bool View::OnKeyDown(int key, EditId focus) {
  const bool dialog = state_.nickDialogOpen;
  const bool panel = state_.audioPanelOpen;
  const bool form = state_.currentView == Screen::viewRoomForm && !panel && !dialog;
  const bool room = state_.currentView == Screen::viewRoom && !panel && !dialog;
  switch (key) {
    case kKeyReturn:
      if (dialog && focus == EditId::Nick) {
        saveNickModal();
        return true;
      }
      if (room && focus == EditId::ChatInput) {
        onSendChat();
        return true;
      }
      if (form && focus == EditId::RoomName) {
        const std::string name(base::TrimSpace(shell_.EditText(EditId::RoomName)));
        if (Blank(shell_.EditText(EditId::Password)) && wire::PasswordRequired(name)) {
          shell_.Focus(EditId::Password);
          return true;
        }
      }
      if (form && (focus == EditId::RoomName || focus == EditId::Password)) {
        onJoinRoom();
        return true;
      }
      return false;
    case kKeyEscape:
      if (dialog) {
        closeNickModal();
        return true;
      }
      if (panel && state_.deviceListFor != HitKind::none) {
        closeDeviceList();
        shell_.Repaint();
        return true;
      }
      if (panel) {
        closeAudioPanel();
        return true;
      }
      if (state_.currentView == Screen::viewRoomForm && !Blank(rooms_.SelectedID())) {
        state_.addRoomMode = false;
        state_.formError.clear();
        applyView();
        return true;
      }
      return false;
    case kKeyTab:
      if (form && focus == EditId::RoomName) {
        shell_.Focus(EditId::Password);
        return true;
      }
      if (form && focus == EditId::Password) {
        shell_.Focus(EditId::RoomName);
        return true;
      }
      return false;
    default:
      return false;
  }
}

// --- clicks and actions ----------------------------------------------------

void View::handleClick(const HitZone& zone) {
  if (state_.nickDialogOpen) {
    if (zone.kind == HitKind::hitDialogBackdrop || zone.kind == HitKind::hitDialogCancel) closeNickModal();
    if (zone.kind == HitKind::hitDialogSave) saveNickModal();
    return;
  }
  if (handleAudioClick(zone)) return;
  switch (zone.kind) {
    case HitKind::hitPower:
      onPowerToggle();
      break;
    case HitKind::hitCopySelfIP:
      onCopySelfIP();
      break;
    case HitKind::hitAddRoom:
      onToggleAddRoom();
      break;
    case HitKind::hitRoomRow:
      onSelectRoom(zone.id);
      break;
    case HitKind::hitRoomRemove:
      onRemoveRoomPrompt(zone.id);
      break;
    case HitKind::hitMic:
      onToggleMute();
      break;
    case HitKind::hitSound:
      onToggleDeafen();
      break;
    case HitKind::hitSendChat:
      onSendChat();
      break;
    case HitKind::hitCopyPeerIP:
      onCopyPeerIP(zone.id);
      break;
    case HitKind::hitPeerMute: {
      voice_.SetPeerMuted(zone.id, !voice_.PeerVolume(zone.id).Muted);
      shell_.Repaint();
      break;
    }
    case HitKind::hitGenerateCode:
      if (auto code = wire::GenerateRoomCode()) {
        shell_.SetEditText(EditId::RoomName, *code);
        state_.formError.clear();
        shell_.Repaint();
      }
      break;
    case HitKind::hitTogglePassword:
      state_.passwordVisible = !state_.passwordVisible;
      shell_.SetPasswordMasked(!state_.passwordVisible);
      shell_.Repaint();
      break;
    case HitKind::hitCreateRoom:
      onCreateRoom();
      break;
    case HitKind::hitJoinRoom:
      onJoinRoom();
      break;
    case HitKind::hitBack:
      if (!rooms_.SelectedID().empty()) {
        state_.addRoomMode = false;
        state_.formError.clear();
        applyView();
      }
      break;
    case HitKind::hitNickname:
      openNickModal();
      break;
    default:
      break;
  }
}

void View::leaveInBackground(const std::string& id) {
  shell_.RunInBackground([&rooms = rooms_, id] { (void)rooms.LeaveRoom(id); });
}

void View::onPowerToggle() {
  const std::string id = rooms_.SelectedID();
  if (Blank(id)) {
    state_.addRoomMode = true;
    applyView();
    shell_.Focus(EditId::RoomName);
    return;
  }
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  state_.roomNotice.clear();
  if (room.Active()) {
    leaveInBackground(id);
    shell_.Repaint();
    return;
  }
  state_.addRoomMode = false;
  if (auto err = rooms_.ConnectSavedRoom(id)) {
    base::log::Warn("room connect failed", {{"room", id}, {"err", err}});
    state_.roomNotice = friendlyReason(err);
  }
  applyView();
}

void View::onToggleAddRoom() {
  if (state_.currentView == Screen::viewRoom || Blank(rooms_.SelectedID())) {
    state_.addRoomMode = true;
    state_.formError.clear();
    applyView();
    shell_.Focus(EditId::RoomName);
    return;
  }
  state_.addRoomMode = false;
  state_.formError.clear();
  applyView();
}

void View::submitRoomForm(bool create) {
  const std::string name(base::TrimSpace(shell_.EditText(EditId::RoomName)));
  const std::string password = shell_.EditText(EditId::Password);
  if (auto err = validateRoomForm(name, password)) {
    state_.formError = friendlyReason(err);
  } else if (auto failed = create ? rooms_.CreateRoom(name, password) : rooms_.JoinRoom(name, password)) {
    base::log::Warn(create ? "room create failed" : "room join failed", {{"room", name}, {"err", failed}});
    state_.formError = friendlyReason(failed);
  } else {
    state_.formError.clear();
    state_.roomNotice.clear();
    shell_.SetEditText(EditId::Password, "");
    state_.addRoomMode = false;
  }
  applyView();
}

void View::onSelectRoom(const std::string& id) {
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  state_.roomNotice.clear();
  state_.formError.clear();
  state_.addRoomMode = false;
  state_.chatScroll = 0;
  if (room.Active() || room.Phase == rooms::RoomPhase::kDeleted) {
    rooms_.SelectRoom(id);
  } else if (auto err = rooms_.ConnectSavedRoom(id)) {
    base::log::Warn("room connect failed", {{"room", id}, {"err", err}});
    state_.roomNotice = friendlyReason(err);
  }
  applyView();
}

void View::onCopySelfIP() {
  RoomSnapshot room;
  if (!selectedRoomSnapshot(&room)) return;
  const std::string address = extractIP(room.CIDR);
  if (address.empty()) return;
  shell_.CopyToClipboard(address);
  state_.selfIPCopied = true;
  shell_.StartTimer(kTimerSelfIPCopied, kCopiedMs);
  shell_.Repaint();
}

void View::onCopyPeerIP(const std::string& id) {
  RoomSnapshot room;
  if (!selectedRoomSnapshot(&room)) return;
  for (const auto& peer : room.Peers) {
    if (peer.ID != id) continue;
    if (peer.IP.empty()) return;
    shell_.CopyToClipboard(peer.IP);
    state_.copiedPeerID = id;
    shell_.StartTimer(kTimerPeerIPCopied, kCopiedMs);
    shell_.Repaint();
    return;
  }
}

void View::onRemoveRoomPrompt(const std::string& id) {
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  if (!shell_.Confirm(Quoted("Убрать комнату ", room.DisplayName, " из списка?"))) return;
  state_.roomNotice.clear();
  shell_.RunInBackground([&rooms = rooms_, id] { (void)rooms.RemoveRoom(id); });
}

void View::onDeleteRoomPrompt(const std::string& id) {
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  if (!room.IsCreator) {
    onRemoveRoomPrompt(id);
    return;
  }
  if (!shell_.Confirm(Quoted("Удалить комнату ", room.DisplayName, "?\nВсе участники будут отключены.")))
    return;
  state_.roomNotice.clear();
  shell_.RunInBackground([&rooms = rooms_, id] { (void)rooms.DeleteRoom(id); });
}

void View::onToggleMute() {
  (void)voice_.ToggleMute();
  applyView();
}

void View::onToggleDeafen() {
  (void)voice_.ToggleDeafen();
  applyView();
}

void View::onSendChat() {
  const std::string id = rooms_.SelectedID();
  if (id.empty()) return;
  const std::string text(base::TrimSpace(shell_.EditText(EditId::ChatInput)));
  if (text.empty()) return;
  if (auto err = rooms_.SendChat(id, text)) {
    base::log::Warn("chat send failed", {{"room", id}, {"err", err}});
    state_.roomNotice = std::string(kTextSendFailedPrefix) + friendlyReason(err);
  } else {
    state_.roomNotice.clear();
    shell_.SetEditText(EditId::ChatInput, "");
  }
  applyView();
}

void View::showRoomContextMenu(const std::string& id, std::int32_t x, std::int32_t y) {
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  std::vector<MenuItem> items = {{1, room.Active() ? "Отключиться" : "Подключиться"},
                                 {2, "Копировать название"},
                                 {0, ""},
                                 {3, "Убрать из списка"}};
  if (room.IsCreator) items.push_back({4, "Удалить комнату для всех"});
  switch (shell_.PopupMenu(items, x, y)) {
    case 1:
      if (room.Active()) {
        leaveInBackground(id);
      } else {
        onSelectRoom(id);
      }
      break;
    case 2:
      shell_.CopyToClipboard(room.DisplayName);
      break;
    case 3:
      onRemoveRoomPrompt(id);
      break;
    case 4:
      onDeleteRoomPrompt(id);
      break;
    default:
      break;
  }
}

void View::openNickModal() {
  closeAudioPanel();
  state_.nickDialogOpen = true;
  shell_.SetEditText(EditId::Nick, nickname_);
  layoutNativeControls();
  shell_.Focus(EditId::Nick);
  shell_.Repaint();
}

void View::closeNickModal() {
  if (!state_.nickDialogOpen) return;
  state_.nickDialogOpen = false;
  layoutNativeControls();
  shell_.Repaint();
}

void View::saveNickModal() {
  nickname_ = sanitizeNickname(shell_.EditText(EditId::Nick));
  (void)saveProfileNickname(profile_path_, nickname_);
  rooms_.SetNickname(nickname_);
  closeNickModal();
}

}  // namespace gui
