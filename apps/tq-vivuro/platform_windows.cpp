// Windows: arguments and environment come from the system's UTF-16 forms
// (the ANSI ones would mangle any Cyrillic room or nickname), and every way
// the system asks the program to stop cancels the token:
//  - Ctrl+C and Ctrl+Break reach the console control handler, which the
//    system runs on a thread of its own; the handler cancels and returns.
//  - Closing the console window, log-off and shutdown end the process as
//    soon as the handler returns (and after about five seconds at the
//    latest), so the handler cancels and then waits, bounded, until the run
//    has left the room.
//  - A process that has loaded user32 (ours has: the crypto library needs
//    it) is told about log-off and shutdown only through window messages, so
//    a hidden window on a thread of its own answers WM_QUERYENDSESSION and,
//    on WM_ENDSESSION, does what the close handler does.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform.h"
#include "platform_windows.h"

namespace vivuro {

namespace {

std::string Utf8(const wchar_t* w, int len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), len, out.data(), n);
  return out;
}

constexpr std::string_view kLogStopRequested = "stop requested";
constexpr wchar_t kWindowClass[] = L"TqVivuroSessionEnd";
constexpr int kSessionWindowAttempts = 10;
constexpr std::chrono::milliseconds kSessionWindowRetryGap{500};

// The process-wide stopper the system's callbacks reach. Never freed: a
// handler thread may still be inside it while the process exits.
std::mutex g_mu;  // guards g_stopper
internal::Stopper* g_stopper = nullptr;

internal::Stopper* CurrentStopper() {
  std::lock_guard lock(g_mu);
  return g_stopper;
}

BOOL WINAPI OnControl(DWORD type) {
  internal::Stopper* s = CurrentStopper();
  if (s == nullptr) return FALSE;
  base::log::Info(kLogStopRequested, {{"event", static_cast<std::uint64_t>(type)}});
  return s->Apply(internal::ConsoleEventAction(type)) ? TRUE : FALSE;
}

LRESULT CALLBACK SessionWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  const internal::StopAction action = internal::SessionMessageAction(msg, wparam);
  if (internal::Stopper* s = CurrentStopper(); s != nullptr && action != internal::StopAction::kNone) {
    (void)s->Apply(action);
  }
  if (msg == WM_QUERYENDSESSION) return TRUE;  // we never hold a session end up
  if (msg == WM_ENDSESSION) return 0;
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

namespace internal {

StopAction ConsoleEventAction(unsigned long type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return StopAction::kCancel;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return StopAction::kCancelAndWait;
    default:
      return StopAction::kNone;
  }
}

StopAction SessionMessageAction(unsigned msg, std::uintptr_t wparam) {
  // WM_ENDSESSION with FALSE: the session end was called off.
  if (msg == WM_ENDSESSION && wparam != 0) return StopAction::kCancelAndWait;
  return StopAction::kNone;
}

Stopper::Stopper(base::Token token, std::chrono::milliseconds grace)
    : token_(std::move(token)), grace_(grace) {}

bool Stopper::Apply(StopAction action) {
  if (action == StopAction::kNone) return false;
  token_.Cancel();
  if (action == StopAction::kCancelAndWait) {
    std::unique_lock lock(mu_);
    finished_cv_.wait_for(lock, grace_, [this] { return finished_; });
  }
  return true;
}

void Stopper::Finished() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

struct SessionWindow::Shared {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  bool made = false;  // creation has ended, with or without a window
  HWND hwnd = nullptr;
  bool stopping = false;
};

SessionWindow::SessionWindow() : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = SessionWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    // A top-level window that is never shown: message-only windows are not
    // told about the end of a session.
    // The first window of a session can fail while the system is still
    // bringing up its desktop: a few spaced attempts before doing without.
    HWND hwnd = nullptr;
    for (int attempt = 0; attempt < kSessionWindowAttempts && hwnd == nullptr; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kSessionWindowRetryGap);
      RegisterClassW(&wc);  // again after a failure; "already exists" is fine
      hwnd = CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                             nullptr);
    }
    {
      std::lock_guard lock(shared->mu);
      shared->made = true;
      shared->hwnd = hwnd;
      if (shared->stopping && hwnd != nullptr) PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
    shared->changed.notify_all();
    if (hwnd == nullptr) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
}

void* SessionWindow::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  shared_->changed.wait_for(lock, timeout, [this] { return shared_->made; });
  return shared_->hwnd;
}

SessionWindow::~SessionWindow() {
  bool made = false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    made = shared_->made;
    if (shared_->hwnd != nullptr) PostMessageW(shared_->hwnd, WM_CLOSE, 0, 0);
  }
  // A window still being made closes itself once it exists; the process is
  // ending and must not wait for it.
  if (made) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void InstallStopper(Stopper* stopper) {
  std::lock_guard lock(g_mu);
  g_stopper = stopper;
}

}  // namespace internal

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(Utf8(wide[i], static_cast<int>(wcslen(wide[i]))));
  LocalFree(wide);
  return out;
}

std::string LookupEnv(std::string_view name) {
  const std::wstring wname = Wide(name);
  const wchar_t* value = _wgetenv(wname.c_str());
  if (value == nullptr) return {};
  return Utf8(value, static_cast<int>(wcslen(value)));
}

struct SignalCanceller::State {
  base::Token token;
  internal::Stopper* stopper = nullptr;  // never freed, see g_stopper
  std::unique_ptr<internal::SessionWindow> window;
  bool released = false;
};

SignalCanceller::SignalCanceller(base::Token token) : state_(std::make_unique<State>()) {
  state_->token = token;
  state_->stopper = new internal::Stopper(std::move(token), internal::kCloseGrace);
  internal::InstallStopper(state_->stopper);
  SetConsoleCtrlHandler(OnControl, TRUE);
  state_->window = std::make_unique<internal::SessionWindow>();
}

void SignalCanceller::Release() {
  if (!state_ || state_->released) return;
  state_->released = true;
  // The run is over: a close handler that waits may let the process end.
  state_->stopper->Finished();
  SetConsoleCtrlHandler(OnControl, FALSE);
  state_->window.reset();
  state_->token.Cancel();
}

SignalCanceller::~SignalCanceller() { Release(); }

}  // namespace vivuro
