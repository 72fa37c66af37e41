/*
 * Prepares the process for a Win32 main window, runs its message loop, and gives the view native
 * edit fields, timers, menus and the clipboard. The preparation functions leave their results in
 * globals, so initDPI has to run before a DesktopWindow is constructed, and registerTrayMessages
 * before Create. Window messages go from wndProc to the window in g_window, while key messages
 * pass through OfferKey first. The view calls back through WinShell. Background work reaches the
 * window by posting to g_main_window, and g_refresh_pending folds a burst of refresh requests into
 * one message.
 */
#include "gui/window_windows.h"

// clang-format off
#include <dwmapi.h>
#include <commctrl.h>
#include <shellapi.h>
#include <windowsx.h>
// clang-format on

#include <algorithm>
#include <cstring>

#include "base/app_dirs.h"
#include "base/log.h"
#include "gui/autostart.h"
#include "gui/invite.h"
#include "gui/profile.h"
#include "gui/texts.h"
#include "gui/window_state_windows.h"
#include "voice/keys_windows.h"

namespace gui::win {

// Null until Create has made the window and again after the destructor; a post in between those
// times is dropped.
std::atomic<HWND> g_main_window{nullptr};
std::mutex g_refresh_lock;
bool g_refresh_pending = false;  // guarded by g_refresh_lock

namespace {

constexpr UINT kCueBanner = 0x1501;  // EM_SETCUEBANNER

// The scale a new window starts with; 96 is 100 percent. initDPI sets it, and onDPIChanged moves
// it along with the window.
int g_dpi = 96;
DesktopWindow* g_window = nullptr;
// Both ids are 0 until registerTrayMessages has run.
UINT g_taskbar_created_msg = 0;
UINT g_show_existing_msg = 0;

// Stands in when no log file can be opened, so a missing or unwritable directory costs the log and
// not the start.
class DiscardSink : public base::log::Sink {
 public:
  bool Enabled(base::log::Level) const override { return false; }
  void Write(const base::log::Record&) override {}
};

// Tries resource 2 before 1 at the exact size, then both again at the system's default size. Null
// means that neither loaded, which the callers allow for.
HICON loadAppIcon(int size) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  for (int id : {2, 1}) {
    if (HANDLE icon = LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, 0)) {
      return static_cast<HICON>(icon);
    }
  }
  for (int id : {2, 1}) {
    if (HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(id))) return icon;
  }
  return nullptr;
}

void enableDarkTitleBar(HWND window) {
  const BOOL on = TRUE;
  // Attribute 19 is tried only when the system refuses 20, the number that newer Windows versions
  // use. If both fail, the title bar keeps its usual colour.
  if (DwmSetWindowAttribute(window, 20, &on, sizeof on) != S_OK)
    DwmSetWindowAttribute(window, 19, &on, sizeof on);
}

void showInfo(const wchar_t* text) { MessageBoxW(nullptr, text, kWindowTitle, MB_ICONINFORMATION); }

bool isModifierKey(WPARAM vk) { return vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU; }

// Whether the next key message waiting in this thread's queue is the press
// of a modifier.
bool modifierPressQueued() {
  MSG next;
  // PM_NOREMOVE leaves the message for the loop to fetch. The range from WM_KEYDOWN to
  // WM_SYSKEYDOWN also spans releases and characters, hence the second check of the message below.
  if (!PeekMessageW(&next, nullptr, WM_KEYDOWN, WM_SYSKEYDOWN, PM_NOREMOVE)) return false;
  return (next.message == WM_KEYDOWN || next.message == WM_SYSKEYDOWN) && isModifierKey(next.wParam);
}

// Messages that arrive while no window object is registered get the default handling.
LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_window != nullptr) return g_window->Handle(window, message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// --- process preparation ---------------------------------------------------

void initDPI() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using SetContext = BOOL(WINAPI*)(HANDLE);
  using SetAware = BOOL(WINAPI*)();
  using GetSystem = UINT(WINAPI*)();
  // Looked up at run time, so that the program also starts on a Windows without these functions;
  // the older call makes it aware of the system DPI only.
  if (auto set_context = reinterpret_cast<SetContext>(
          reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
    set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));  // per monitor, version 2
  } else if (auto set_aware = reinterpret_cast<SetAware>(
                 reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware")))) {
    set_aware();
  }
  // Asked after the awareness is set: a process that is not DPI aware is told 96 whatever the real
  // scale.
  if (auto get =
          reinterpret_cast<GetSystem>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForSystem")))) {
    g_dpi = UsableDPI(static_cast<int>(get()));
  }
}

