// Which device the run opens. The shipped program leaves it to the mesh
// engine (the platform's adapter); its test build links another answer
// (device_test_build.cpp), so that the choice of a test device never
// reaches what ships.
#pragma once

#include "client/client.h"

namespace vivuro {

// Null for the engine's own device.
client::DeviceFactoryFunc DeviceFactory();

}  // namespace vivuro
