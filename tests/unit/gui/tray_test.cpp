#include "gui/tray.h"

#include <gtest/gtest.h>

#include "gui/view.h"

namespace gui {
namespace {

// Rooms as the tray sees them: a list of snapshots and a selection.
class ListedRooms : public RoomsBackend {
 public:
  std::string SelectedID() const override { return selected; }
  bool Snapshot(std::string_view id, RoomSnapshot* out) const override {
    for (const auto& r : rooms) {
      if (r.ID == id) {
        *out = r;
        return true;
      }
    }
    return false;
  }
  void Snapshots(std::vector<RoomSnapshot>* out) const override { *out = rooms; }
  void ChatEntries(std::string_view, std::vector<ChatLine>* out) const override { out->clear(); }
  base::Error CreateRoom(std::string_view, std::string_view) override { return {}; }
  base::Error JoinRoom(std::string_view, std::string_view) override { return {}; }
  base::Error ConnectSavedRoom(std::string_view) override { return {}; }
  void SelectRoom(std::string_view) override {}
  base::Error SendChat(std::string_view, std::string_view) override { return {}; }
  void SetNickname(std::string_view) override {}
  base::Error LeaveRoom(std::string_view) override { return {}; }
  base::Error RemoveRoom(std::string_view) override { return {}; }
  base::Error DeleteRoom(std::string_view) override { return {}; }
  void CloseAll() override {}
  bool RoomPassword(std::string_view, std::string*) const override { return false; }
  base::Error ClearHistory(std::string_view) override { return {}; }

  // Tests set both fields directly; nothing keeps `selected` pointing at a listed room.
  std::string selected;
  std::vector<RoomSnapshot> rooms;
};

RoomSnapshot Room(std::string id, rooms::RoomPhase phase, std::string cidr) {
  RoomSnapshot r;
  r.ID = std::move(id);
  r.Phase = phase;
  r.CIDR = std::move(cidr);
  return r;
}

TEST(Tray, TipText) {
  EXPECT_EQ(trayTipText(nullptr), "Qiv Roveru — Отключено");
  struct Case {
    const char* name;
    std::vector<RoomSnapshot> rooms;
    const char* want;
  };
  const Case cases[] = {
      {"no rooms", {}, "Qiv Roveru — Отключено"},
      {"inactive only", {Room("a", rooms::RoomPhase::kIdle, "10.88.0.2/24")}, "Qiv Roveru — Отключено"},
      {"waiting then connected",
       {Room("a", rooms::RoomPhase::kWaiting, "10.88.0.2/24"),
        Room("b", rooms::RoomPhase::kConnected, " 10.88.0.3/24 ")},
       "Qiv Roveru — Онлайн (10.88.0.3)"},
      {"connected without address", {Room("a", rooms::RoomPhase::kConnected, "  ")}, "Qiv Roveru — Ожидание"},
      {"address without prefix",
       {Room("a", rooms::RoomPhase::kConnected, "10.88.0.9")},
       "Qiv Roveru — Онлайн (10.88.0.9)"},
      {"connecting", {Room("a", rooms::RoomPhase::kConnecting, "10.88.0.2/24")}, "Qiv Roveru — Ожидание"},
  };
  for (const auto& c : cases) {
    ListedRooms rooms;
    rooms.rooms = c.rooms;
    EXPECT_EQ(trayTipText(&rooms), c.want) << c.name;
  }
}

TEST(Tray, ActiveRoomPrefersTheSelectedOne) {
  EXPECT_EQ(activeRoomID(nullptr), "");
  ListedRooms rooms;
  rooms.rooms = {Room("a", rooms::RoomPhase::kIdle, ""), Room("b", rooms::RoomPhase::kWaiting, ""),
                 Room("c", rooms::RoomPhase::kConnected, "")};
  rooms.selected = "c";
  EXPECT_EQ(activeRoomID(&rooms), "c");
  rooms.selected = "a";  // selected but inactive: the first active one
  EXPECT_EQ(activeRoomID(&rooms), "b");
  rooms.selected = "gone";
  EXPECT_EQ(activeRoomID(&rooms), "b");
  rooms.rooms.resize(1);
  EXPECT_EQ(activeRoomID(&rooms), "");
}

TEST(Tray, MenuItems) {
  const auto items = trayMenuItems(false, false);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], (MenuItem{kTrayOpen, "Открыть Qiv Roveru", false, false, true}));
  // The item names what a click will do, not the present state of the microphone.
  EXPECT_EQ(items[1].text, "Микрофон: выключить");
  EXPECT_EQ(items[2], (MenuItem{kTrayDisconnect, "Отключиться", false, true, false}));
  EXPECT_EQ(items[3].command, 0);
  EXPECT_EQ(items[4], (MenuItem{kTrayExit, "Выход"}));
  const auto muted = trayMenuItems(true, true);
  EXPECT_EQ(muted[1].text, "Микрофон: включить");
  // With both arguments set, the disconnect item can be chosen.
  EXPECT_FALSE(muted[2].grayed);
}

