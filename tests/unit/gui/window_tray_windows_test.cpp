// The tray side of the Win32 shell under Wine: minimise and close hide the
// window, the icon's click brings it back, the shell's restart adds the
// icon again, the tip follows the rooms on the meter's tick, and the menu's
// commands. The audio panel's preview follows the panel in the window.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "gui/tray.h"
#include "gui/window_windows.h"
#include "pump_windows.h"
#include "support/gui/fake_backend.h"

namespace gui::win {
namespace {

using testing::PumpUntil;

class TrayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gdipInit();
    registerTrayMessages();
    ASSERT_TRUE(rooms.LoadScene("room"));
    window = std::make_unique<DesktopWindow>(rooms, voice, std::filesystem::path(), "");
    window->view().SetSettings(&settings);
    ASSERT_TRUE(window->Create(true));
    window->view().state().addRoomMode = false;
    window->view().applyView();
    PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  HWND hwnd() const { return window->hwnd(); }

  FakeRooms rooms;
  FakeVoice voice;
  FakeSettings settings;
  std::unique_ptr<DesktopWindow> window;
};

TEST_F(TrayWindowTest, MinimiseAndCloseHideAndTheIconBringsTheWindowBack) {
  window->view().openAudioPanel();
  EXPECT_TRUE(voice.PreviewActive());
  SendMessageW(hwnd(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_FALSE(IsWindowVisible(hwnd()));
  EXPECT_FALSE(IsIconic(hwnd()));  // hidden, not a task-bar button
  EXPECT_FALSE(window->view().state().audioPanelOpen);
  EXPECT_FALSE(voice.PreviewActive());
  // The first hide says where the program went, once.
  EXPECT_TRUE(settings.TrayNoticeShown());

  SendMessageW(hwnd(), msgTrayCallback, 1, WM_LBUTTONUP);
  EXPECT_TRUE(IsWindowVisible(hwnd()));

  // Alt+F4 and the caption's cross arrive as SC_CLOSE.
  SendMessageW(hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(IsWindow(hwnd()));
  EXPECT_FALSE(IsWindowVisible(hwnd()));
  SendMessageW(hwnd(), msgTrayCallback, 1, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(IsWindowVisible(hwnd()));
  SendMessageW(hwnd(), msgTrayCallback, 1, WM_MOUSEMOVE);
  EXPECT_TRUE(IsWindowVisible(hwnd()));

  // Other system commands are the window's own.
  SendMessageW(hwnd(), WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  EXPECT_TRUE(IsZoomed(hwnd()));
}

TEST_F(TrayWindowTest, TheShellsRestartAddsTheIconAgainWithTheCurrentTip) {
  ASSERT_NE(taskbarCreatedMessage(), 0u);
  EXPECT_EQ(window->trayIconAdds(), 1);
  EXPECT_EQ(window->lastTrayTip(), "Qiv Roveru — Онлайн (10.88.0.1)");
  SendMessageW(hwnd(), taskbarCreatedMessage(), 0, 0);
  EXPECT_EQ(window->trayIconAdds(), 2);
  if (!window->trayIconAdded()) {
    // No notification area in this session: the tip is left alone, and
    // closing the window ends the program, as nothing could bring it back.
    window->runTrayCommand(kTrayDisconnect, rooms.SelectedID());
    PumpUntil([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_EQ(window->lastTrayTip(), "Qiv Roveru — Онлайн (10.88.0.1)");
    SendMessageW(hwnd(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd()));
    return;
  }
  // The tip follows the rooms on the meter's tick.
  window->runTrayCommand(kTrayDisconnect, rooms.SelectedID());
  EXPECT_TRUE(PumpUntil([&] { return window->lastTrayTip() == "Qiv Roveru — Отключено"; }));
  // With the icon there, a window close hides instead of ending the program.
  SendMessageW(hwnd(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(hwnd()));
  EXPECT_FALSE(IsWindowVisible(hwnd()));
}

TEST_F(TrayWindowTest, MenuCommands) {
  window->runTrayCommand(kTrayMicrophone, "");
  EXPECT_TRUE(voice.Muted());
  window->runTrayCommand(0, "");  // dismissed
  EXPECT_TRUE(voice.Muted());

  const std::string room = rooms.SelectedID();
  window->runTrayCommand(kTrayDisconnect, room);
  EXPECT_TRUE(PumpUntil([&] {
    const auto calls = rooms.Calls();
    return !calls.empty() && calls.back() == "leave " + room;
  }));
  window->runTrayCommand(kTrayDisconnect, "");  // greyed: nothing to leave
  EXPECT_EQ(rooms.Calls().back(), "leave " + room);

  ShowWindow(hwnd(), SW_HIDE);
  window->runTrayCommand(kTrayOpen, "");
  EXPECT_TRUE(IsWindowVisible(hwnd()));

  window->runTrayCommand(kTrayExit, "");
  EXPECT_FALSE(IsWindow(hwnd()));
  EXPECT_FALSE(window->trayIconAdded());
  // The rooms are the program's owner's to close, after the window.
  EXPECT_TRUE(window->orderlyExit());
}

}  // namespace
}  // namespace gui::win
