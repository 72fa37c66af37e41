// The user's configuration folder on Windows: the roaming application-data
// folder (%APPDATA%), read as UTF-16 so that any user name works.
#include <windows.h>

#include <string>

#include "voice/settings.h"

namespace voice::internal {

std::filesystem::path UserConfigDir() {
  const DWORD need = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (need == 0) return {};
  std::wstring value(need, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"APPDATA", value.data(), need);
  if (got == 0 || got >= need) return {};
  value.resize(got);
  return std::filesystem::path(value);
}

}  // namespace voice::internal
