// The message pump of the Win32 shell's tests.
#pragma once

#include <windows.h>

#include <chrono>

namespace gui::win::testing {

// Handles this thread's messages until `done` holds or `timeout` passes;
// false on the timeout.
template <class Pred>
bool PumpUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(5);
  }
  return true;
}

}  // namespace gui::win::testing
