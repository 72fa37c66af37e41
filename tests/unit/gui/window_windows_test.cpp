// The Win32 shell under Wine: the window and its controls, the single
// instance, the loop's private messages, the keyboard table, the
// clipboard and its timer, DPI changes, and painting with and without GDI+.
#include "gui/window_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "gui/invite.h"
#include "gui/profile.h"
#include "pump_windows.h"
#include "support/gui/fake_backend.h"

namespace gui::win {
namespace {

// A desktop of the test's own: under a Wine session whose first programs
// ran without a display, the default desktop has none, and windows made on
// it fail. A new desktop gets this process's display.
class OwnDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    // Its size under Wine, which otherwise makes it too small for the
    // window at 144 dpi.
    const wchar_t size[] = L"1600x1200";
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", L"tq-gui-test", REG_SZ, size,
                    sizeof size);
    HDESK desktop = CreateDesktopW(L"tq-gui-test", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (desktop != nullptr) SetThreadDesktop(desktop);
  }
};
[[maybe_unused]] auto* const own_desktop = ::testing::AddGlobalTestEnvironment(new OwnDesktop);

using testing::PumpUntil;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { gdipInit(); }
  void Open(std::string_view scene, bool room_view, bool show = true) {
    ASSERT_TRUE(rooms.LoadScene(scene));
    window = std::make_unique<DesktopWindow>(rooms, voice, std::filesystem::path(), "");
    ASSERT_TRUE(window->Create(show));
    window->view().state().addRoomMode = !room_view;
    window->view().applyView();
    PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  MSG Key(EditId focus, WPARAM key) {
    SetFocus(window->Edit(focus));
    MSG msg{};
    msg.hwnd = window->Edit(focus);
    msg.message = WM_KEYDOWN;
    msg.wParam = key;
    return msg;
  }

  FakeRooms rooms;
  FakeVoice voice;
  std::unique_ptr<DesktopWindow> window;
};

TEST_F(WindowTest, WindowAndEditControlsAreCreated) {
  Open("empty", false);
  HWND hwnd = window->hwnd();
  ASSERT_TRUE(IsWindow(hwnd));
  wchar_t name[64];
  GetClassNameW(hwnd, name, 64);
  EXPECT_STREQ(name, L"QivVivuroWindowV2");
  GetWindowTextW(hwnd, name, 64);
  EXPECT_STREQ(name, L"Qiv Roveru");
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)) & kWindowStyle, kWindowStyle);
  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, Scale(940, window->dpi()));
  EXPECT_EQ(client.bottom, Scale(620, window->dpi()));
  struct Edit {
    EditId id;
    int control;
    LRESULT limit;
    bool visible;
  } edits[] = {{EditId::RoomName, 101, static_cast<LRESULT>(kRoomFieldLimit), true},
               {EditId::Password, 102, 64, true},
               {EditId::ChatInput, 111, 500, false},
               {EditId::Nick, 114, 24, false}};
  for (const auto& e : edits) {
    HWND edit = window->Edit(e.id);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(GetDlgCtrlID(edit), e.control);
    EXPECT_EQ(SendMessageW(edit, EM_GETLIMITTEXT, 0, 0), e.limit);
    EXPECT_EQ(IsWindowVisible(edit) != FALSE, e.visible) << e.control;
  }
  EXPECT_NE(SendMessageW(window->Edit(EditId::Password), EM_GETPASSWORDCHAR, 0, 0), 0);
}

TEST_F(WindowTest, SecondInstanceIsRefusedAndWakesTheFirst) {
  Open("empty", false);
  // Within one process the named mutex answers as for a second process.
  EXPECT_TRUE(acquireSingleInstance());
  EXPECT_FALSE(acquireSingleInstance());
  registerTrayMessages();
  ShowWindow(window->hwnd(), SW_MINIMIZE);
  activateExistingInstance();
  EXPECT_TRUE(PumpUntil([&] { return window->showExistingSeen() == 1; }));
  EXPECT_FALSE(IsIconic(window->hwnd()));
}

