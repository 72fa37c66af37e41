// What the window's files share across the process: the main window, which
// other threads post to, and whether a refresh is already on its way.
#pragma once

// clang-format off
#include <windows.h>
// clang-format on

#include <atomic>
#include <mutex>

namespace gui::win {

extern std::atomic<HWND> g_main_window;
extern std::mutex g_refresh_lock;
extern bool g_refresh_pending;  // guarded by g_refresh_lock

}  // namespace gui::win
