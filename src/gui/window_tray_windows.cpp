// The tray icon of the main window: adding it and keeping its tip current,
// its menu, hiding to it and coming back, and the messages through which
// the shell and a second start reach the window.
#include "gui/window_windows.h"

// clang-format off
#include <shellapi.h>
// clang-format on

#include <cstring>
#include <cwchar>
#include <iterator>

#include "base/log.h"
#include "gui/tray.h"

namespace gui::win {
namespace {

#ifdef _WIN64
// The shell reads the record by its size; the program fills the first
// seven fields and leaves the rest zero.
static_assert(sizeof(NOTIFYICONDATAW) == 976);
#endif

// The shell knows an icon by its window and uID together, so adding, changing and deleting all
// start from this record and must keep the same pair. The zeroed rest means no flags are set: a
// caller names in uFlags the fields it fills.
NOTIFYICONDATAW baseRecord(HWND window) {
  NOTIFYICONDATAW nid;
  std::memset(&nid, 0, sizeof nid);
  nid.cbSize = sizeof nid;
  nid.hWnd = window;
  nid.uID = 1;
  return nid;
}

// The record for NIM_ADD and for a changed tip. The copy takes kTrayTipUnits units whatever the
// length of the tip, so fillTip has to return at least that many, terminator included.
NOTIFYICONDATAW newNID(HWND window, HICON icon, const std::string& tip) {
  NOTIFYICONDATAW nid = baseRecord(window);
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = msgTrayCallback;
  nid.hIcon = icon;
  const std::vector<char16_t> units = fillTip(tip);
  static_assert(sizeof nid.szTip / sizeof nid.szTip[0] == kTrayTipUnits);
  std::memcpy(nid.szTip, units.data(), kTrayTipUnits * sizeof(wchar_t));
  return nid;
}

}  // namespace

// The caller owns the returned menu and destroys it; null means that none could be created.
// Command 0 marks a separator, which leaves 0 free as the answer of TrackPopupMenu when nothing
// was chosen.
HMENU buildPopupMenu(const std::vector<MenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  for (const auto& item : items) {
    if (item.command == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, L"");
      continue;
    }
    UINT flags = MF_STRING;
    if (item.checked) flags |= MF_CHECKED;
    if (item.grayed) flags |= MF_GRAYED;
    AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.command), Widen(item.text).c_str());
    if (item.isDefault) SetMenuDefaultItem(menu, static_cast<UINT>(item.command), FALSE);
  }
  return menu;
}

// When the program runs elevated, Windows holds back messages from processes of lower integrity,
// such as the shell or an ordinary second start. An id of 0 was not registered and is skipped, so
// registerTrayMessages has to come first.
void DesktopWindow::allowShellMessages() {
  for (UINT message : {taskbarCreatedMessage(), showExistingMessage()}) {
    if (message != 0 && !ChangeWindowMessageFilterEx(hwnd_, message, MSGFLT_ALLOW, nullptr)) {
      base::log::Warn("message filter unchanged",
                      {{"message", static_cast<int>(message)}, {"error", static_cast<int>(GetLastError())}});
    }
  }
}

// The counter counts attempts, refused ones too; tray_icon_added_ tells whether the shell took the
// icon.
void DesktopWindow::addTrayIcon() {
  const std::string tip = trayTipText(&rooms_);
  NOTIFYICONDATAW nid = newNID(hwnd_, small_icon_, tip);
  tray_icon_added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  last_tray_tip_ = tip;
  ++tray_icon_adds_;
  if (!tray_icon_added_) base::log::Warn("no tray icon: the shell refused it");
}

void DesktopWindow::updateTrayTip() {
  if (!tray_icon_added_ || hwnd_ == nullptr) return;
  const std::string tip = trayTipText(&rooms_);
  // The shell is called only when the text differs from the last one sent, so frequent calls cost
  // little.
  if (tip == last_tray_tip_) return;
  NOTIFYICONDATAW nid = newNID(hwnd_, small_icon_, tip);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
  last_tray_tip_ = tip;
}