int systemDPI() { return g_dpi; }

// An empty directory and a failed open both end in the discarding sink, so a sink is set in each
// case.
void initLogging(const std::filesystem::path& state_dir) {
  std::shared_ptr<base::log::Sink> sink;
  if (!state_dir.empty()) {
    sink = RotatingFileSink::Open(defaultLogPath(state_dir));
  }
  if (sink == nullptr) sink = std::make_shared<DiscardSink>();
  base::log::SetSink(std::move(sink));
}

bool acquireSingleInstance() {
  // The last error has to be read straight after this call, before another one replaces it. If the
  // mutex cannot be created at all, the process counts as the first, so the program still starts.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kMutexName);
  // The handle stays open for the life of the process.
  return !(mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS);
}

// Windows gives the same id to every process that registers the same string, which is how a second
// start can address the first one's window.
void registerTrayMessages() {
  g_taskbar_created_msg = RegisterWindowMessageW(L"TaskbarCreated");
  g_show_existing_msg = RegisterWindowMessageW(kShowExistingMessage);
}

UINT showExistingMessage() { return g_show_existing_msg; }
UINT taskbarCreatedMessage() { return g_taskbar_created_msg; }

void activateExistingInstance() {
  // The search also finds a hidden window, so an instance sitting in the tray is reached as well.
  HWND found = FindWindowW(kWindowClass, nullptr);
  if (found == nullptr) {
    showInfo(L"Программа уже запущена.");
    return;
  }
  if (UINT id = RegisterWindowMessageW(kShowExistingMessage)) PostMessageW(found, id, 0, 0);
  ShowWindow(found, IsIconic(found) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(found);
}

std::atomic<bool> voiceActive{false};

// Posting does not wait for the window, so a worker thread is not held up by a busy interface.
void postToMainWindow(UINT message, WPARAM wparam) {
  if (HWND window = g_main_window.load()) PostMessageW(window, message, wparam, 0);
}

// Ten calls before the window gets to the first one put a single msgRefresh in its queue: the
// first sets the flag and the other nine return at the check. The lock covers the flag alone and
// is released before the post.
void requestRefresh() {
  HWND window = g_main_window.load();
  if (window == nullptr) return;
  {
    std::lock_guard lock(g_refresh_lock);
    if (g_refresh_pending) return;
    g_refresh_pending = true;
  }
  PostMessageW(window, msgRefresh, 0, 0);
}

// Returns an empty string if the clipboard is busy or holds no text. The data handle stays the
// clipboard's: it is unlocked but not freed, and the text is copied out before the clipboard
// closes.
std::string ClipboardText() {
  std::string text;
  if (!OpenClipboard(nullptr)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* wide = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = Narrow(wide);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

// --- the Shell of the view ---------------------------------------------------

class DesktopWindow::WinShell : public Shell {
 public:
  // Only stores the reference: it runs in the window's initializer list, long before Create makes
  // the native controls.
  explicit WinShell(DesktopWindow& w) : w_(w) {}

  std::string EditText(EditId id) override {
    HWND edit = w_.Edit(id);
    if (edit == nullptr) return {};
    // Room for 1024 units and the terminator; longer text is cut there.
    wchar_t buf[1025];
    const int n = GetWindowTextW(edit, buf, 1025);
    return Narrow(std::wstring_view(buf, static_cast<std::size_t>(std::max(n, 0))));
  }
  void SetEditText(EditId id, std::string_view text) override {
    if (HWND edit = w_.Edit(id)) SetWindowTextW(edit, Widen(text).c_str());
  }
  void Focus(EditId id) override {
    // With no field named, the focus goes to the main window, which takes it away from the edits.
    if (id == EditId::None) {
      if (w_.hwnd_ != nullptr) SetFocus(w_.hwnd_);
      return;
    }
    if (HWND edit = w_.Edit(id)) SetFocus(edit);
  }
  EditId FocusedEdit() override { return w_.FocusedEdit(); }
  void ShowTrayNotice(std::string_view title, std::string_view text) override {
    w_.showTrayBalloon(title, text);
  }
  void PlaceEdits(const EditPlacement& p) override {
    // Slot 0 is left out here, as in the other loops over edits_.
    for (int i = 1; i < kEditCount; ++i) {
      HWND edit = w_.edits_[i];
      if (edit == nullptr) continue;
      if (p.shown[i]) {
        const Rect& r = p.rect[i];
        // Moved before it is shown, so the field does not flash at its old place.
        MoveWindow(edit, r.Left, r.Top, r.Width(), r.Height(), TRUE);
        ShowWindow(edit, SW_SHOW);
      } else {
        ShowWindow(edit, SW_HIDE);
      }
    }
  }
  void SetChatInput(bool enabled, std::string_view cue) override {
    HWND edit = w_.Edit(EditId::ChatInput);
    if (edit == nullptr) return;
    EnableWindow(edit, enabled ? TRUE : FALSE);
    const std::wstring wide = Widen(cue);
    // TRUE keeps the cue visible while the empty field has the focus. SendMessageW returns after
    // the control has handled the text, so the local string lives long enough.
    SendMessageW(edit, kCueBanner, TRUE, reinterpret_cast<LPARAM>(wide.c_str()));
  }
  void SetPasswordMasked(bool masked) override {
    HWND edit = w_.Edit(EditId::Password);
    if (edit == nullptr) return;
    // 0x25CF is a filled circle; 0 turns masking off and shows the text.
    SendMessageW(edit, EM_SETPASSWORDCHAR, masked ? 0x25CF : 0, 0);
    InvalidateRect(edit, nullptr, TRUE);
  }
  void Repaint() override {
    // The background is not erased, since paintWindow covers the whole client area; erasing first
    // would flicker.
    if (w_.hwnd_ != nullptr) InvalidateRect(w_.hwnd_, nullptr, FALSE);
  }
  // Without a callback the timer arrives as WM_TIMER at the window. Starting an id that already
  // runs replaces its period.
  void StartTimer(int id, int period_ms) override { SetTimer(w_.hwnd_, id, period_ms, nullptr); }
  void StopTimer(int id) override { KillTimer(w_.hwnd_, id); }
  void CopyToClipboard(std::string_view text) override {
    std::wstring wide = Widen(text);
    // A text that could not be converted leaves the clipboard's present content alone.
    if (!text.empty() && wide.empty()) return;
    // The terminator is part of the format: "abc" takes 4 units, 8 bytes.
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block == nullptr) return;
    void* dst = GlobalLock(block);
    if (dst == nullptr) {
      GlobalFree(block);
      return;
    }
    std::memcpy(dst, wide.c_str(), bytes);
    GlobalUnlock(block);
    if (!OpenClipboard(w_.hwnd_)) {
      GlobalFree(block);
      return;
    }
    EmptyClipboard();
    // Once this succeeds the system owns the block and it must not be freed here; after a failure
    // it is still ours.
    if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) GlobalFree(block);
    CloseClipboard();
  }
  bool Confirm(std::string_view text) override {
    // The second button is the default, so a hasty Enter answers No.
    return MessageBoxW(w_.hwnd_, Widen(text).c_str(), kWindowTitle,
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
  }
  // The point comes in client coordinates and is converted for the menu, which wants screen ones.
  // Returns 0 if the menu cannot be built or closes without a choice.
  int PopupMenu(const std::vector<MenuItem>& items, std::int32_t x, std::int32_t y) override {
    HMENU menu = buildPopupMenu(items);
    if (menu == nullptr) return 0;
    POINT pt{x, y};
    ClientToScreen(w_.hwnd_, &pt);
    SetForegroundWindow(w_.hwnd_);
    const int command = static_cast<int>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, w_.hwnd_, nullptr));
    DestroyMenu(menu);
    return command;
  }
  void RunInBackground(std::function<void()> task) override {
    // Threads that have finished are joined here, at the next start, so they do not pile up.
    // tasks_ has no lock of its own: call this from the window's thread.
    w_.joinFinishedTasks(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    w_.tasks_.push_back({std::jthread([task = std::move(task), done] {
                           task();
                           // Set as the last step of the work, before the refresh, so a join after
                           // seeing it true waits only for the thread to wind up.
                           done->store(true);
                           requestRefresh();
                         }),
                         done});
  }
  void CaptureMouse(bool capture) override {
    if (capture) {
      SetCapture(w_.hwnd_);
    } else {
      ReleaseCapture();
    }
  }
  void TrackMouseLeave() override {
    // One request yields one WM_MOUSELEAVE; it has to be made again after the pointer comes back.
    TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, w_.hwnd_, 0};
    TrackMouseEvent(&track);
  }

 private:
  DesktopWindow& w_;
};