TEST_F(WindowTest, LoopAnswersRefreshOnceAndQuitNow) {
  Open("room", true);
  for (int i = 0; i < 5; ++i) requestRefresh();
  EXPECT_TRUE(PumpUntil([&] { return window->refreshesHandled() >= 1; }));
  PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(window->refreshesHandled(), 1);  // a burst is one refresh
  requestRefresh();
  EXPECT_TRUE(PumpUntil([&] { return window->refreshesHandled() == 2; }));

  ASSERT_TRUE(IsWindow(window->hwnd()));
  PostMessageW(window->hwnd(), msgQuitNow, 0, 0);
  window->RunMessageLoop();  // returns on the WM_QUIT that WM_DESTROY posts
  EXPECT_FALSE(IsWindow(window->hwnd()));
  // The shorter path: the program's owner closes the rooms after the loop,
  // without the orderly exit's steps.
  EXPECT_FALSE(window->orderlyExit());
}

TEST_F(WindowTest, KeyboardTableDrivesTheForm) {
  Open("empty", false);
  // The keyboard starts in the room name.
  EXPECT_EQ(window->FocusedEdit(), EditId::RoomName);
  SetWindowTextW(window->Edit(EditId::RoomName), L"tq-squad");
  EXPECT_TRUE(window->OfferKey(Key(EditId::RoomName, VK_RETURN)));
  EXPECT_EQ(window->FocusedEdit(), EditId::Password);  // a named room needs its password first
  EXPECT_TRUE(rooms.Calls().empty());
  // Tab leaves the native edit for the drawn button beside it: the window
  // itself takes the keys, and Enter presses the button.
  EXPECT_TRUE(window->OfferKey(Key(EditId::Password, VK_TAB)));
  EXPECT_EQ(window->FocusedEdit(), EditId::None);
  EXPECT_EQ(GetFocus(), window->hwnd());
  EXPECT_EQ(window->view().state().focusKind, HitKind::hitTogglePassword);
  MSG enter{};
  enter.hwnd = window->hwnd();
  enter.message = WM_KEYDOWN;
  enter.wParam = VK_RETURN;
  EXPECT_TRUE(window->OfferKey(enter));
  EXPECT_TRUE(window->view().state().passwordVisible);
  // Tab comes round through every control back to the edits.
  for (int i = 0; i < 20 && window->FocusedEdit() != EditId::RoomName; ++i) {
    enter.wParam = VK_TAB;
    EXPECT_TRUE(window->OfferKey(enter));
    enter.hwnd = GetFocus();
  }
  EXPECT_EQ(window->FocusedEdit(), EditId::RoomName);
  EXPECT_TRUE(window->OfferKey(Key(EditId::RoomName, VK_TAB)));
  EXPECT_EQ(window->view().state().focusKind, HitKind::hitGenerateCode);
  EXPECT_FALSE(window->OfferKey(Key(EditId::Password, 'A')));
  SetWindowTextW(window->Edit(EditId::Password), L"secret");
  EXPECT_TRUE(window->OfferKey(Key(EditId::Password, VK_RETURN)));
  ASSERT_EQ(rooms.Calls().size(), 1u);
  EXPECT_EQ(rooms.Calls()[0], "join tq-squad");
  // Joined: the room view with the chat field; the password field emptied.
  EXPECT_TRUE(IsWindowVisible(window->Edit(EditId::ChatInput)));
  EXPECT_FALSE(IsWindowVisible(window->Edit(EditId::RoomName)));
  EXPECT_EQ(GetWindowTextLengthW(window->Edit(EditId::Password)), 0);
  MSG up = Key(EditId::ChatInput, VK_RETURN);
  up.message = WM_KEYUP;
  EXPECT_FALSE(window->OfferKey(up));
}

