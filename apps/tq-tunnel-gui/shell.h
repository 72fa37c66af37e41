// The platform shell the program's collaborators talk to: the Win32 one on
// Windows, the GTK one on Linux. Both offer the same names (Backends,
// Services, requestRefresh, postToMainWindow and its messages, voiceActive).
#pragma once

#if defined(_WIN32)
#include "gui/window_windows.h"
namespace tq_gui {
namespace shell = gui::win;
}
#else
#include "gui/window_gtk.h"
namespace tq_gui {
namespace shell = gui::gtk;
}
#endif
