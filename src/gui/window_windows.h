// The Win32 shell of the desktop program: process preparation, the single
// instance, the main window with its four edit controls, the message loop
// with its keyboard table, the window procedure, clipboard, timers, menus,
// message boxes and DPI changes. Everything the window shows and decides is
// the View's; this file only connects it to Windows. UI thread only, except
// requestRefresh.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/backend.h"
#include "gui/canvas_windows.h"
#include "gui/view.h"

namespace gui::win {

inline constexpr wchar_t kWindowClass[] = L"QivVivuroWindowV2";
inline constexpr wchar_t kWindowTitle[] = L"Qiv Roveru";
inline constexpr wchar_t kMutexName[] = L"Local\\QivVivuroSingleInstanceV2";
inline constexpr wchar_t kShowExistingMessage[] = L"QivVivuroShowExistingWindow";

inline constexpr UINT msgRefresh = WM_USER + 1;
inline constexpr UINT msgVoiceState = WM_USER + 2;
inline constexpr UINT msgVoicePeers = WM_USER + 3;
inline constexpr UINT msgUpdaterExit = WM_USER + 4;
inline constexpr UINT msgTrayCallback = WM_USER + 101;
inline constexpr UINT msgQuitNow = 0x7FFF;

inline constexpr DWORD kWindowStyle = 0x02CF0000;  // WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN

inline constexpr int kEditRoomName = 101;
inline constexpr int kEditPassword = 102;
inline constexpr int kEditChatInput = 111;
inline constexpr int kEditNick = 114;
inline constexpr int kEditServer = 115;

// Per-monitor DPI awareness, then the system DPI (96 unless it lies in
// 96..384).
void initDPI();
int systemDPI();
// The process log "qiv-vivuro.log" in <config>/QivVivuro, rotated at 5 MB;
// records are discarded when there is no folder or the file cannot be
// opened.
void initLogging(const std::filesystem::path& config_dir);

// True when this process may run as the first instance. The mutex handle
// lives as long as the process.
bool acquireSingleInstance();
// Wakes the running instance, or says that it runs when it has no window.
void activateExistingInstance();
void registerTrayMessages();
UINT showExistingMessage();
UINT taskbarCreatedMessage();

// Callable from any thread: one applyView per burst of calls.
void requestRefresh();
// Posts a private message to the main window when it exists; any thread.
void postToMainWindow(UINT message, WPARAM wparam);
// The last voice state the rooms manager reported was not off.
extern std::atomic<bool> voiceActive;

std::string ClipboardText();  // for tests and diagnostics

// A popup menu of `items` (checked, greyed and default entries as marked);
// null when it cannot be made. The caller destroys it.
HMENU buildPopupMenu(const std::vector<MenuItem>& items);

class DesktopWindow {
 public:
  DesktopWindow(RoomsBackend& rooms, voice::Controls& voice, std::filesystem::path profile_path,
                std::string nickname);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Registers the class and creates the window, its controls and timer 3
  // (start-up steps 8 to 16); false when the class or window cannot be made.
  bool Create(bool show);
  HWND hwnd() const { return hwnd_; }
  View& view() { return *view_; }
  int dpi() const { return dpi_; }

  // The keyboard table: true when the key was used.
  bool OfferKey(const MSG& msg);
  // Runs until WM_QUIT.
  void RunMessageLoop();
  // The orderly exit (tray menu, window close, the updater): closes the
  // audio panel with its microphone preview, removes the tray icon and
  // destroys the window, which ends the loop. Stopping the rest of the
  // program is its owner's, after the loop.
  void exitApplication();
  // Whether the loop ended through exitApplication rather than the
  // close-all message 0x7FFF of another process (which only destroys the
  // window) or anything else.
  bool orderlyExit() const { return orderly_exit_; }

  // One paint into `dc` through a fresh canvas, as WM_PAINT does it.
  void PaintInto(HDC dc, int width, int height);

  // What the window saw, for tests.
  int refreshesHandled() const { return refreshes_handled_; }
  int showExistingSeen() const { return show_existing_seen_; }
  bool trayIconAdded() const { return tray_icon_added_; }
  const std::string& lastTrayTip() const { return last_tray_tip_; }
  int trayIconAdds() const { return tray_icon_adds_; }

  // The tray (window_tray_windows.cpp).
  void addTrayIcon();
  void updateTrayTip();
  void removeTrayIcon();
  void hideToTray();
  void restoreFromTray();
  void showTrayMenu();
  // The tray icon's balloon; nothing without a tray icon.
  void showTrayBalloon(std::string_view title, std::string_view text);
  // After Create(false): the icon only, as a start at logon asks; the
  // window shows after all when the shell takes no icon.
  void startInTray();
  // What a tray menu command does; 0 (dismissed) does nothing.
  void runTrayCommand(int command, const std::string& room);
  EditId FocusedEdit() const;
  HWND Edit(EditId id) const { return edits_[static_cast<int>(id)]; }

  // Called by the window procedure.
  LRESULT Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  class WinShell;

  bool handleTrayMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  // The window procedure's groups of messages: true when the group took
  // the message, its answer in *result.
  bool handleFrameMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  bool handleControlMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  bool handleMouseMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  bool handleOwnMessage(HWND window, UINT message, LRESULT* result);
  // An elevated window hears the shell's restart and a second start only
  // when its message filter lets them through.
  void allowShellMessages();
  void createControls();
  void applyFonts();
  void paintWindow();
  void onDPIChanged(int dpi, const RECT* suggested);
  void joinFinishedTasks(bool all);

  RoomsBackend& rooms_;
  voice::Controls& voice_;
  // A WinShell; held by its interface so that every file of the window may
  // use it.
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<View> view_;
  FontSet fonts_;
  HWND hwnd_ = nullptr;
  HWND edits_[kEditCount] = {};
  HBRUSH edit_brush_ = nullptr;
  HCURSOR arrow_cursor_ = nullptr;
  HCURSOR hand_cursor_ = nullptr;
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
  int dpi_ = 96;
  bool exiting_ = false;
  bool orderly_exit_ = false;
  bool tray_icon_added_ = false;
  std::string last_tray_tip_;
  int tray_icon_adds_ = 0;
  int refreshes_handled_ = 0;
  int show_existing_seen_ = 0;
  // The virtual key just taken for push-to-talk, until it is released.
  WPARAM taken_key_up_ = 0;

  // Background room operations (leave, remove, delete); joined by the
  // destructor at the latest.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};

// The rooms manager and the voice engine, as the program builds them.
struct Backends {
  std::unique_ptr<RoomsBackend> rooms;
  std::shared_ptr<voice::Controls> voice;  // the engine, which the rooms manager shares
  // May be absent: then the settings panel has no server page content and
  // the tray gives no notice.
  std::unique_ptr<SettingsBackend> settings;
};

// The process's command line asks for a start in the tray (kStartInTrayFlag).
bool StartInTrayRequested();

}  // namespace gui::win
