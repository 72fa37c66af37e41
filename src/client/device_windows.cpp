// Windows: the TAP-Windows6 adapter.
#include "client/internal/device.h"
#include "tap/open.h"

namespace client {

base::Result<std::unique_ptr<tap::Device>> openDefaultDevice(const tap::Config& config) {
  return tap::OpenWindows(config);
}

}  // namespace client
