// Windows: the TAP-Windows6 adapter, or, for tests only, a device over
// loopback UDP.
//
// TQ_TEST_DEVICE=udp:127.0.0.1:PORT makes every run without a device factory
// (the console program, the desktop program's game room) exchange its frames
// as datagrams with a helper at that loopback port instead of opening the
// adapter, which cannot exist under Wine. Any other address than loopback is
// refused: both programs run elevated. The variable is absent from every
// usage text and nothing else selects the device.
//
// How a test uses it (tests/e2e/wine_checks.sh does all of this): in one
// network namespace start
//   tq-tap-bridge tq0 10.88.0.3/24 1400 127.0.0.1:47001
// (tests/e2e/tap_bridge.cpp, which makes the kernel TAP device tq0 and
// carries its frames to whoever sends it datagrams on that port), start
// wineserver -p and wineboot inside the same namespace (Wine's sockets are
// made by its server), then run the program there with
//   TQ_TEST_DEVICE=udp:127.0.0.1:47001 wine tq-vivuro.exe ... -tap-cidr 10.88.0.3/24
// and the namespace's ping, LAN tools and iperf3 talk through the program.
// The device announces its address to the bridge at open and on every
// SetCIDR, and the bridge moves tq0's address with it, so a game room that
// takes its address from the room works the same way; the game's options
// files follow the address as with the adapter.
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
