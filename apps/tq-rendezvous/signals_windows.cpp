// Windows: the console control handler runs on a thread of its own, so it may
// cancel the token directly.
#include <windows.h>

#include <mutex>
#include <optional>

#include "signals.h"

namespace app {
namespace {
std::mutex g_mu;
std::optional<base::Token> g_token;

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard<std::mutex> lock(g_mu);
      if (g_token) g_token->Cancel();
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
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
}

SignalCanceller::~SignalCanceller() {
  SetConsoleCtrlHandler(OnControl, FALSE);
  std::lock_guard<std::mutex> lock(g_mu);
  g_token.reset();
}

}  // namespace app
