/*
 * Decides what the tray shows and how it answers window messages, working only from arguments and
 * the backend's snapshots, with no state kept between calls. Room snapshots become the tip's
 * wording and the room to disconnect, and whether such a room exists decides the disconnect entry.
 * UTF-8 text is converted separately into the fixed UTF-16 tip buffer. Window messages are reduced
 * to one action, which the caller carries out.
 */
#include "gui/tray.h"

#include "base/text.h"
#include "gui/view.h"

namespace gui {
namespace {

constexpr std::uint32_t kSysCommand = 0x0112;
constexpr std::uint64_t kScMinimize = 0xF020;
constexpr std::uint64_t kScClose = 0xF060;
constexpr std::uint32_t kContextMenu = 0x007B;
constexpr std::uint32_t kRButtonUp = 0x0205;
constexpr std::uint32_t kLButtonUp = 0x0202;
constexpr std::uint32_t kLButtonDblClk = 0x0203;

// The address part of a room's network: up to the first "/".
std::string_view AddressOf(std::string_view cidr) {
  cidr = base::TrimSpace(cidr);
  const auto slash = cidr.find('/');
  return slash == std::string_view::npos ? cidr : cidr.substr(0, slash);
}

}  // namespace

std::string trayTipText(const RoomsBackend* rooms) {
  const std::string prefix = "Qiv Roveru — ";
  if (rooms == nullptr) return prefix + "Отключено";
  std::vector<RoomSnapshot> snapshots;
  rooms->Snapshots(&snapshots);
  bool any_active = false;
  for (const auto& room : snapshots) {
    if (!room.Active()) continue;
    any_active = true;
    const std::string_view address = AddressOf(room.CIDR);
    // A connected room with no address yet counts only as active, so the tip says "Ожидание"
    // unless a later room qualifies.
    if (room.Phase == rooms::RoomPhase::kConnected && !address.empty()) {
      return prefix + "Онлайн (" + std::string(address) + ")";
    }
  }
  return prefix + (any_active ? "Ожидание" : "Отключено");
}

std::string activeRoomID(const RoomsBackend* rooms) {
  if (rooms == nullptr) return {};
  std::string selected = rooms->SelectedID();
  RoomSnapshot snapshot;
  // The order matters: the snapshot is consulted only once the backend has filled it. A selected
  // room that is gone or inactive falls through to the scan.
  if (!selected.empty() && rooms->Snapshot(selected, &snapshot) && snapshot.Active()) return selected;
  std::vector<RoomSnapshot> snapshots;
  rooms->Snapshots(&snapshots);
  for (const auto& room : snapshots) {
    if (room.Active()) return room.ID;
  }
  return {};
}

std::vector<MenuItem> trayMenuItems(bool mic_muted, bool has_active_room) {
  std::vector<MenuItem> items;
  items.push_back({kTrayOpen, "Открыть Qiv Roveru", false, false, true});
  // The label names what a click will do, not the present state.
  items.push_back({kTrayMicrophone, mic_muted ? "Микрофон: включить" : "Микрофон: выключить"});
  items.push_back({kTrayDisconnect, "Отключиться", false, !has_active_room});
  items.push_back({0, ""});
  items.push_back({kTrayExit, "Выход"});
  return items;
}

std::vector<char16_t> fillTip(std::string_view utf8) {
  // The loop stops at 127 units, so the last zero written here stays as the terminator.
  std::vector<char16_t> tip(kTrayTipUnits, u'\0');
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < utf8.size() && n < kTrayTipUnits - 1) {
    // Decode one UTF-8 sequence; a broken one stands for U+FFFD.
    const auto b = static_cast<unsigned char>(utf8[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > utf8.size()) {
        len = 1;
      } else {
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. Bytes
        // D0 9E give 0x10, then 0x41E.
        cp = b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
          const auto c = static_cast<unsigned char>(utf8[i + k]);
          if ((c & 0xC0) != 0x80) {
            cp = 0xFFFD;
            // Stepping one byte only lets a valid character right after the broken lead be
            // decoded.
            len = 1;
            break;
          }
          cp = (cp << 6) | (c & 0x3F);
        }
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // A pair that would not fit whole is cut with the rest.
      if (n + 2 > kTrayTipUnits - 1) break;
      // U+1F600 leaves 0xF600, which gives the pair D83D DE00.
      cp -= 0x10000;
      tip[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      tip[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      tip[n++] = static_cast<char16_t>(cp);
    }
  }
  return tip;
}

TrayAction classifyTrayMessage(const TrayMessageIds& ids, std::uint32_t message, std::uint64_t wparam,
                               std::int64_t lparam, bool exiting) {
  // An unregistered id is 0, which is also WM_NULL's number, hence the zero tests.
  if (ids.taskbarCreated != 0 && message == ids.taskbarCreated) return TrayAction::readdIcon;
  if (ids.showExisting != 0 && message == ids.showExisting) return TrayAction::restore;
  if (message == kSysCommand) {
    // Windows uses the low four bits of a system command internally, so 0xF063 must still compare
    // as 0xF060.
    const std::uint64_t command = wparam & 0xFFF0;
    if (command == kScMinimize) return TrayAction::hide;
    // While exiting, close is left to the window procedure; hiding here would keep the window from
    // closing.
    if (command == kScClose && !exiting) return TrayAction::hide;
    return TrayAction::notTray;
  }
  if (ids.trayCallback != 0 && message == ids.trayCallback) {
    const auto event = static_cast<std::uint32_t>(lparam & 0xFFFF);
    if (event == kContextMenu || event == kRButtonUp) return TrayAction::menu;
    if (event == kLButtonUp || event == kLButtonDblClk) return TrayAction::restore;
    return TrayAction::none;
  }
  return TrayAction::notTray;
}

}  // namespace gui
