/*
 * Turns mouse, wheel, timer and key events into changes of state_, calls on voice_ and repaints
 * through shell_. The mouse finds its target with hitTest, while Tab walks the same zones together
 * with the shown edits in the order focusOrder gives; a press from either side ends in
 * handleClick. Modes kept in state_ (a drag, the wait for a push-to-talk key, an open chat menu,
 * device list, dialog or panel) decide who gets an event, so the order of the checks matters.
 * Zones can be rebuilt by a repaint, so what is needed from one is copied before acting on it.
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

// Text of nothing but white space counts as blank, just like an empty field.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A press on these kinds starts a drag instead of a click. Each also needs its branch in
// applySlider and its case in nudgeFocusedSlider, because activateFocus swallows Enter and Space
// on them without doing anything.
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

// focusableNow uses this both ways: with the nickname dialog open only these kinds may take the
// keyboard, and without it they may not.
bool InDialog(HitKind kind) { return kind == HitKind::hitDialogCancel || kind == HitKind::hitDialogSave; }

// A control added to the audio panel has to be listed here, or Tab would pass over it while the
// panel is open. Device items are left out because focusableNow deals with them before it asks.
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

}  // namespace

// --- mouse -----------------------------------------------------------------

void View::applySlider(std::int32_t x) {
  // The threshold is set on the meter's scale, the volumes on the sliders' own, so the two
  // conversions of x must not be mixed.
  if (state_.dragKind == HitKind::hitThreshold) {
    voice_.SetThresholdHandlePosition(meterPctFromX(state_.dragRect, x, dpi_));
    return;
  }
  // The rectangle is the one saved at the press, so the drag goes on measuring against the same
  // track when repaints rebuild the zones.
  const int pct = sliderPctFromX(state_.dragRect, x, dpi_);
  if (state_.dragKind == HitKind::hitMasterVolume) {
    voice_.SetMasterVolume(pct);
  } else if (state_.dragKind == HitKind::hitPeerVolume && !state_.dragID.empty()) {
    voice_.SetPeerVolume(state_.dragID, pct);
  }
}

void View::OnMouseMove(std::int32_t x, std::int32_t y) {
  // Leaving is asked for once per stay of the mouse; OnMouseLeave clears the flag, so the next
  // move in asks again.
  if (!state_.mouseTracked) {
    shell_.TrackMouseLeave();
    state_.mouseTracked = true;
  }
  // A drag owns the movement until the button goes up: the slider follows even when the pointer is
  // outside its zone, and the hover does not change.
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
  // The id is compared too, since two rows of one list share their kind. Without the check every
  // movement of the mouse would repaint.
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
    // A press on the menu's own body is the one that leaves it open; choosing the copy entry
    // closes it after the copy.
    if (zone == nullptr || zone->kind != HitKind::hitChatMenu) closeChatLineMenu();
    return;
  }
  if (zone == nullptr) return;
  // A slider under an open device list only closes the list.
  if (IsSlider(zone->kind) && state_.deviceListFor == HitKind::none) {
    // These copies describe the drag until OnLButtonUp; the zone itself may not outlive the next
    // repaint.
    state_.dragKind = zone->kind;
    state_.dragID = zone->id;
    state_.dragRect = zone->rc;
    shell_.CaptureMouse(true);
    // The press already sets the value, so a click without any movement takes the slider to the
    // pointer.
    applySlider(x);
    shell_.Repaint();
    return;
  }
  // The click may repaint and so rebuild the zones: act on a copy.
  const HitZone clicked = *zone;
  handleClick(clicked);
}

void View::OnLButtonUp() {
  // Clicks have acted on the press, so a release only has a drag to end.
  if (state_.dragKind == HitKind::none) return;
  state_.dragKind = HitKind::none;
  state_.dragID.clear();
  shell_.CaptureMouse(false);
  shell_.Repaint();
}

void View::OnRButtonUp(std::int32_t x, std::int32_t y) {
  if (state_.nickDialogOpen || state_.audioPanelOpen) return;
  // This comes before the hit test, so a right click that opens nothing still closes the menu.
  closeChatLineMenu();
  const HitZone* zone = hitTest(x, y);
  if (zone == nullptr || zone->id.empty()) return;
  if (zone->kind == HitKind::hitRoomRow || zone->kind == HitKind::hitRoomRemove) {
    // A copy, because showing the menu may repaint and rebuild the zone that owns this string.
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
  // A full notch is a delta of 120 and moves scale(60) pixels; if that is 90, a delta of 60 moves
  // 45. The product is taken in 64 bits so that a large delta cannot overflow before the division.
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

// The timers repeat until stopped, so those that take back a "copied" mark stop themselves at
// their first tick, while the voice meter keeps running.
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
  // The notice is shown once and then remembered in the settings. Without settings it could not be
  // remembered, so it is not shown at all.
  if (settings_ == nullptr || settings_->TrayNoticeShown()) return;
  shell_.ShowTrayNotice(kTextTrayNoticeTitle, kTextTrayNotice);
  settings_->SetTrayNoticeShown();
}

// --- keyboard focus ----------------------------------------------------------

void View::focusInitial() {
  state_.focusKind = HitKind::none;
  state_.focusID.clear();
  // An overlay on top, or a screen without the room name field, leaves the keyboard with no edit
  // chosen here.
  if (placement_.Shown(EditId::RoomName) && !state_.nickDialogOpen && !state_.audioPanelOpen) {
    shell_.Focus(EditId::RoomName);
  }
  shell_.Repaint();
}

bool View::focusableNow(HitKind kind) const {
  // The innermost mode decides first: an open device list, then the chat menu, then the dialog,
  // then the panel. Each keeps the keyboard to its own controls.
  if (state_.audioPanelOpen && state_.deviceListFor != HitKind::none) return kind == HitKind::hitDeviceItem;
  if (!state_.chatMenuSeq.empty()) return kind == HitKind::hitChatMenuCopy;
  if (!Focusable(kind) || kind == HitKind::hitDeviceItem) return false;
  if (state_.nickDialogOpen) return InDialog(kind);
  if (InDialog(kind)) return false;
  // With the panel open only its controls pass, with it closed only the others: for
  // hitMasterVolume and a closed panel this compares false with true and refuses the stop.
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
  // A stop is either a zone, with edit None, or an edit, with kind none; moveFocus tells them
  // apart by that.
  for (const HitZone& z : hitZones()) {
    if (focusableNow(z.kind)) stops.push_back({z.kind, z.id, EditId::None, z.rc});
  }
  for (int i = 1; i < kEditCount; ++i) {
    const auto id = static_cast<EditId>(i);
    // Edits are not checked against the overlays here; placement_ alone says which of them can be
    // reached.
    if (!placement_.Shown(id)) continue;
    // A disabled chat field cannot hold the focus, so it is no stop.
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
  // Runs one step past the end to close the last row. With A at 10 to 40, B at 12 to 38 left of A,
  // and C from 44, B starts above 40 and joins A's row while C begins a new one, giving B, A, C.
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
  // Stays -1 when nothing has the focus or its control is gone from the stops; then Tab starts at
  // the first stop and Shift+Tab at the last.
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
  // The second % keeps a step back from the first stop in range: with n = 5 and at = 0, -1 becomes
  // 4.
  const int next = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
  const FocusStop& to = stops[static_cast<std::size_t>(next)];
  // The focus is in one place at a time: moving to an edit clears the drawn focus, and moving to a
  // drawn control takes the native focus from the edits.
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
    // Reported as handled, so that Enter on a slider does not go on to the keyboard table.
    if (IsSlider(z.kind)) return true;
    // The click may repaint and so rebuild the zones: act on a copy.
    const HitZone pressed = z;
    handleClick(pressed);
    return true;
  }
  // The focused control is no longer among the zones, so the key is left to the table.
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
      // The handle runs against the sensitivity: at sensitivity 70 it stands at 30, and a step of
      // 5 takes it to 35.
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
  // Returning true means the key is used up; false lets the focused widget have it. The form and
  // room flags hold only without an overlay, so keys meant for one never reach the screen behind
  // it.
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
        // The panel stays open when saving returns false.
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
        // Enter in the name field moves on to the password when the room needs one and none is
        // typed. Enter in the password field goes straight to onJoinRoom, even if it is blank.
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
      // Each Escape undoes one layer, innermost first: the wait for a talk key and an open device
      // list end before the panel that holds them closes.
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
      // The form can be left only when a selected room is there to go back to.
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

}  // namespace gui
