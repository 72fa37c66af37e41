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

bool IsSlider(HitKind kind) {
  return kind == HitKind::hitPeerVolume || kind == HitKind::hitMasterVolume || kind == HitKind::hitThreshold;
}

// Zones that Tab never stops at: backdrops and cards, the list's body, a
// row's "×" (it shows only under the mouse; the row's menu has the same),
// and chat lines.
bool Focusable(HitKind kind) {
  switch (kind) {
    case HitKind::none:
    case HitKind::hitRoomRemove:
    case HitKind::hitDialogBackdrop:
    case HitKind::hitDialogBody:
    case HitKind::hitPanelBackdrop:
    case HitKind::hitPanelBody:
    case HitKind::hitDeviceList:
    case HitKind::hitChatLine:
    case HitKind::hitChatMenu:
      return false;
    default:
      return true;
  }
}

bool InDialog(HitKind kind) { return kind == HitKind::hitDialogCancel || kind == HitKind::hitDialogSave; }

bool InPanel(HitKind kind) {
  switch (kind) {
    case HitKind::hitPanelClose:
    case HitKind::hitInputDevice:
    case HitKind::hitOutputDevice:
    case HitKind::hitThreshold:
    case HitKind::hitPushToTalk:
    case HitKind::hitPushToTalkKey:
    case HitKind::hitMicTest:
    case HitKind::hitMasterVolume:
    case HitKind::hitSettingsTab:
    case HitKind::hitServerCheck:
    case HitKind::hitSettingsSwitch:
      return true;
    default:
      return false;
  }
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

void View::SetSettings(SettingsBackend* settings) {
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
    if (room.ID == last_room_) known = room.Phase != rooms::RoomPhase::kDeleted;
  }
  if (!known && !last_room_.empty()) setLastRoom("");
}

void View::setLastRoom(std::string_view id) {
  if (settings_ == nullptr || id == last_room_) return;
  last_room_ = std::string(id);
  if (auto err = settings_->SetLastRoom(id)) base::log::Warn("last room not remembered", {{"err", err}});
}

void View::onStartup() {
  if (settings_ == nullptr || !settings_->ReconnectLastRoom()) return;
  const std::string id = settings_->LastRoom();
  RoomSnapshot room;
  if (id.empty() || !rooms_.Snapshot(id, &room) || room.Active()) return;
  std::string password;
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
  // A chat line only has a menu: no hover, no hand cursor.
  if (zone != nullptr && zone->kind == HitKind::hitChatLine) zone = nullptr;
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
  // The left button is never taken as the push-to-talk key: a click ends
  // the wait for one, and on the key field that is all it does.
  if (state_.talkKeyCapture) {
    const bool own_field = zone != nullptr && zone->kind == HitKind::hitPushToTalkKey;
    cancelTalkKeyCapture();
    if (own_field) return;
  }
  // An open chat line menu takes the click: its entry copies, anything else
  // only closes it.
  if (!state_.chatMenuSeq.empty()) {
    if (zone != nullptr && zone->kind == HitKind::hitChatMenuCopy) copyChatLine(state_.chatMenuSeq);
    if (zone == nullptr || zone->kind != HitKind::hitChatMenu) closeChatLineMenu();
    return;
  }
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
  closeChatLineMenu();
  const HitZone* zone = hitTest(x, y);
  if (zone == nullptr || zone->id.empty()) return;
  if (zone->kind == HitKind::hitRoomRow || zone->kind == HitKind::hitRoomRemove) {
    const std::string id = zone->id;
    showRoomContextMenu(id, x, y);
  } else if (zone->kind == HitKind::hitChatLine) {
    const std::string seq = zone->id;
    showChatLineMenu(seq, x, y);
  }
}

void View::OnMouseWheel(int delta) {
  if (state_.currentView != Screen::viewRoom || state_.nickDialogOpen || state_.audioPanelOpen) return;
  closeChatLineMenu();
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
    case kTimerInviteCopied:
      shell_.StopTimer(kTimerInviteCopied);
      state_.inviteCopied = false;
      shell_.Repaint();
      break;
    default:
      break;
  }
}

