/*
 * Turns clicks and menu choices into room, voice and dialog actions. handleClick offers a zone to
 * the open dialog, the audio panel, the chat menu and the room form in that order, and what is
 * left goes to its switch. A typical action takes a fresh snapshot of the room, gives up quietly
 * when there is none, calls the backend, puts a failure into roomNotice or formError, and ends in
 * applyView or a plain repaint. Leaving, removing and deleting a room run off the UI thread.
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

// --- clicks and actions ----------------------------------------------------

void View::handleClick(const HitZone& zone) {
  // The nickname dialog is modal: while it is open, each click ends here, and one on its body does
  // nothing.
  if (state_.nickDialogOpen) {
    if (zone.kind == HitKind::hitDialogBackdrop || zone.kind == HitKind::hitDialogCancel) closeNickModal();
    if (zone.kind == HitKind::hitDialogSave) saveNickModal();
    return;
  }
  if (handleAudioClick(zone)) return;
  if (zone.kind == HitKind::hitChatMenuCopy) {
    // Copy first: closing the menu clears chatMenuSeq, which the copy is given as a view.
    copyChatLine(state_.chatMenuSeq);
    closeChatLineMenu();
    return;
  }
  if (handleRoomFormClick(zone)) return;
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

// The add-room form's own buttons; false for any other zone.
bool View::handleRoomFormClick(const HitZone& zone) {
  switch (zone.kind) {
    case HitKind::hitGenerateCode:
      // When no code can be made, the field and the error shown stay as they were; the click still
      // counts as handled.
      if (auto code = wire::GenerateRoomCode()) {
        shell_.SetEditText(EditId::RoomName, *code);
        state_.formError.clear();
        shell_.Repaint();
      }
      return true;
    case HitKind::hitTogglePassword:
      state_.passwordVisible = !state_.passwordVisible;
      shell_.SetPasswordMasked(!state_.passwordVisible);
      shell_.Repaint();
      return true;
    case HitKind::hitCreateRoom:
      onCreateRoom();
      return true;
    case HitKind::hitJoinRoom:
      onJoinRoom();
      return true;
    case HitKind::hitBack:
      // With no room selected there is nothing to go back to, so the form stays.
      if (!rooms_.SelectedID().empty()) {
        state_.addRoomMode = false;
        state_.formError.clear();
        applyView();
      }
      return true;
    default:
      return false;
  }
}

void View::leaveInBackground(const std::string& id) {
  // A room left on purpose is not the one to come back to.
  if (id == last_room_) setLastRoom("");
  // The task takes its own copy of the id, since the caller's string may be gone by the time it
  // runs, and a reference to the backend rather than to the view. The backend must outlive the
  // task.
  shell_.RunInBackground([&rooms = rooms_, id] { (void)rooms.LeaveRoom(id); });
}

void View::onInvite(const std::string& id) {
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  std::string password;
  // Two cases make no invite: the password cannot be had, or it is empty although the room's name
  // calls for one. A room that needs no password passes with an empty one.
  if (!rooms_.RoomPassword(id, &password) || (password.empty() && wire::PasswordRequired(room.DisplayName))) {
    // The notice shows on the selected room's screen, so an invite asked for another room through
    // its menu must not set it.
    if (id == rooms_.SelectedID()) state_.roomNotice = std::string(kTextInviteNoPassword);
    applyView();
    return;
  }
  shell_.CopyToClipboard(EncodeInvite(room.DisplayName, password));
  base::log::Info("invite copied", {{"room", id}});
  // The copied mark also belongs to the selected room. A second click within the 1500 ms restarts
  // the timer, so the mark lasts the full time from the last copy.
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
  // Done after a failed clear as well; an old offset could point past the end of a chat that is
  // now empty.
  state_.chatScroll = 0;
  applyView();
}

void View::onPowerToggle() {
  const std::string id = rooms_.SelectedID();
  if (Blank(id)) {
    state_.addRoomMode = true;
    applyView();
    // Focus comes after applyView, which has by then switched to the form and placed its edits.
    shell_.Focus(EditId::RoomName);
    return;
  }
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  state_.roomNotice.clear();
  if (room.Active()) {
    leaveInBackground(id);
    // A plain repaint, not applyView: that would run trackLastRoom, which could remember the room
    // again while the background leave is still under way. The shell asks for a refresh when the
    // task ends.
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
  // Opens the form from the room screen. With no room selected the form cannot be closed, so a
  // click only gives the name field the keyboard again. Otherwise the form is showing over a
  // selected room, and the code below returns to that room.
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
  // The name is trimmed, but the password is taken exactly as typed, so spaces at its ends count.
  const std::string name(base::TrimSpace(shell_.EditText(EditId::RoomName)));
  const std::string password = shell_.EditText(EditId::Password);
  state_.formHint.clear();
  // The backend is called only once the form passes validation. After either failure both fields
  // and the form stay for another try; on success the password field is emptied and the form
  // closes.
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
  // An active or deleted room is only selected. Any other one is connected, so a click on an idle
  // room's row is also a request to join it.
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
    // A peer without an address leaves the clipboard and the current mark alone. copiedPeerID
    // holds one peer, so copying another's address moves the mark and restarts the timer.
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
  // Forgotten at once on the UI thread, without waiting for the background removal, so that the
  // next start does not try to connect it.
  if (id == last_room_) setLastRoom("");
  shell_.RunInBackground([&rooms = rooms_, id] { (void)rooms.RemoveRoom(id); });
}

void View::onDeleteRoomPrompt(const std::string& id) {
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  // Someone who did not create the room can only take it off their own list, and gets that
  // question instead of the one about deleting.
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
    // Emptied only after a successful send; a failed message stays in the field to be sent again.
    shell_.SetEditText(EditId::ChatInput, "");
  }
  applyView();
}

void View::showRoomContextMenu(const std::string& id, std::int32_t x, std::int32_t y) {
  RoomSnapshot room;
  if (!rooms_.Snapshot(id, &room)) return;
  // The numbers are commands, not positions: 5 stands third. 0 marks the separator and is also
  // what a dismissed menu returns, so it falls to the default case.
  std::vector<MenuItem> items = {{1, room.Active() ? "Отключиться" : "Подключиться"},
                                 {2, "Копировать название"},
                                 {5, std::string(kTextMenuInvite)},
                                 {0, ""},
                                 {6, std::string(kTextMenuClearHistory)},
                                 {3, "Убрать из списка"}};
  if (room.IsCreator) items.push_back({4, "Удалить комнату для всех"});
  switch (shell_.PopupMenu(items, x, y)) {
    case 1:
      // Uses the snapshot taken before the menu opened, so the action matches the label the user
      // saw even if the room's state changed meanwhile.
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
  // A drawn control that had the focus loses it, so Enter or Space does not press something behind
  // the menu.
  state_.focusKind = HitKind::none;
  state_.focusID.clear();
  shell_.Repaint();
}

void View::closeChatLineMenu() {
  if (state_.chatMenuSeq.empty()) return;
  state_.chatMenuSeq.clear();
  // The menu's zones disappear with the next paint, so hover and focus must not go on naming them.
  // Hover on any other zone is kept.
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
    // The zone's id is the Seq in decimal, so Seq 42 matches "42". Nothing is copied when the line
    // is no longer in the selected room's chat.
    if (std::to_string(line.Seq) == seq) {
      shell_.CopyToClipboard(line.Text);
      return;
    }
  }
}

void View::openNickModal() {
  closeAudioPanel();
  // The flag is set before the layout, which reads it to place the edit, and the keyboard goes to
  // the edit only after that.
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
  // The layout has just hidden the nickname edit; if no other edit has the keyboard, it goes back
  // to its starting place.
  if (shell_.FocusedEdit() == EditId::None) focusInitial();
  shell_.Repaint();
}

void View::saveNickModal() {
  nickname_ = sanitizeNickname(shell_.EditText(EditId::Nick));
  (void)saveProfileNickname(profile_path_, nickname_);
  // The new name is used for this session even if writing the profile failed, as that result is
  // ignored.
  rooms_.SetNickname(nickname_);
  closeNickModal();
}

}  // namespace gui
