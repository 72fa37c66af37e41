/*
 * Finds the device helper relative to the running executable and binds its path into the factory
 * that opens the user's TAP device.
 */
#include "user_device.h"

#include <system_error>

#include "tap/open.h"
#include "tap/user_device.h"

namespace tq_gui {

std::filesystem::path HelperPath() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const std::filesystem::path name(tap::kHelperName);
  const std::filesystem::path candidates[] = {
      dir.parent_path() / "libexec" / "tq-tunnel" / name,
      dir / name,
      dir.parent_path() / name,
  };
  for (const auto& path : candidates) {
    std::error_code missing;
    if (std::filesystem::is_regular_file(path, missing)) return path;
  }
  // Nothing was found: the packaged location is returned anyway, so a result does not prove the
  // file exists.
  return candidates[0];
}

client::DeviceFactoryFunc UserDeviceFactory() {
  return [helper = HelperPath()](const tap::Config& cfg) { return tap::OpenLinuxUserDevice(cfg, helper); };
}

}  // namespace tq_gui
