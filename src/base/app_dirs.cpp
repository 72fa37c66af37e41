// The portable half of the program's folders: which folder a file is in.
#include "base/app_dirs.h"

#include <string>
#include <system_error>

namespace base {

namespace internal {

std::filesystem::path PickAppFile(const std::vector<std::filesystem::path>& dirs, std::string_view name) {
  if (dirs.empty()) return {};
  const std::filesystem::path file(std::u8string(name.begin(), name.end()));
  for (const std::filesystem::path& dir : dirs) {
    std::error_code ec;
    if (std::filesystem::exists(dir / file, ec)) return dir / file;
  }
  return dirs.front() / file;
}

}  // namespace internal

std::filesystem::path AppConfigDir() {
  const std::vector<std::filesystem::path> dirs = internal::AppConfigDirs();
  return dirs.empty() ? std::filesystem::path() : dirs.front();
}

std::filesystem::path AppConfigFile(std::string_view name) {
  return internal::PickAppFile(internal::AppConfigDirs(), name);
}

}  // namespace base
