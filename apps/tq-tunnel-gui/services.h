// The usage reporter and the background updater of the desktop program.
#pragma once

#include <memory>

#include "gui/backend.h"
#include "shell.h"

namespace tq_gui {

// Starts the updater and the reporter (each as its switches allow) over
// `rooms`, which must outlive the result.
std::unique_ptr<shell::Services> StartServices(gui::RoomsBackend& rooms);

// The rooms manager's change callback: hands the reporter a fresh summary
// once it runs. Any thread.
void NotifyRoomsChanged();

}  // namespace tq_gui
