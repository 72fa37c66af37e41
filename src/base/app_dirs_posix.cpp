// The program's folders on POSIX systems, after the XDG base directories.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/app_dirs.h"

namespace base {
namespace {

const std::filesystem::path kFolder{std::string(kAppFolder)};

// An absolute path from the environment, or nothing. Read by callers at
// start-up; nothing in the program sets the environment.
std::filesystem::path AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::filesystem::path HomeDir() {
  std::filesystem::path home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

// `variable` when absolute, else `fallback` in the home folder.
std::filesystem::path XdgHome(const char* variable, const char* fallback) {
  std::filesystem::path dir = AbsoluteEnv(variable);
  if (!dir.empty()) return dir;
  const std::filesystem::path home = HomeDir();
  return home.empty() ? std::filesystem::path() : home / fallback;
}

}  // namespace

std::filesystem::path UserConfigDir() { return XdgHome("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path UserStateDir() { return XdgHome("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path UserRuntimeDir() { return AbsoluteEnv("XDG_RUNTIME_DIR"); }

std::filesystem::path AppCacheDir() {
  if (::geteuid() == 0) return std::filesystem::path("/var/cache") / kFolder;
  const std::filesystem::path dir = XdgHome("XDG_CACHE_HOME", ".cache");
  return dir.empty() ? std::filesystem::path() : dir / kFolder;
}

namespace internal {

std::vector<std::filesystem::path> AppConfigDirs() {
  const std::filesystem::path dir = UserConfigDir();
  if (dir.empty()) return {};
  return {dir / kFolder};
}

}  // namespace internal

}  // namespace base
