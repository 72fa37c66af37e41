// Windows: the TAP-Windows6 adapter, or, for tests only, a device over
// loopback UDP.
//
// TQ_TEST_DEVICE=udp:127.0.0.1:PORT makes every run without a device factory
// (the console program, the desktop program's game room) exchange its frames
// as datagrams with a helper at that loopback port instead of opening the
// adapter, which cannot exist under Wine; the end-to-end tests bridge those
// datagrams to a kernel TAP device (tests/e2e/tap_bridge.py). Any other
// address than loopback is refused. The variable is absent from every usage
// text and nothing else selects the device.
#include <cstdlib>
#include <string>

#include "client/internal/device.h"
#include "tap/constants.h"
#include "tap/open.h"

namespace client {

base::Result<std::unique_ptr<tap::Device>> openDefaultDevice(const tap::Config& config) {
  const char* test_device = std::getenv(std::string(tap::kTestDeviceVariable).c_str());
  if (test_device != nullptr && *test_device != '\0') return tap::OpenUDPTestDevice(test_device, config);
  return tap::OpenWindows(config);
}

}  // namespace client