// The push-to-talk key field of the audio panel, fed by the shell: key
// messages (WM_SYSKEYDOWN for Alt and F10 too) and the extra buttons' own
// messages; the release of a taken key goes nowhere.
TEST_F(WindowTest, TalkKeyFieldTakesKeyMessagesAndExtraButtons) {
  Open("room", true);
  View& view = window->view();
  view.openAudioPanel();
  auto message = [&](UINT type, WPARAM wparam, LPARAM lparam) {
    MSG msg{};
    msg.hwnd = window->hwnd();
    msg.message = type;
    msg.wParam = wparam;
    msg.lParam = lparam;
    return msg;
  };
  const LPARAM extended = static_cast<LPARAM>(1U | (0x38U << 16) | (1U << 24));
  const struct {
    const char* name;
    MSG down;
    MSG up;
    voice::Key want;
  } cases[] = {
      {"F8", message(WM_KEYDOWN, VK_F8, 1 | (0x42 << 16)), message(WM_KEYUP, VK_F8, 0), voice::Key::F8},
      {"right Alt", message(WM_SYSKEYDOWN, VK_MENU, extended), message(WM_SYSKEYUP, VK_MENU, extended),
       voice::Key::AltRight},
      {"a letter", message(WM_KEYDOWN, 'G', 1 | (0x22 << 16)), message(WM_KEYUP, 'G', 0), voice::Key::KeyG},
  };
  for (const auto& c : cases) {
    view.startTalkKeyCapture();
    ASSERT_TRUE(view.state().talkKeyCapture) << c.name;
    EXPECT_TRUE(window->OfferKey(c.down)) << c.name;
    EXPECT_FALSE(view.state().talkKeyCapture) << c.name;
    EXPECT_EQ(voice.TalkKey(), c.want) << c.name;
    EXPECT_TRUE(window->OfferKey(c.up)) << c.name;
    EXPECT_FALSE(window->OfferKey(c.up)) << "only the one release: " << c.name;
  }
  // A right-hand modifier may come behind a left-hand press the system
  // makes up (AltGr's left Ctrl; Wine before every right-hand modifier):
  // the right-hand one is the key.
  const LPARAM right_ctrl = static_cast<LPARAM>(1U | (0x1DU << 16) | (1U << 24));
  const struct {
    const char* name;
    MSG companion;
    MSG key;
    voice::Key want;
  } pairs[] = {
      {"AltGr", message(WM_KEYDOWN, VK_CONTROL, 1 | (0x1D << 16)), message(WM_SYSKEYDOWN, VK_MENU, extended),
       voice::Key::AltRight},
      {"right Ctrl under Wine", message(WM_KEYDOWN, VK_CONTROL, 1 | (0x1D << 16)),
       message(WM_KEYDOWN, VK_CONTROL, right_ctrl), voice::Key::ControlRight},
      {"right Shift under Wine", message(WM_KEYDOWN, VK_SHIFT, 1 | (0x2A << 16)),
       message(WM_KEYDOWN, VK_SHIFT, 1 | (0x36 << 16)), voice::Key::ShiftRight},
  };
  for (const auto& c : pairs) {
    view.startTalkKeyCapture();
    MSG queued{};
    while (PeekMessageW(&queued, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
    }
    PostMessageW(window->hwnd(), c.companion.message, c.companion.wParam, c.companion.lParam);
    PostMessageW(window->hwnd(), c.key.message, c.key.wParam, c.key.lParam);
    for (int i = 0; i < 2; ++i) {
      MSG got{};
      ASSERT_TRUE(PeekMessageW(&got, nullptr, WM_KEYDOWN, WM_SYSKEYDOWN, PM_REMOVE)) << c.name;
      EXPECT_TRUE(window->OfferKey(got)) << c.name;
    }
    EXPECT_FALSE(view.state().talkKeyCapture) << c.name;
    EXPECT_EQ(voice.TalkKey(), c.want) << c.name;
  }
  // A left-hand modifier alone is itself.
  view.startTalkKeyCapture();
  EXPECT_TRUE(window->OfferKey(message(WM_KEYDOWN, VK_CONTROL, 1 | (0x1D << 16))));
  EXPECT_EQ(voice.TalkKey(), voice::Key::ControlLeft);
  EXPECT_TRUE(window->OfferKey(message(WM_KEYUP, VK_CONTROL, 0)));
  voice.SetTalkKey(voice::Key::KeyG);

  // A key that cannot be chosen is swallowed and the field keeps waiting;
  // Escape ends the wait, and the panel stays.
  view.startTalkKeyCapture();
  EXPECT_TRUE(window->OfferKey(message(WM_KEYDOWN, VK_LWIN, 1)));
  EXPECT_TRUE(view.state().talkKeyCapture);
  EXPECT_TRUE(window->OfferKey(message(WM_KEYDOWN, VK_ESCAPE, 1)));
  EXPECT_FALSE(view.state().talkKeyCapture);
  EXPECT_TRUE(view.state().audioPanelOpen);
  EXPECT_EQ(voice.TalkKey(), voice::Key::KeyG);
  // The extra buttons come as WM_XBUTTONDOWN to the window.
  view.startTalkKeyCapture();
  EXPECT_EQ(SendMessageW(window->hwnd(), WM_XBUTTONDOWN, MAKEWPARAM(MK_XBUTTON2, XBUTTON2), 0), TRUE);
  EXPECT_FALSE(view.state().talkKeyCapture);
  EXPECT_EQ(voice.TalkKey(), voice::Key::MouseX2);
  // Outside the wait they change nothing.
  SendMessageW(window->hwnd(), WM_XBUTTONDOWN, MAKEWPARAM(MK_XBUTTON1, XBUTTON1), 0);
  EXPECT_EQ(voice.TalkKey(), voice::Key::MouseX2);
  EXPECT_FALSE(window->OfferKey(message(WM_KEYDOWN, 'G', 1)));
}

TEST_F(WindowTest, CopyPutsTheAddressOnTheClipboardFor1500ms) {
  Open("room", true);
  window->view().onCopySelfIP();
  EXPECT_EQ(ClipboardText(), "10.88.0.1");
  EXPECT_TRUE(window->view().state().selfIPCopied);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      PumpUntil([&] { return !window->view().state().selfIPCopied; }, std::chrono::milliseconds(4000)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));

  window->view().onCopyPeerIP("0f1e2d3c4b5a6978");
  EXPECT_EQ(ClipboardText(), "10.88.0.3");
  EXPECT_EQ(window->view().state().copiedPeerID, "0f1e2d3c4b5a6978");
  EXPECT_TRUE(PumpUntil([&] { return window->view().state().copiedPeerID.empty(); },
                        std::chrono::milliseconds(4000)));
  // Cyrillic survives the trip.
  EXPECT_EQ(Narrow(Widen("комната «ёж» ✓")), "комната «ёж» ✓");
  RoomSnapshot named;
  named.ID = named.DisplayName = "комната";
  rooms.AddRoom(named);
  window->view().showRoomContextMenu("missing", 0, 0);  // an unknown room shows no menu
  EXPECT_EQ(ClipboardText(), "10.88.0.3");
}