// --- the window ------------------------------------------------------------

DesktopWindow::DesktopWindow(RoomsBackend& rooms, voice::Controls& voice, std::filesystem::path profile_path,
                             std::string nickname)
    : rooms_(rooms), voice_(voice), shell_(std::make_unique<WinShell>(*this)), dpi_(systemDPI()) {
  // Made in the body, once shell_ exists, because it is handed that object.
  view_ = std::make_unique<View>(rooms_, voice_, *shell_, dpi_);
  view_->SetProfilePath(std::move(profile_path));
  view_->SetNickname(std::move(nickname));
}

// Waits for every background task first, while the view and the window still exist. The window is
// destroyed while g_window still points here, so its last messages reach Handle; exitApplication
// may have destroyed it already, hence IsWindow. The class can be unregistered only when its
// window is gone, and the brush and icons go after both.
DesktopWindow::~DesktopWindow() {
  joinFinishedTasks(true);
  if (hwnd_ != nullptr && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  if (g_window == this) g_window = nullptr;
  g_main_window.store(nullptr);
  UnregisterClassW(kWindowClass, GetModuleHandleW(nullptr));
  if (edit_brush_ != nullptr) DeleteObject(edit_brush_);
  if (big_icon_ != nullptr) DestroyIcon(big_icon_);
  if (small_icon_ != nullptr) DestroyIcon(small_icon_);
}

// With all set this blocks until each task ends; otherwise it takes only those whose flag is up
// and leaves the rest running.
void DesktopWindow::joinFinishedTasks(bool all) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns false if the class or the window cannot be created. With show false the window stays
// hidden and gets no tray icon: startInTray does that part.
bool DesktopWindow::Create(bool show) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  big_icon_ = loadAppIcon(32);
  small_icon_ = loadAppIcon(16);
  arrow_cursor_ = LoadCursorW(nullptr, IDC_ARROW);
  hand_cursor_ = LoadCursorW(nullptr, IDC_HAND);
  edit_brush_ = CreateSolidBrush(ToColorRef(colSurface));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = instance;
  wc.hIcon = big_icon_;
  wc.hCursor = arrow_cursor_;
  wc.lpszClassName = kWindowClass;
  wc.hIconSm = small_icon_;
  if (RegisterClassExW(&wc) == 0) return false;

  RECT rc{0, 0, Scale(kClientWidth96, dpi_), Scale(kClientHeight96, dpi_)};
  // Grows the rect from the client area to the whole window, which pushes left and top below zero.
  // A rect from -8 to 1008 is 1016 wide, so the size is a difference and not rc.right.
  AdjustWindowRectEx(&rc, kWindowStyle, FALSE, 0);
  const int width = rc.right - rc.left;
  const int height = rc.bottom - rc.top;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;

  // Set before the call because CreateWindowExW sends the first messages before it returns; Handle
  // gets those while hwnd_ is not assigned yet.
  g_window = this;
  hwnd_ = CreateWindowExW(0, kWindowClass, kWindowTitle, kWindowStyle, x, y, width, height, nullptr, nullptr,
                          instance, nullptr);
  if (hwnd_ == nullptr) {
    g_window = nullptr;
    return false;
  }
  {
    // A refresh still pending for an earlier window was never handled, and
    // left set it would swallow every refresh of this one.
    std::lock_guard lock(g_refresh_lock);
    g_refresh_pending = false;
  }
  g_main_window.store(hwnd_);
  enableDarkTitleBar(hwnd_);
  if (big_icon_ != nullptr) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_));
  if (small_icon_ != nullptr)
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_));

  // The edits have to exist before the layout below can place them.
  createControls();
  RECT client{};
  GetClientRect(hwnd_, &client);
  view_->layoutNativeControls(client.right, client.bottom);
  view_->applyView();
  SetTimer(hwnd_, kTimerVoiceMeter, kVoiceMeterMs, nullptr);
  allowShellMessages();
  if (show) {
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    addTrayIcon();
    view_->focusInitial();
  }
  base::log::Info("window created", {{"dpi", dpi_}, {"gdiplus", gdipStarted()}});
  return true;
}

