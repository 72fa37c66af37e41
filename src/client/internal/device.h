// The run's default device, for runs without a device factory: the
// platform's real virtual adapter with the configured name, address and MTU.
#pragma once

#include <memory>

#include "base/result.h"
#include "tap/device.h"

namespace client {

[[nodiscard]] base::Result<std::unique_ptr<tap::Device>> openDefaultDevice(const tap::Config& config);

}  // namespace client