// The invite through the real clipboard: copied in the room view, pasted
// into the form's room field (the control's own paste), which then holds
// the room and the password field its password.
TEST_F(WindowTest, AnInviteGoesThroughTheClipboardIntoBothFields) {
  Open("room", true);
  window->view().onInvite("tq-squad");
  EXPECT_EQ(ClipboardText(), "qiv-roveru:tq-squad?p=tq-squad-2024");
  window->view().onToggleAddRoom();
  HWND name = window->Edit(EditId::RoomName);
  SetFocus(name);
  SendMessageW(name, WM_PASTE, 0, 0);
  PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  wchar_t text[256];
  GetWindowTextW(name, text, 256);
  EXPECT_EQ(Narrow(text), "tq-squad");
  GetWindowTextW(window->Edit(EditId::Password), text, 256);
  EXPECT_EQ(Narrow(text), "tq-squad-2024");
  // Typed, the same characters stay what they are.
  SetWindowTextW(name, L"");
  for (const wchar_t ch : std::wstring_view(L"qiv-roveru:x")) SendMessageW(name, WM_CHAR, ch, 0);
  GetWindowTextW(name, text, 256);
  EXPECT_EQ(Narrow(text), "qiv-roveru:x");
}

TEST_F(WindowTest, DPIChangeRebuildsAndTakesTheSuggestedRectangle) {
  Open("room", true);
  RECT suggested{10, 20, 10 + 1440, 20 + 980};
  SendMessageW(window->hwnd(), 0x02E0, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(window->dpi(), 144);
  EXPECT_EQ(window->view().dpi(), 144);
  RECT now{};
  GetWindowRect(window->hwnd(), &now);
  EXPECT_EQ(now.left, 10);
  EXPECT_EQ(now.top, 20);
  // The suggested size, within what the screen allows and no smaller than
  // the minimum size at the new DPI (1230 x 810 at 144).
  auto fitted = [](int want, int max_track, int min_track) {
    return std::max(min_track, std::min(want, max_track));
  };
  EXPECT_EQ(now.right - now.left, fitted(1440, GetSystemMetrics(SM_CXMAXTRACK), 1230));
  EXPECT_EQ(now.bottom - now.top, fitted(980, GetSystemMetrics(SM_CYMAXTRACK), 810));
  // The chat field follows the new layout.
  RECT client{};
  GetClientRect(window->hwnd(), &client);
  const EditPlacement want =
      placeEdits(client.right, client.bottom, 144, Screen::viewRoom, false, false, false);
  RECT edit{};
  GetWindowRect(window->Edit(EditId::ChatInput), &edit);
  EXPECT_EQ(edit.right - edit.left, want.At(EditId::ChatInput).Width());
  // Back to the DPI the other tests expect.
  const int system = Scale(96, 96);
  SendMessageW(window->hwnd(), 0x02E0, MAKEWPARAM(system, system), 0);
  EXPECT_EQ(window->dpi(), 96);
}

TEST_F(WindowTest, PaintsWithAndWithoutGdiplus) {
  Open("room", true, false);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 940, 620);
  HGDIOBJ old = SelectObject(mem, bitmap);
  FontSet fonts;
  fonts.Build(96);
  ASSERT_EQ(window->view().state().currentView, Screen::viewRoom);
  for (bool plus : {true, false}) {
    GdiCanvas canvas(mem, fonts, plus);
    EXPECT_EQ(canvas.HasGdiplus(), plus && gdipStarted());
    window->view().Paint(canvas, 940, 620);
    EXPECT_EQ(GetPixel(mem, 5, 300), ToColorRef(colSidebarBg));
    EXPECT_EQ(GetPixel(mem, 500, 520), ToColorRef(colWindowBg));
    // The send button's fill, drawn as a rounded rectangle.
    const Layout l = computeLayout(940, 620, 96, false);
    EXPECT_EQ(GetPixel(mem, l.sendButton.Left + 10, l.sendButton.Top + 10), ToColorRef(colSurface));
  }
  const DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  for (int i = 0; i < 20; ++i) {
    GdiCanvas canvas(mem, fonts, true);
    window->view().Paint(canvas, 940, 620);
  }
  EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), before);  // nothing leaks
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
}