void DesktopWindow::createControls() {
  fonts_.Build(dpi_);
  struct EditKind {
    EditId id;
    int control;
    DWORD style;
    int limit;
    const wchar_t* cue;
  };
  const EditKind kinds[] = {
      // Long enough for a pasted invite; the form checks the name itself.
      {EditId::RoomName, kEditRoomName, 0x00010080, static_cast<int>(kRoomFieldLimit),
       L"Например: tq-squad или 8 цифр"},
      {EditId::Password, kEditPassword, 0x000100A0, 64, L"Минимум 4 символа"},
      {EditId::ChatInput, kEditChatInput, 0x00010080, 500, nullptr},
      {EditId::Nick, kEditNick, 0x00010080, 24, L"Ваш никнейм в чате"},
      {EditId::Server, kEditServer, 0x00010080, 255, nullptr},
  };
  for (const auto& kind : kinds) {
    // Created without WS_VISIBLE and at a provisional size; PlaceEdits positions and shows it. For
    // a child window the menu argument carries the control id.
    HWND edit = CreateWindowExW(0, L"EDIT", L"", kind.style | WS_CHILD, 0, 0, 100, 24, hwnd_,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(kind.control)),
                                GetModuleHandleW(nullptr), nullptr);
    edits_[static_cast<int>(kind.id)] = edit;
    if (edit == nullptr) continue;
    SendMessageW(edit, EM_LIMITTEXT, kind.limit, 0);
    if (kind.cue != nullptr) SendMessageW(edit, kCueBanner, TRUE, reinterpret_cast<LPARAM>(kind.cue));
  }
  if (HWND server = Edit(EditId::Server))
    SendMessageW(server, kCueBanner, TRUE, reinterpret_cast<LPARAM>(Widen(kTextServerCue).c_str()));
  // The mask character the show/hide button restores, from the start.
  if (HWND password = Edit(EditId::Password)) SendMessageW(password, EM_SETPASSWORDCHAR, 0x25CF, 0);
  applyFonts();
}

