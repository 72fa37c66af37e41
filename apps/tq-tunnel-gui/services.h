// The usage reporter and the background updater of the desktop program.
#pragma once

#include <functional>
#include <memory>

#include "gui/backend.h"
#include "program.h"

namespace tq_gui {

// What the services need of the platform.
struct ServiceHooks {
  // The updater has started an installer: the program is to end (any
  // thread).
  std::function<void()> on_update_started;
  // Whether voice runs now, for the reporter's summary (any thread).
  std::function<bool()> voice_active;
};

// The updater and the reporter over `rooms`, which must outlive the result;
// nothing runs before Start.
std::unique_ptr<ProgramServices> NewServices(const gui::RoomsBackend& rooms, ServiceHooks hooks);
// The settings switch of the usage reports was written: the running
// reporter reads it now. Any thread.
void NotifyTelemetrySwitched();

}  // namespace tq_gui
