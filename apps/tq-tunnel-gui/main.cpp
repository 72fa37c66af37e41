// Entry of the desktop program tq-tunnel-gui.
#include <windows.h>

#include "backends.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  gui::win::RunOptions options;
  options.make_backends = [] {
#ifdef TQ_GUI_SCENES
    gui::win::Backends scene;
    // False means that no scene is named or that it failed to load; the real backends then run, on
    // an in-memory game device if that was requested.
    if (tq_gui::MakeSceneBackends(&scene)) return scene;
    return tq_gui::MakeBackends(tq_gui::SceneGameDevice());
#else
    return tq_gui::MakeBackends();
#endif
  };
#ifdef TQ_GUI_SCENES
  options.on_shown = tq_gui::OnSceneShown;
#endif
  return gui::win::RunDesktop(options);
}
