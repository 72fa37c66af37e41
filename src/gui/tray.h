// The tray icon's pieces that need no window: its tip text, the room the
// menu's "disconnect" leaves, the menu's items, the tip as the shell takes
// it, and which messages of the main window are the tray's. The Win32 side
// is in window_tray_windows.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gui/backend.h"

namespace gui {

struct MenuItem;

inline constexpr int kTrayOpen = 6001;
inline constexpr int kTrayMicrophone = 6002;
inline constexpr int kTrayDisconnect = 6003;
inline constexpr int kTrayExit = 6004;
// UTF-16 units of the shell's tip field, its terminator included.
inline constexpr std::size_t kTrayTipUnits = 128;

// The connection state for the tip; `rooms` may be null (no manager).
std::string trayTipText(const RoomsBackend* rooms);
// The selected room when it is active, else the first active one, else "".
std::string activeRoomID(const RoomsBackend* rooms);
std::vector<MenuItem> trayMenuItems(bool mic_muted, bool has_active_room);

// The tip in UTF-16, cut to 127 units and a terminator when longer; the
// result has exactly kTrayTipUnits units, zero-padded.
std::vector<char16_t> fillTip(std::string_view utf8);

enum class TrayAction {
  notTray,    // not a tray message: the window procedure goes on
  none,       // the tray's, nothing to do
  readdIcon,  // the shell restarted
  restore,    // bring the window back
  hide,       // minimise or close: to the tray
  menu,       // the icon's menu
};

struct TrayMessageIds {
  std::uint32_t taskbarCreated = 0;  // 0: not registered
  std::uint32_t showExisting = 0;
  std::uint32_t trayCallback = 0;
};

// What the tray makes of one message of the main window.
TrayAction classifyTrayMessage(const TrayMessageIds& ids, std::uint32_t message, std::uint64_t wparam,
                               std::int64_t lparam, bool exiting);

}  // namespace gui
