// Linux: the kernel TAP device.
#include "client/internal/device.h"
#include "tap/open.h"

namespace client {

base::Result<std::unique_ptr<tap::Device>> openDefaultDevice(const tap::Config& config) {
  return tap::OpenLinux(config);
}

}  // namespace client
