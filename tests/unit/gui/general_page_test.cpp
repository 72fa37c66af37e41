// The settings panel's general page (start at logon, the last room, the
// usage reports' switch with what it sends), and what a start does with
// the last room.
#include <gtest/gtest.h>

#include "base/format.h"
#include "gui/texts.h"
#include "view_fixture.h"

namespace gui {
namespace {

using testing::ViewTest;

class GeneralPageTest : public ViewTest {
 protected:
  void Open() {
    Paint();
    Click(HitKind::hitAudioSettings);
    Click(HitKind::hitSettingsTab, kTabGeneral);
  }
  bool Offered(std::string_view id) { return Zone(HitKind::hitSettingsSwitch, id) != nullptr; }
};

TEST_F(GeneralPageTest, EachSwitchFlipsItsSetting) {
  Load("room", true);
  Open();
  EXPECT_EQ(view.state().settingsTab, SettingsTab::general);
  for (std::string_view text : {kTextAutostart, kTextReconnect, kTextTelemetry}) {
    EXPECT_NE(canvas.Find(text), nullptr) << text;
  }
  // What the reports carry, naming where they go.
  EXPECT_NE(canvas.Find(base::Format(kFormatTelemetryWhat, kSceneServer)), nullptr);

  EXPECT_FALSE(settings.StartAtLogon().on);
  Click(HitKind::hitSettingsSwitch, kSwitchAutostart);
  EXPECT_TRUE(settings.StartAtLogon().on);
  EXPECT_TRUE(view.state().autostart.on);

  EXPECT_FALSE(settings.ReconnectLastRoom());
  Click(HitKind::hitSettingsSwitch, kSwitchLastRoom);
  EXPECT_TRUE(settings.ReconnectLastRoom());

  EXPECT_TRUE(settings.Telemetry().on);
  Click(HitKind::hitSettingsSwitch, kSwitchTelemetry);
  EXPECT_FALSE(settings.Telemetry().on);
  Click(HitKind::hitSettingsSwitch, kSwitchTelemetry);
  EXPECT_TRUE(settings.Telemetry().on);

  // The keyboard reaches the switches: Tab to the first, Space flips it.
  view.state().focusKind = HitKind::none;
  const auto stops = view.focusOrder();
  int switches = 0;
  for (const FocusStop& f : stops) switches += f.kind == HitKind::hitSettingsSwitch ? 1 : 0;
  EXPECT_EQ(switches, 3);
  while (view.state().focusKind != HitKind::hitSettingsSwitch) view.moveFocus(1, EditId::None);
  EXPECT_EQ(view.state().focusID, kSwitchAutostart);
  EXPECT_TRUE(view.OnKeyDown(kKeySpace, EditId::None));
  EXPECT_FALSE(settings.StartAtLogon().on);
}

TEST_F(GeneralPageTest, WhatCannotBeChangedIsNotOffered) {
  settings.SetAutostart({false, false, {}});
  settings.SetTelemetryChoice({true, true, true, std::string(kSceneServer)});
  Load("empty", false);
  Open();
  EXPECT_FALSE(Offered(kSwitchAutostart));
  EXPECT_NE(canvas.Find(kTextAutostartMissing), nullptr);
  // TQ_TELEMETRY=0 wins over the switch, and the page says so.
  EXPECT_FALSE(Offered(kSwitchTelemetry));
  EXPECT_NE(FindPrefix(base::Format(kFormatTelemetryWhat, kSceneServer)), nullptr);
  const auto* env = FindPrefix(base::Format(kFormatTelemetryWhat, kSceneServer));
  EXPECT_NE(env->text.find(kTextTelemetryEnvOff), std::string::npos);
  EXPECT_TRUE(Offered(kSwitchLastRoom));

  settings.SetTelemetryChoice({false, false, false, ""});
  settings.SetAutostart({true, false, "autostart: connect to the Task Scheduler: 0x80041315"});
  Click(HitKind::hitSettingsTab, kTabAudio);
  Click(HitKind::hitSettingsTab, kTabGeneral);
  EXPECT_NE(canvas.Find(kTextTelemetryNotBuilt), nullptr);
  EXPECT_EQ(FindPrefix(base::Format(kFormatTelemetryWhat, "")), nullptr);
  // The system did not answer: offered, with what happened.
  EXPECT_TRUE(Offered(kSwitchAutostart));
  EXPECT_NE(canvas.Find(kTextAutostartUnknown), nullptr);
}

TEST_F(GeneralPageTest, AFailedChangeSaysSoAndKeepsTheSwitch) {
  Load("empty", false);
  Open();
  settings.SetWriteError(base::Error::New("settings: settings.txt is left as it is: too large"));
  Click(HitKind::hitSettingsSwitch, kSwitchTelemetry);
  EXPECT_TRUE(settings.Telemetry().on);
  EXPECT_TRUE(view.state().telemetry.on);
  const auto* error = canvas.Find(kTextSettingNotSaved);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->colour, colRed);
  settings.SetWriteError({});
  Click(HitKind::hitSettingsSwitch, kSwitchTelemetry);
  EXPECT_EQ(canvas.Find(kTextSettingNotSaved), nullptr);
}

// The game room the user is in is remembered while the setting is on, once
// per change; leaving it, or turning the setting off, forgets it.
TEST_F(GeneralPageTest, TheLastGameRoomIsKeptUntilItIsLeft) {
  Load("room", true);
  const auto carries_game = [](RoomSnapshot& r) { r.ActiveGame = true; };
  rooms.Update("tq-squad", carries_game);
  view.applyView();
  EXPECT_EQ(settings.lastRoomWrites(), 0);  // the setting is off

  Open();
  Click(HitKind::hitSettingsSwitch, kSwitchLastRoom);
  EXPECT_EQ(settings.LastRoom(), "tq-squad");
  view.applyView();
  view.applyView();
  EXPECT_EQ(settings.lastRoomWrites(), 1) << "written once per change";
  view.closeAudioPanel();

  // A chat-only room beside it is not the one to come back to.
  RoomSnapshot chat_only;
  chat_only.ID = chat_only.DisplayName = "side";
  chat_only.Phase = rooms::RoomPhase::kConnected;
  rooms.AddRoom(chat_only);
  view.applyView();
  EXPECT_EQ(settings.LastRoom(), "tq-squad");

  view.onPowerToggle();  // "Отключиться" of the selected game room
  EXPECT_EQ(settings.LastRoom(), "");

  // Back in it, then deleted by its creator: forgotten.
  ASSERT_FALSE(rooms.ConnectSavedRoom("tq-squad"));
  rooms.Update("tq-squad", [](RoomSnapshot& r) {
    r.ActiveGame = true;
    r.Phase = rooms::RoomPhase::kWaiting;
  });
  view.applyView();
  EXPECT_EQ(settings.LastRoom(), "tq-squad");
  rooms.Update("tq-squad", [](RoomSnapshot& r) {
    r.ActiveGame = false;
    r.Phase = rooms::RoomPhase::kDeleted;
  });
  view.applyView();
  EXPECT_EQ(settings.LastRoom(), "");

  // The setting off forgets it too.
  rooms.Update("tq-squad", [](RoomSnapshot& r) {
    r.ActiveGame = true;
    r.Phase = rooms::RoomPhase::kConnected;
  });
  view.applyView();
  EXPECT_EQ(settings.LastRoom(), "tq-squad");
  Open();
  Click(HitKind::hitSettingsSwitch, kSwitchLastRoom);
  EXPECT_EQ(settings.LastRoom(), "");
}

TEST_F(GeneralPageTest, AStartConnectsTheLastRoomWhenItsPasswordIsSaved) {
  struct Case {
    const char* name;
    bool setting;
    std::string last;
    std::string password;  // of that room; "-" unreadable
    bool connects;
  };
  const Case cases[] = {
      {"setting off", false, "tq-squad", "tq-squad-2024", false},
      {"no last room", true, "", "tq-squad-2024", false},
      {"a room no longer saved", true, "gone", "tq-squad-2024", false},
      {"named room without its password", true, "tq-squad", "", false},
      {"password unreadable here", true, "tq-squad", "-", false},
      {"named room with its password", true, "tq-squad", "tq-squad-2024", true},
  };
  for (const Case& c : cases) {
    FakeRooms fresh;
    ASSERT_TRUE(fresh.LoadScene("unreachable"));  // tq-squad, not active
    fresh.SetPassword("tq-squad", c.password == "-" ? "x" : c.password, c.password != "-");
    FakeSettings s;
    ASSERT_FALSE(s.SetReconnectLastRoom(c.setting));
    ASSERT_FALSE(s.SetLastRoom(c.last));
    View v{fresh, voice, shell, 96};
    v.SetSettings(&s);
    v.layoutNativeControls(W, H);
    v.applyView();
    v.onStartup();
    const auto calls = fresh.Calls();
    const bool connected = !calls.empty() && calls.back() == "connect tq-squad";
    EXPECT_EQ(connected, c.connects) << c.name;
    if (c.connects) {
      EXPECT_FALSE(v.state().addRoomMode) << c.name;
    }
  }

  // A room code needs no password.
  FakeRooms codes;
  RoomSnapshot code;
  code.ID = code.DisplayName = "12345678";
  codes.AddRoom(code);
  codes.SetPassword("12345678", "");
  FakeSettings s;
  ASSERT_FALSE(s.SetReconnectLastRoom(true));
  ASSERT_FALSE(s.SetLastRoom("12345678"));
  View v{codes, voice, shell, 96};
  v.SetSettings(&s);
  v.onStartup();
  EXPECT_EQ(codes.Calls(), std::vector<std::string>{"connect 12345678"});
}

}  // namespace
}  // namespace gui
