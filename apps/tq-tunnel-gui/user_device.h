// The game room's device of the Linux desktop program: the user's own TAP
// device through the device helper.
#pragma once

#include <filesystem>

#include "client/client.h"

namespace tq_gui {

// Where the helper lies for this program: the package's libexec folder
// beside the program's bin folder, else the program's own folder (the build
// tree) or the one above it (the test build).
std::filesystem::path HelperPath();

client::DeviceFactoryFunc UserDeviceFactory();

}  // namespace tq_gui
