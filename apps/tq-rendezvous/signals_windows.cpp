// Windows: the console control handler runs on a thread of its own, so it may
// cancel the token directly.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "signals.h"

namespace app {
namespace {

// The system ends the process as soon as the handler returns from a close,
// log-off or shutdown event, and at the latest after about five seconds: the
// handler waits this long for the service to stop through its ordinary path.
constexpr std::chrono::milliseconds kCloseGrace{4500};

std::mutex g_mu;  // guards g_token and g_released
std::condition_variable g_released_cv;
std::optional<base::Token> g_token;
bool g_released = false;

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      std::lock_guard<std::mutex> lock(g_mu);
      if (g_token) g_token->Cancel();
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::unique_lock<std::mutex> lock(g_mu);
      if (g_token) g_token->Cancel();
      g_released_cv.wait_for(lock, kCloseGrace, [] { return g_released; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}
}  // namespace

struct SignalCanceller::State {};

SignalCanceller::SignalCanceller(base::Token token) : state_(std::make_unique<State>()) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_token = std::move(token);
    g_released = false;
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
}

// Runs after the service has stopped (main makes this object first), so a
// handler waiting on a close event may now let the system end the process.
SignalCanceller::~SignalCanceller() {
  SetConsoleCtrlHandler(OnControl, FALSE);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_token.reset();
    g_released = true;
  }
  g_released_cv.notify_all();
}

}  // namespace app