void View::CloseOverlays() {
  closeAudioPanel();
  closeNickModal();
}

void View::onHiddenToTray() {
  CloseOverlays();
  if (settings_ == nullptr || settings_->TrayNoticeShown()) return;
  shell_.ShowTrayNotice(kTextTrayNoticeTitle, kTextTrayNotice);
  settings_->SetTrayNoticeShown();
}

// --- keyboard focus ----------------------------------------------------------

void View::focusInitial() {
  state_.focusKind = HitKind::none;
  state_.focusID.clear();
  if (placement_.Shown(EditId::RoomName) && !state_.nickDialogOpen && !state_.audioPanelOpen) {
    shell_.Focus(EditId::RoomName);
  }
  shell_.Repaint();
}

bool View::focusableNow(HitKind kind) const {
  if (state_.audioPanelOpen && state_.deviceListFor != HitKind::none) return kind == HitKind::hitDeviceItem;
  if (!state_.chatMenuSeq.empty()) return kind == HitKind::hitChatMenuCopy;
  if (!Focusable(kind) || kind == HitKind::hitDeviceItem) return false;
  if (state_.nickDialogOpen) return InDialog(kind);
  if (InDialog(kind)) return false;
  return state_.audioPanelOpen == InPanel(kind);
}

std::vector<FocusStop> View::focusOrder() const {
  const bool dialog = state_.nickDialogOpen;
  const bool panel = state_.audioPanelOpen;
  std::vector<FocusStop> stops;
  if (panel && state_.deviceListFor != HitKind::none) {
    // An open list keeps the keyboard to its entries.
    for (const HitZone& z : hitZones()) {
      if (z.kind == HitKind::hitDeviceItem) stops.push_back({z.kind, z.id, EditId::None, z.rc});
    }
    return stops;
  }
  for (const HitZone& z : hitZones()) {
    if (focusableNow(z.kind)) stops.push_back({z.kind, z.id, EditId::None, z.rc});
  }
  for (int i = 1; i < kEditCount; ++i) {
    const auto id = static_cast<EditId>(i);
    if (!placement_.Shown(id)) continue;
    if (id == EditId::ChatInput && !chat_enabled_) continue;
    stops.push_back({HitKind::none, {}, id, placement_.At(id)});
  }
  // Columns (sidebar, centre, players) unless an overlay holds the keys;
  // in a column, rows top to bottom: a stop whose top lies above the
  // bottom of the row's first stop belongs to that row.
  const Layout l = computeLayout(state_.clientWidth, state_.clientHeight, dpi_, false);
  const bool columns = !dialog && !panel && state_.chatMenuSeq.empty();
  const auto column = [&](const FocusStop& f) {
    if (!columns) return 0;
    const std::int32_t cx = (f.rc.Left + f.rc.Right) / 2;
    if (cx < l.sidebarWidth) return 0;
    if (state_.currentView == Screen::viewRoom && cx >= l.playersLeft) return 2;
    return 1;
  };
  std::stable_sort(stops.begin(), stops.end(), [&](const FocusStop& a, const FocusStop& b) {
    const int ca = column(a), cb = column(b);
    if (ca != cb) return ca < cb;
    return a.rc.Top < b.rc.Top;
  });
  std::size_t row = 0;
  for (std::size_t i = 1; i <= stops.size(); ++i) {
    if (i < stops.size() && column(stops[i]) == column(stops[row]) && stops[i].rc.Top < stops[row].rc.Bottom)
      continue;
    std::stable_sort(stops.begin() + static_cast<std::ptrdiff_t>(row),
                     stops.begin() + static_cast<std::ptrdiff_t>(i),
                     [](const FocusStop& a, const FocusStop& b) { return a.rc.Left < b.rc.Left; });
    row = i;
  }
  return stops;
}

void View::moveFocus(int step) { moveFocus(step, shell_.FocusedEdit()); }