// Has to follow each fonts_.Build, since an edit goes on using the font handle it was last sent.
void DesktopWindow::applyFonts() {
  for (int i = 1; i < kEditCount; ++i) {
    if (edits_[i] != nullptr) {
      SendMessageW(edits_[i], WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Get(FontId::Body)), TRUE);
    }
  }
}

EditId DesktopWindow::FocusedEdit() const {
  HWND focus = GetFocus();
  for (int i = 1; i < kEditCount; ++i) {
    // An edit that failed to be created is null as well, so without the first test a missing focus
    // would match it.
    if (focus != nullptr && edits_[i] == focus) return static_cast<EditId>(i);
  }
  return EditId::None;
}

// True means the key is used up, and the loop neither translates nor dispatches it. The release of
// a taken key is checked first, then a waiting push-to-talk field, then the view's ordinary keys.
// Escape is left out of the capture and goes on to the view's OnKeyDown.
bool DesktopWindow::OfferKey(const MSG& msg) {
  if (view_ == nullptr) return false;
  const bool down = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
  const bool up = msg.message == WM_KEYUP || msg.message == WM_SYSKEYUP;
  // The release of a key just taken for push-to-talk is the field's too:
  // left to the system, that of Alt or F10 would open the window's menu.
  if (up && taken_key_up_ != 0 && msg.wParam == taken_key_up_) {
    // Swallows one release only. If F10 was taken, its next WM_SYSKEYUP stops here and later ones
    // pass as usual.
    taken_key_up_ = 0;
    return true;
  }
  if (down && view_->state().talkKeyCapture && msg.wParam != VK_ESCAPE) {
    // Every press is the field's while it waits, taken or not, so that
    // neither the keyboard table nor the system acts on it. A modifier
    // press with another one queued behind it is the companion the system
    // sends first (left Ctrl before AltGr's right Alt; Wine a left press
    // before each right-hand modifier): the one behind it is the key.
    if (isModifierKey(msg.wParam) && modifierPressQueued()) return true;
    // The key is remembered only if the view accepted it and the capture ended with it; after a
    // refused key the field goes on waiting.
    if (view_->OnTalkKeyPressed(voice::KeyFromKeyMessage(msg.wParam, msg.lParam)) &&
        !view_->state().talkKeyCapture) {
      taken_key_up_ = msg.wParam;
    }
    return true;
  }
  if (msg.message != WM_KEYDOWN) return false;
  // Keys with Ctrl or Alt are the edit's or the system's (Ctrl+Tab too).
  if ((GetKeyState(VK_CONTROL) & 0x8000) != 0 || (GetKeyState(VK_MENU) & 0x8000) != 0) return false;
  const bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
  return view_->OnKeyDown(static_cast<int>(msg.wParam), FocusedEdit(), shift);
}