// The program's resources: the icon group with its four PNG images and the
// manifest with the rights, controls and DPI settings it asks for.
TEST(ResourcesTest, IconGroupAndManifest) {
  const std::wstring exe = Widen(std::getenv("TQ_GUI_EXE") != nullptr ? std::getenv("TQ_GUI_EXE") : "");
  ASSERT_FALSE(exe.empty()) << "TQ_GUI_EXE names the program";
  HMODULE module =
      LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  auto resource = [&](LPCWSTR type, int id) -> std::string_view {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return {};
    HGLOBAL data = LoadResource(module, found);
    return {static_cast<const char*>(LockResource(data)), SizeofResource(module, found)};
  };
  const std::string_view group = resource(RT_GROUP_ICON, 2);
  ASSERT_EQ(group.size(), 6u + 4 * 14);  // a header and four entries
  const auto* bytes = reinterpret_cast<const unsigned char*>(group.data());
  const int sizes[] = {16, 32, 48, 0};  // 0 is 256
  for (int i = 0; i < 4; ++i) {
    const unsigned char* entry = bytes + 6 + 14 * i;
    EXPECT_EQ(entry[0], sizes[i]);
    EXPECT_EQ(entry[6] | (entry[7] << 8), 32);  // bits per pixel
    const int icon_id = entry[12] | (entry[13] << 8);
    const std::string_view image = resource(RT_ICON, icon_id);
    EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << sizes[i];
  }
  const std::string manifest(resource(RT_MANIFEST, 1));
  for (const char* want :
       {"version=\"1.0.0.0\"", "processorArchitecture=\"amd64\"", "<description>Qiv Roveru</description>",
        "level=\"requireAdministrator\" uiAccess=\"false\"", "Microsoft.Windows.Common-Controls",
        "version=\"6.0.0.0\"", ">true/pm<", ">PerMonitorV2<"}) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  }
  FreeLibrary(module);
}

TEST(ProfileWindowsTest, RoundTripUnderACyrillicFolder) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const auto dir = std::filesystem::path(temp) / L"профиль-теста";
  std::filesystem::remove_all(dir);
  const auto path = defaultProfilePath(dir);
  EXPECT_EQ(path, dir / L"QivVivuro" / L"profile.txt");
  ASSERT_TRUE(saveProfileNickname(path, " Вася ").ok());
  EXPECT_EQ(loadProfileNickname(path), "Вася");
  ASSERT_TRUE(saveProfileNickname(path, "Лена").ok());  // replaces the file
  EXPECT_EQ(loadProfileNickname(path), "Лена");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gui::win