void View::moveFocus(int step, EditId edit) {
  const std::vector<FocusStop> stops = focusOrder();
  if (stops.empty()) return;
  int at = -1;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    const FocusStop& f = stops[i];
    const bool current = edit != EditId::None
                             ? f.edit == edit
                             : f.edit == EditId::None && f.kind == state_.focusKind &&
                                   f.id == state_.focusID && state_.focusKind != HitKind::none;
    if (current) at = static_cast<int>(i);
  }
  const int n = static_cast<int>(stops.size());
  const int next = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
  const FocusStop& to = stops[static_cast<std::size_t>(next)];
  if (to.edit != EditId::None) {
    state_.focusKind = HitKind::none;
    state_.focusID.clear();
    shell_.Focus(to.edit);
  } else {
    state_.focusKind = to.kind;
    state_.focusID = to.id;
    shell_.Focus(EditId::None);
  }
  shell_.Repaint();
}

void View::keepFocusVisible() {
  const EditId edit = shell_.FocusedEdit();
  if (edit != EditId::None) {
    state_.focusKind = HitKind::none;
    state_.focusID.clear();
    // A hidden edit would still take the keys typed.
    if (!placement_.Shown(edit)) shell_.Focus(EditId::None);
  }
}

bool View::activateFocus() {
  if (state_.focusKind == HitKind::none) return false;
  for (const HitZone& z : hitZones()) {
    if (z.kind != state_.focusKind || z.id != state_.focusID) continue;
    if (IsSlider(z.kind)) return true;
    // The click may repaint and so rebuild the zones: act on a copy.
    const HitZone pressed = z;
    handleClick(pressed);
    return true;
  }
  return false;
}

bool View::nudgeFocusedSlider(int step) {
  switch (state_.focusKind) {
    case HitKind::hitPeerVolume:
      voice_.SetPeerVolume(state_.focusID,
                           std::clamp(voice_.PeerVolume(state_.focusID).Volume + step, 0, 100));
      break;
    case HitKind::hitMasterVolume:
      voice_.SetMasterVolume(std::clamp(voice_.MasterVolume() + step, 0, 100));
      break;
    case HitKind::hitThreshold:
      voice_.SetThresholdHandlePosition(std::clamp(100 - voice_.Sensitivity() + step, 0, 100));
      break;
    default:
      return false;
  }
  shell_.Repaint();
  return true;
}

// --- keyboard --------------------------------------------------------------