TEST(Tray, TipIsCutToTheShellsField) {
  // The buffer has the same size whatever the text; reading it back as a string below relies on
  // the zero after the text.
  const auto tip = fillTip("Qiv Roveru — Ожидание");
  ASSERT_EQ(tip.size(), kTrayTipUnits);
  const std::u16string want = u"Qiv Roveru — Ожидание";
  EXPECT_EQ(std::u16string(tip.data()), want);

  const auto long_tip = fillTip(std::string(300, 'x'));
  EXPECT_EQ(std::u16string(long_tip.data()).size(), kTrayTipUnits - 1);
  EXPECT_EQ(long_tip.back(), u'\0');

  // A character outside the basic plane is two units, never split.
  const auto pair = fillTip(std::string(126, 'x') + "\xF0\x9F\x8E\xAE");
  // 126 units and a pair make 128, which leaves no place for the closing zero, so the whole pair
  // is dropped.
  EXPECT_EQ(std::u16string(pair.data()).size(), 126u);
  const auto fits = fillTip(std::string(125, 'x') + "\xF0\x9F\x8E\xAE");
  EXPECT_EQ(std::u16string(fits.data()).size(), 127u);
  // 125 units and the pair make 127 and fit with the zero; index 125 then holds the first half of
  // U+1F3AE, which is 0xD83C.
  EXPECT_EQ(fits[125], 0xD83C);
  // Broken bytes stand for the replacement character.
  EXPECT_EQ(fillTip("a\xC3")[1], 0xFFFD);
}

TEST(Tray, MessagesOfTheWindow) {
  const TrayMessageIds ids{0xC100, 0xC101, 0x0465};
  struct Case {
    std::uint32_t message;
    std::uint64_t wparam;
    std::int64_t lparam;
    bool exiting;
    TrayAction want;
  };
  // The same 0xF060 command hides the window in normal use but is passed on once the program is
  // exiting, or it could not close. 0xF022 must be masked to 0xF020 before it is compared. The
  // result `none` marks a tray event that needs no action, while `notTray` leaves the message to
  // the window.
  const Case cases[] = {
      {0xC100, 0, 0, false, TrayAction::readdIcon},
      {0xC101, 0, 0, false, TrayAction::restore},
      {0x0112, 0xF020, 0, false, TrayAction::hide},
      {0x0112, 0xF022, 0, true, TrayAction::hide},  // the low four bits are the system's
      {0x0112, 0xF060, 0, false, TrayAction::hide},
      {0x0112, 0xF060, 0, true, TrayAction::notTray},
      {0x0112, 0xF030, 0, false, TrayAction::notTray},  // maximise
      {0x0465, 0, 0x007B, false, TrayAction::menu},
      {0x0465, 0, 0x10205, false, TrayAction::menu},
      {0x0465, 0, 0x0202, false, TrayAction::restore},
      {0x0465, 0, 0x0203, false, TrayAction::restore},
      {0x0465, 0, 0x0200, false, TrayAction::none},
      {0x0010, 0, 0, false, TrayAction::notTray},  // WM_CLOSE is the window's
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyTrayMessage(ids, c.message, c.wparam, c.lparam, c.exiting), c.want)
        << std::hex << c.message << " " << c.wparam << " " << c.lparam;
  }
  // Unregistered ids match nothing, message 0 included.
  EXPECT_EQ(classifyTrayMessage({}, 0, 0, 0, false), TrayAction::notTray);
}

}  // namespace
}  // namespace gui
