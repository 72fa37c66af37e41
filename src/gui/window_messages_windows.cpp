// The window procedure: each group of messages (the frame, the edit
// controls and timers, the mouse, the program's own) has a handler that
// says whether it took the message; what none takes goes to DefWindowProcW.
#include "gui/window_windows.h"

// clang-format off
#include <windowsx.h>
// clang-format on

#include "base/log.h"
#include "gui/window_state_windows.h"
#include "voice/keys_windows.h"

namespace gui::win {
namespace {

constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED

}  // namespace

LRESULT DesktopWindow::Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The first messages arrive while CreateWindowExW runs, before it returns
  // the handle.
  if (hwnd_ == nullptr) hwnd_ = window;
  LRESULT result = 0;
  if (handleTrayMessage(message, wparam, lparam, &result)) return result;
  if (handleFrameMessage(message, wparam, lparam, &result)) return result;
  if (handleControlMessage(message, wparam, lparam, &result)) return result;
  if (handleMouseMessage(message, wparam, lparam, &result)) return result;
  if (handleOwnMessage(window, message, &result)) return result;
  return DefWindowProcW(window, message, wparam, lparam);
}

bool DesktopWindow::handleFrameMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  *result = 0;
  switch (message) {
    case WM_DESTROY:
      g_main_window.store(nullptr);
      PostQuitMessage(0);
      return true;
    case WM_SIZE:
      view_->layoutNativeControls(LOWORD(lparam), HIWORD(lparam));
      shell_->Repaint();
      return true;
    case WM_PAINT:
      paintWindow();
      return true;
    case WM_CLOSE:
      // Without a tray icon closing the window ends the program.
      if (exiting_ || !tray_icon_added_) {
        exitApplication();
      } else {
        hideToTray();
      }
      return true;
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_SETCURSOR:
      if (LOWORD(lparam) == HTCLIENT) {
        SetCursor(view_->hoverOnZone() ? hand_cursor_ : arrow_cursor_);
        *result = 1;
        return true;
      }
      return false;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = Scale(kMinTrackWidth96, dpi_);
      info->ptMinTrackSize.y = Scale(kMinTrackHeight96, dpi_);
      return true;
    }
    case kDpiChanged:
      onDPIChanged(LOWORD(wparam), reinterpret_cast<const RECT*>(lparam));
      return true;
    default:
      return false;
  }
}

bool DesktopWindow::handleControlMessage(UINT message, WPARAM wparam, LPARAM /*lparam*/, LRESULT* result) {
  *result = 0;
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wparam) == EN_SETFOCUS || HIWORD(wparam) == EN_KILLFOCUS) shell_->Repaint();
      if (HIWORD(wparam) == EN_CHANGE && LOWORD(wparam) == kEditRoomName)
        view_->onEditChanged(EditId::RoomName);
      return true;
    case WM_TIMER:
      view_->OnTimer(static_cast<int>(wparam));
      if (wparam == kTimerVoiceMeter) updateTrayTip();
      return true;
    case WM_CTLCOLOREDIT:
      SetBkColor(reinterpret_cast<HDC>(wparam), ToColorRef(colSurface));
      SetTextColor(reinterpret_cast<HDC>(wparam), ToColorRef(colText));
      *result = reinterpret_cast<LRESULT>(edit_brush_);
      return true;
    case WM_CTLCOLORSTATIC:
      SetBkColor(reinterpret_cast<HDC>(wparam), ToColorRef(colSurface));
      SetTextColor(reinterpret_cast<HDC>(wparam), ToColorRef(colTextMuted));
      *result = reinterpret_cast<LRESULT>(edit_brush_);
      return true;
    default:
      return false;
  }
}

bool DesktopWindow::handleMouseMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  *result = 0;
  const auto x = static_cast<std::int32_t>(GET_X_LPARAM(lparam));
  const auto y = static_cast<std::int32_t>(GET_Y_LPARAM(lparam));
  switch (message) {
    case WM_MOUSEMOVE:
      view_->OnMouseMove(x, y);
      return true;
    case WM_LBUTTONDOWN:
      view_->OnLButtonDown(x, y);
      return true;
    case WM_LBUTTONUP:
      view_->OnLButtonUp();
      return true;
    case WM_RBUTTONUP:
      view_->OnRButtonUp(x, y);
      return true;
    case WM_XBUTTONDOWN:
      // The extra buttons mean nothing to the window but the push-to-talk
      // key field's wait.
      if (view_->OnTalkKeyPressed(voice::KeyFromXButton(wparam))) {
        *result = TRUE;
        return true;
      }
      return false;
    case WM_MOUSEWHEEL:
      view_->OnMouseWheel(GET_WHEEL_DELTA_WPARAM(wparam));
      return true;
    case WM_MOUSELEAVE:
      view_->OnMouseLeave();
      return true;
    default:
      return false;
  }
}

bool DesktopWindow::handleOwnMessage(HWND window, UINT message, LRESULT* result) {
  *result = 0;
  switch (message) {
    case msgRefresh: {
      {
        std::lock_guard lock(g_refresh_lock);
        g_refresh_pending = false;
      }
      ++refreshes_handled_;
      joinFinishedTasks(false);
      view_->applyView();
      return true;
    }
    case msgVoiceState:
    case msgVoicePeers:
      view_->applyView();
      return true;
    case msgUpdaterExit:
      exitApplication();
      return true;
    case msgQuitNow:
      // The shorter path: no preview stop, no "exit" record, the tray icon
      // left; the owner closes the rooms once the loop has ended.
      base::log::Info("quit requested");
      DestroyWindow(window);
      return true;
    default:
      return false;
  }
}

}  // namespace gui::win
