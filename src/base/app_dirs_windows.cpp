// The program's folders on Windows: known folders, read as UTF-16 so that
// any user name works.
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <string>
#include <vector>

#include "base/app_dirs.h"

namespace base {
namespace {

// Widened one char at a time, which keeps the text intact only while kAppFolder is plain ASCII.
const std::filesystem::path kFolder{std::wstring(kAppFolder.begin(), kAppFolder.end())};

std::filesystem::path KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::filesystem::path out;
  // The text is copied into `out` here, before the buffer is freed below. A failed call leaves
  // `out` empty, which callers take as no such folder.
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr && *path != 0) out = path;
  // Runs on failure too: the shell's contract leaves freeing to the caller either way, and a null
  // pointer is accepted.
  CoTaskMemFree(path);
  return out;
}

std::filesystem::path EnvAppData() {
  const DWORD need = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (need == 0) return {};
  std::wstring value(need, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"APPDATA", value.data(), need);
  // The first call counts the terminating null and a successful second one does not: a value of 20
  // characters gives need 21 and got 20. So got >= need means the variable grew between the calls.
  if (got == 0 || got >= need) return {};
  value.resize(got);
  return value;
}

// The same folder, told apart only by case or a trailing separator.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Normalising works on the text alone, without touching the disk, and makes the separators alike
  // before the comparison.
  std::wstring x = a.lexically_normal().wstring();
  std::wstring y = b.lexically_normal().wstring();
  while (!x.empty() && (x.back() == L'\\' || x.back() == L'/')) x.pop_back();
  while (!y.empty() && (y.back() == L'\\' || y.back() == L'/')) y.pop_back();
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace

std::filesystem::path UserConfigDir() {
  std::filesystem::path dir = KnownFolder(FOLDERID_RoamingAppData);
  return dir.empty() ? EnvAppData() : dir;
}

std::filesystem::path UserStateDir() { return UserConfigDir(); }

std::filesystem::path AppCacheDir() {
  const std::filesystem::path dir = KnownFolder(FOLDERID_ProgramData);
  return dir.empty() ? std::filesystem::path() : dir / kFolder;
}

namespace internal {

std::vector<std::filesystem::path> AppConfigDirs() {
  std::vector<std::filesystem::path> dirs;
  const std::filesystem::path known = KnownFolder(FOLDERID_RoamingAppData);
  const std::filesystem::path env = EnvAppData();
  if (!known.empty()) dirs.push_back(known / kFolder);
  // The known folder stays first, and APPDATA adds a second entry only when it names another
  // place, so the same folder is not listed twice.
  if (!env.empty() && (known.empty() || !SameFolder(known, env))) dirs.push_back(env / kFolder);
  return dirs;
}

}  // namespace internal

}  // namespace base
