// The user's configuration folder on POSIX systems: XDG_CONFIG_HOME when set
// to an absolute path, else ~/.config.
#include <cstdlib>

#include "voice/settings.h"

namespace voice::internal {

std::filesystem::path UserConfigDir() {
  // Read once at start-up by the one engine of the process; nothing here
  // sets the environment.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr || home[0] == '\0') return {};
  return std::filesystem::path(home) / ".config";
}

}  // namespace voice::internal
