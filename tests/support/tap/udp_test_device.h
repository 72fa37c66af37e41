// Test builds only: a device that exchanges whole Ethernet frames as UDP
// datagrams with a helper on the loopback interface (tq-tap-bridge, which
// bridges them to a kernel TAP device), for programs whose real adapter
// cannot exist where they run (the Windows build under Wine). The test
// builds of tq-vivuro and tq-tunnel-gui take it through the run options'
// device factory when TQ_TEST_DEVICE is set; the shipped programs neither
// contain it nor read the variable (library tq_test_device).
//
// How a test uses it (tests/e2e/wine_checks.sh does all of this): in one
// network namespace start
//   tq-tap-bridge tq0 10.88.0.3/24 1400 127.0.0.1:47001
// start wineserver -p and wineboot inside the same namespace (Wine's
// sockets are made by its server), then run the test build there with
//   TQ_TEST_DEVICE=udp:127.0.0.1:47001 wine test-build/tq-vivuro.exe ... -tap-cidr 10.88.0.3/24
// and the namespace's ping, LAN tools and iperf3 talk through the program.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "tap/device.h"

namespace tap {

// A plain array, kept whole in the program's data: `strings` finds it in a
// test build, which shows that its absence from a shipped program means
// something.
inline constexpr char kTestDeviceVariable[] = "TQ_TEST_DEVICE";
inline constexpr std::string_view kTestDeviceScheme = "udp:";
inline constexpr int kTestDeviceSocketBuffer = 1 << 20;
// Datagrams shorter than an Ethernet header are no frames: the device's
// address announcement (the 4 address bytes and the prefix length) and
// anything else short are control.
inline constexpr std::size_t kTestDeviceAnnounceSize = 5;
inline constexpr std::string_view kMsgTestDeviceTarget =
    "tap: test device %q: expected udp:127.0.0.1:PORT (a loopback address and a port)";
inline constexpr std::string_view kLogTestDevice = "tap: test device over loopback UDP";

// The device for `target`, "udp:127.0.0.1:PORT". Only a loopback peer is
// taken: the programs that use it run elevated and must never send the
// local LAN's frames anywhere else. It announces itself, and its address,
// with a datagram of the 4 address bytes and the prefix length, at open and
// on every SetCIDR, so that the helper's device follows the address; the
// game's options files follow it as with the adapter.
[[nodiscard]] base::Result<std::unique_ptr<Device>> OpenUDPTestDevice(std::string_view target,
                                                                      const Config& config);

using TestDeviceFactory = std::function<base::Result<std::unique_ptr<Device>>(const Config&)>;

// A factory opening the test device TQ_TEST_DEVICE names, read once now;
// null when the variable is unset or empty (the program's own device then).
TestDeviceFactory TestDeviceFromEnvironment();

}  // namespace tap
