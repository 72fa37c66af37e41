// Test build only: TQ_TEST_DEVICE=udp:127.0.0.1:PORT puts the run on the
// device over loopback UDP (tests/support/tap/udp_test_device.h), since the
// adapter cannot exist under Wine; unset, the run opens the adapter as the
// shipped program does.
#include "device_choice.h"
#include "support/tap/udp_test_device.h"

namespace vivuro {

client::DeviceFactoryFunc DeviceFactory() { return tap::TestDeviceFromEnvironment(); }

}  // namespace vivuro
