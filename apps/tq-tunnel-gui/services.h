// The usage reporter and the background updater of the desktop program.
#pragma once

#include <memory>

#include "gui/backend.h"
#include "gui/window_windows.h"

namespace tq_gui {

// Starts the updater and the reporter (each as its switches allow) over
// `rooms`, which must outlive the result.
std::unique_ptr<gui::win::Services> StartServices(gui::RoomsBackend& rooms);

// The rooms manager's change callback: hands the reporter a fresh summary
// once it runs. Any thread.
void NotifyRoomsChanged();
// The settings switch of the usage reports was written: the running
// reporter reads it now. Any thread.
void NotifyTelemetrySwitched();

}  // namespace tq_gui