void DesktopWindow::RunMessageLoop() {
  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Skipping TranslateMessage also means that no WM_CHAR follows, so a key the view took does
    // not type into the edit.
    if (OfferKey(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void DesktopWindow::exitApplication() {
  // Set before the window is destroyed, because handleTrayMessage passes it on when it classifies
  // the messages that still arrive.
  exiting_ = true;
  orderly_exit_ = true;
  view_->state().audioPanelOpen = false;
  voice_.StopPreview();
  // Done while hwnd_ is still valid, since the shell finds the icon by it.
  removeTrayIcon();
  base::log::Info("exit");
  DestroyWindow(hwnd_);
}

void DesktopWindow::PaintInto(HDC dc, int width, int height) {
  GdiCanvas canvas(dc, fonts_, true);
  view_->Paint(canvas, width, height);
}

void DesktopWindow::paintWindow() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  RECT rc{};
  GetClientRect(hwnd_, &rc);
  const int w = rc.right - rc.left;
  const int h = rc.bottom - rc.top;
  if (dc != nullptr && w > 0 && h > 0) {
    // Drawn off screen and copied in one step, so no half-painted frame shows.
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, w, h);
    HGDIOBJ old = SelectObject(mem, bitmap);
    PaintInto(mem, w, h);
    BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(mem, old);
    DeleteObject(bitmap);
    DeleteDC(mem);
  }
  // Called even when nothing was drawn: without it the area stays invalid and WM_PAINT keeps
  // coming.
  EndPaint(hwnd_, &ps);
}

void DesktopWindow::onDPIChanged(int dpi, const RECT* suggested) {
  dpi_ = UsableDPI(dpi);
  g_dpi = dpi_;
  fonts_.Build(dpi_);
  applyFonts();
  // Fonts and view take the new scale before the window is resized, because SetWindowPos sends its
  // size messages at once.
  view_->SetDPI(dpi_);
  if (suggested != nullptr) {
    SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  base::log::Info("dpi changed", {{"dpi", dpi_}});
}

// --- the process -----------------------------------------------------------

bool StartInTrayRequested() {
  int argc = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (wide == nullptr) return false;
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.push_back(Narrow(wide[i]));
  // The array and its strings are one block, so a single free releases them all.
  LocalFree(wide);
  std::vector<const char*> argv;
  // Pointers are taken only after words is complete: a vector that grows moves its strings, and
  // pointers into them would dangle.
  for (const std::string& w : words) argv.push_back(w.c_str());
  return StartsInTray(argc, argv.data());
}

// Meant to follow Create(false), which leaves the window hidden and without an icon.
void DesktopWindow::startInTray() {
  addTrayIcon();
  // Without an icon the window would be out of reach: it shows instead.
  if (!tray_icon_added_) {
    base::log::Warn("started for the tray without a tray icon: the window shows");
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    view_->focusInitial();
    return;
  }
  base::log::Info("started in the tray");
  // The same call as in hideToTray, so the view learns of a start in the tray as it does of a
  // later hide.
  view_->onHiddenToTray();
}

}  // namespace gui::win
