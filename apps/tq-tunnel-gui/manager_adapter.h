// The rooms manager behind the window's rooms interface: copies of its
// snapshots and chat logs, its operations unchanged, its errors mapped to
// the identities the reason texts single out.
#pragma once

#include <functional>
#include <memory>

#include "gui/backend.h"

namespace tq_gui {

// A manager built with the program's settings; `on_change` runs on any
// thread after every visible change.
std::unique_ptr<gui::RoomsBackend> NewManagerBackend(std::function<void()> on_change);

}  // namespace tq_gui
