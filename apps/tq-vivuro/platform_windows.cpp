// Windows: arguments and environment come from the system's UTF-16 forms
// (the ANSI ones would mangle any Cyrillic room or nickname), and the
// console control handler, which the system runs on a thread of its own,
// cancels the token.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform.h"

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

// The system ends the process as soon as the handler returns from a close,
// log-off or shutdown event, and at the latest after about five seconds:
// the handler waits this long for the tunnel's clean-up (leave messages,
// the adapter closed) to finish.
constexpr std::chrono::milliseconds kCloseGrace{4500};

std::mutex g_mu;  // guards g_token and g_released
std::condition_variable g_released_cv;
std::optional<base::Token> g_token;
bool g_released = false;

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      std::lock_guard lock(g_mu);
      if (g_token) g_token->Cancel();
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::unique_lock lock(g_mu);
      if (g_token) g_token->Cancel();
      g_released_cv.wait_for(lock, kCloseGrace, [] { return g_released; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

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
  bool released = false;
};

SignalCanceller::SignalCanceller(base::Token token) : state_(std::make_unique<State>()) {
  {
    std::lock_guard lock(g_mu);
    g_token = std::move(token);
    g_released = false;
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
}

void SignalCanceller::Release() {
  if (!state_ || state_->released) return;
  state_->released = true;
  SetConsoleCtrlHandler(OnControl, FALSE);
  {
    std::lock_guard lock(g_mu);
    if (g_token) g_token->Cancel();
    g_token.reset();
    g_released = true;
  }
  g_released_cv.notify_all();
}

SignalCanceller::~SignalCanceller() { Release(); }

}  // namespace vivuro