bool View::OnKeyDown(int key, EditId focus, bool shift) {
  const bool dialog = state_.nickDialogOpen;
  const bool panel = state_.audioPanelOpen;
  const bool form = state_.currentView == Screen::viewRoomForm && !panel && !dialog;
  const bool room = state_.currentView == Screen::viewRoom && !panel && !dialog;
  // A drawn control with the keyboard: Enter and Space press it, the arrows
  // move a slider.
  if (focus == EditId::None && state_.focusKind != HitKind::none) {
    if ((key == kKeyReturn || key == kKeySpace) && activateFocus()) return true;
    if (key == kKeyLeft && nudgeFocusedSlider(-kSliderKeyStep)) return true;
    if (key == kKeyRight && nudgeFocusedSlider(kSliderKeyStep)) return true;
  }
  switch (key) {
    case kKeyReturn:
      if (panel && focus == EditId::Server) {
        if (saveServerSetting()) closeAudioPanel();
        return true;
      }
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
      if (!state_.chatMenuSeq.empty()) {
        closeChatLineMenu();
        return true;
      }
      if (dialog) {
        closeNickModal();
        return true;
      }
      if (panel && state_.talkKeyCapture) {
        cancelTalkKeyCapture();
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
      moveFocus(shift ? -1 : 1, focus);
      return true;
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
  if (zone.kind == HitKind::hitChatMenuCopy) {
    copyChatLine(state_.chatMenuSeq);
    closeChatLineMenu();
    return;
  }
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
    case HitKind::hitInvite:
      onInvite(rooms_.SelectedID());
      break;
    case HitKind::hitSelfVoice:
      // What is off for voice is set there.
      openAudioPanel();
      break;
    default:
      break;
  }
}

void View::leaveInBackground(const std::string& id) {
  // A room left on purpose is not the one to come back to.
  if (id == last_room_) setLastRoom("");
  shell_.RunInBackground([&rooms = rooms_, id] { (void)rooms.LeaveRoom(id); });
}

void View::onInvite(const std::string& id) {
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  std::string password;
  if (!rooms_.RoomPassword(id, &password) || (password.empty() && wire::PasswordRequired(room.DisplayName))) {
    if (id == rooms_.SelectedID()) state_.roomNotice = std::string(kTextInviteNoPassword);
    applyView();
    return;
  }
  shell_.CopyToClipboard(EncodeInvite(room.DisplayName, password));
  base::log::Info("invite copied", {{"room", id}});
  if (id == rooms_.SelectedID()) {
    state_.inviteCopied = true;
    shell_.StartTimer(kTimerInviteCopied, kCopiedMs);
  }
  shell_.Repaint();
}

void View::onClearHistoryPrompt(const std::string& id) {
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  if (!shell_.Confirm(base::Format(kFormatClearHistory, room.DisplayName))) return;
  if (auto err = rooms_.ClearHistory(id))
    base::log::Warn("chat history not cleared", {{"room", id}, {"err", err}});
  state_.chatScroll = 0;
  applyView();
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
    state_.roomNotice = friendlyReason(err, serverLabel());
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
  state_.formHint.clear();
  if (auto err = validateRoomForm(name, password)) {
    state_.formError = friendlyReason(err, serverLabel());
  } else if (auto failed = create ? rooms_.CreateRoom(name, password) : rooms_.JoinRoom(name, password)) {
    base::log::Warn(create ? "room create failed" : "room join failed", {{"room", name}, {"err", failed}});
    state_.formError = friendlyReason(failed, serverLabel());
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
    state_.roomNotice = friendlyReason(err, serverLabel());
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
  if (id == last_room_) setLastRoom("");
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
  if (id == last_room_) setLastRoom("");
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
    state_.roomNotice = std::string(kTextSendFailedPrefix) + friendlyReason(err, serverLabel());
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
                                 {5, std::string(kTextMenuInvite)},
                                 {0, ""},
                                 {6, std::string(kTextMenuClearHistory)},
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
    case 5:
      onInvite(id);
      break;
    case 6:
      onClearHistoryPrompt(id);
      break;
    default:
      break;
  }
}

void View::showChatLineMenu(std::string_view seq, std::int32_t x, std::int32_t y) {
  state_.chatMenuSeq = std::string(seq);
  state_.chatMenuX = x;
  state_.chatMenuY = y;
  state_.focusKind = HitKind::none;
  state_.focusID.clear();
  shell_.Repaint();
}

void View::closeChatLineMenu() {
  if (state_.chatMenuSeq.empty()) return;
  state_.chatMenuSeq.clear();
  if (state_.hoverKind == HitKind::hitChatMenuCopy || state_.hoverKind == HitKind::hitChatMenu) {
    state_.hoverKind = HitKind::none;
    state_.hoverID.clear();
  }
  if (state_.focusKind == HitKind::hitChatMenuCopy) {
    state_.focusKind = HitKind::none;
    state_.focusID.clear();
  }
  shell_.Repaint();
}

void View::copyChatLine(std::string_view seq) {
  RoomSnapshot room;
  if (!selectedRoomSnapshot(&room)) return;
  rooms_.ChatEntries(room.ID, &chat_);
  for (const ChatLine& line : chat_) {
    if (std::to_string(line.Seq) == seq) {
      shell_.CopyToClipboard(line.Text);
      return;
    }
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
  if (shell_.FocusedEdit() == EditId::None) focusInitial();
  shell_.Repaint();
}

void View::saveNickModal() {
  nickname_ = sanitizeNickname(shell_.EditText(EditId::Nick));
  (void)saveProfileNickname(profile_path_, nickname_);
  rooms_.SetNickname(nickname_);
  closeNickModal();
}

}  // namespace gui
