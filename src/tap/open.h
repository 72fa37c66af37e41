// Opening the platform's real virtual adapter. The mesh engine and the
// console program call these through a device factory; everything they get
// back is a Device that also offers CIDRSetter.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "tap/device.h"

namespace tap {

#if defined(__linux__)
// Creates the kernel TAP device `config.Name` (/dev/net/tun, Ethernet frames
// without a packet header, TCP segmentation offload where the kernel has it), gives it the MTU (0 means
// kDefaultMTU) and the address `config.CIDR`, brings the link up and checks that the kernel holds the
// address. A Validate error is returned unchanged. Lacking the right to create or configure the device gives
// an error wrapping ErrPermission whose text says to run as root or grant CAP_NET_ADMIN. The device
// disappears when it is closed.
[[nodiscard]] base::Result<std::unique_ptr<Device>> OpenLinux(const Config& config);
// Whether `device` is such a device and its kernel hands over whole TCP
// segments (which it cuts into frames itself).
bool OffloadsSegments(const Device& device);

// The desktop program's device, without root: runs `helper` (tq-tap-helper,
// user_device.h) to make or take the persistent TAP device `config.Name` of
// the calling user with the address `config.CIDR`, then opens that device
// itself and checks the address. The MTU is the helper's, kDefaultMTU.
// SetCIDR runs the helper again. The device stays when closed, for the next
// start; the game's options files get their old address back.
[[nodiscard]] base::Result<std::unique_ptr<Device>> OpenLinuxUserDevice(const Config& config,
                                                                        const std::filesystem::path& helper);
#endif

#if defined(_WIN32)
// Finds a TAP-Windows6 adapter in the registry (the one whose connection
// name is `config.Name` first), opens it, sets its media status to
// connected and gives it the address, MTU, metric and firewall rules
// through netsh (best effort: failures are logged). Error texts name the
// adapter and carry the system's own text.
[[nodiscard]] base::Result<std::unique_ptr<Device>> OpenWindows(const Config& config);
#endif

}  // namespace tap