void DesktopWindow::removeTrayIcon() {
  if (!tray_icon_added_) return;
  NOTIFYICONDATAW nid = baseRecord(hwnd_);
  Shell_NotifyIconW(NIM_DELETE, &nid);
  tray_icon_added_ = false;
}

void DesktopWindow::hideToTray() {
  ShowWindow(hwnd_, SW_HIDE);
  // After the hide: the balloon points at the icon, not at a window.
  view_->onHiddenToTray();
}

void DesktopWindow::showTrayBalloon(std::string_view title, std::string_view text) {
  if (!tray_icon_added_) return;
  NOTIFYICONDATAW nid = baseRecord(hwnd_);
  // With NIF_INFO alone the shell reads just the balloon's fields and leaves icon, tip and
  // callback as they are.
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_INFO;
  const std::wstring wide_title = Widen(title);
  const std::wstring wide_text = Widen(text);
  // The shell's fields hold 64 and 256 units with their terminator.
  wcsncpy(nid.szInfoTitle, wide_title.c_str(), std::size(nid.szInfoTitle) - 1);
  // The copy stops one unit short and the record was zeroed, so a terminator remains: a text of
  // 300 units is cut to 255, a title of 100 to 63.
  wcsncpy(nid.szInfo, wide_text.c_str(), std::size(nid.szInfo) - 1);
  if (Shell_NotifyIconW(NIM_MODIFY, &nid) == FALSE) {
    base::log::Warn("tray notice not shown");
  } else {
    base::log::Info("tray notice shown");
  }
}

void DesktopWindow::restoreFromTray() {
  // SW_SHOW would leave a minimized window minimized.
  ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(hwnd_);
}

void DesktopWindow::showTrayMenu() {
  // The room is read once, before the menu opens. TrackPopupMenu handles messages while it waits,
  // so the active room can change meanwhile; the command still applies to the room the menu was
  // built for.
  const std::string room = activeRoomID(&rooms_);
  HMENU menu = buildPopupMenu(trayMenuItems(voice_.Muted(), !room.empty()));
  if (menu == nullptr) return;
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  // A popup menu closes on a click elsewhere only if its owner is the foreground window.
  SetForegroundWindow(hwnd_);
  const int command = static_cast<int>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, hwnd_, nullptr));
  // Without it the menu stays open when the user clicks elsewhere.
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  runTrayCommand(command, room);
}

void DesktopWindow::runTrayCommand(int command, const std::string& room) {
  switch (command) {
    case kTrayOpen:
      restoreFromTray();
      break;
    case kTrayMicrophone:
      view_->onToggleMute();
      InvalidateRect(hwnd_, nullptr, FALSE);
      break;
    case kTrayDisconnect:
      if (!room.empty()) view_->leaveInBackground(room);
      break;
    case kTrayExit:
      exitApplication();
      break;
    default:
      break;
  }
}

// Returns false, with the result untouched, for a message that is not the tray's, so the caller
// can handle it otherwise.
bool DesktopWindow::handleTrayMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  const TrayMessageIds ids{taskbarCreatedMessage(), showExistingMessage(), msgTrayCallback};
  const TrayAction action =
      classifyTrayMessage(ids, message, wparam, static_cast<std::int64_t>(lparam), exiting_);
  if (action == TrayAction::notTray) return false;
  *result = 0;
  switch (action) {
    case TrayAction::readdIcon:
      base::log::Info("shell restarted: tray icon again");
      // The restarted shell has lost the icon, so it is added anew rather than modified.
      tray_icon_added_ = false;
      addTrayIcon();
      break;
    case TrayAction::restore:
      // A click on the icon leads here too; only a second start is counted and logged.
      if (message == showExistingMessage()) {
        ++show_existing_seen_;
        base::log::Info("shown for another instance");
      }
      restoreFromTray();
      break;
    case TrayAction::hide:
      hideToTray();
      break;
    case TrayAction::menu:
      showTrayMenu();
      break;
    default:
      break;
  }
  return true;
}

}  // namespace gui::win
