// Entry of the desktop program tq-tunnel-gui on Linux.
#include "backends.h"
#include "services.h"
#include "user_device.h"

int main(int argc, char** argv) {
  tq_gui::shell::RunOptions options;
  options.make_backends = [] {
#ifdef TQ_GUI_SCENES
    tq_gui::shell::Backends scene;
    if (tq_gui::MakeSceneBackends(&scene)) return scene;
    if (client::DeviceFactoryFunc device = tq_gui::SceneGameDevice()) return tq_gui::MakeBackends(device);
#endif
    // The game room's device is a TAP device of the user's own, made by the
    // helper; the window never needs root.
    return tq_gui::MakeBackends(tq_gui::UserDeviceFactory());
  };
#ifdef TQ_GUI_SCENES
  // The test build neither reports usage nor looks for updates.
  options.on_shown = tq_gui::OnSceneShown;
#else
  options.start_services = tq_gui::StartServices;
#endif
  return tq_gui::shell::RunDesktop(options, argc, argv);
}
