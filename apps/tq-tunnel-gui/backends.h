// The collaborators the desktop program runs with.
#pragma once

#include <functional>

#include "client/client.h"
#include "shell.h"

namespace tq_gui {

// The rooms manager and the voice engine of the program; `on_rooms_changed`
// runs after the window was asked to refresh for a change of the rooms (any
// thread). The game room opens its device with `game_device` (the real
// adapter when null).
shell::Backends MakeBackends(std::function<void()> on_rooms_changed,
                             client::DeviceFactoryFunc game_device = nullptr);

#ifdef TQ_GUI_SCENES
// Test build only: scripted backends when TQ_GUI_SCENE names a scene, and
// the hook that measures painting when TQ_GUI_MEASURE names a file.
bool MakeSceneBackends(shell::Backends* out);
void OnSceneShown(shell::DesktopWindow& window);
// TQ_GUI_MEMORY_DEVICE=1: the game room on an in-memory device, so the real
// rooms manager runs a room without the adapter driver; TQ_TEST_DEVICE: on
// the device over loopback UDP. Null otherwise (the adapter).
client::DeviceFactoryFunc SceneGameDevice();
#endif

}  // namespace tq_gui
