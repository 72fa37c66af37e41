// The collaborators the desktop program runs with.
#pragma once

#include "gui/window_windows.h"

namespace tq_gui {

// The rooms manager and the voice engine of the program.
gui::win::Backends MakeBackends();

#ifdef TQ_GUI_SCENES
// Test build only: scripted backends when TQ_GUI_SCENE names a scene, and
// the hook that measures painting when TQ_GUI_MEASURE names a file.
bool MakeSceneBackends(gui::win::Backends* out);
void OnSceneShown(gui::win::DesktopWindow& window);
#endif

}  // namespace tq_gui
