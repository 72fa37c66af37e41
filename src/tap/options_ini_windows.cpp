// Windows part of the options file sync: the user's Documents known folder
// first (it may be redirected to OneDrive or another disk, where the
// profile's own "Documents" is not the one the game uses), then the profile
// folder's "Documents".
#include <windows.h>
// after windows.h, which they need
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "base/file.h"
#include "tap/constants.h"
#include "tap/internal/options_ini.h"

namespace tap::internal {

namespace {

std::filesystem::path knownDocuments() {
  PWSTR raw = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &raw)) && raw != nullptr) out = raw;
  CoTaskMemFree(raw);
  return out;
}

std::filesystem::path profileDocuments() {
  const wchar_t* home = _wgetenv(L"USERPROFILE");
  if (home == nullptr || *home == L'\0') return {};
  return std::filesystem::path(home) / kDocumentsFolder;
}

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return _wcsicmp(a.lexically_normal().c_str(), b.lexically_normal().c_str()) == 0;
}

}  // namespace

std::vector<OptionsFile> optionsINIPaths() {
  std::vector<std::filesystem::path> folders;
  for (auto docs : {knownDocuments(), profileDocuments()}) {
    if (docs.empty()) continue;
    bool seen = false;
    for (const auto& f : folders) seen = seen || samePath(f, docs);
    if (!seen) folders.push_back(std::move(docs));
  }
  std::vector<OptionsFile> out;
  for (const auto& docs : folders) {
    out.push_back({docs, docs / kZeroHourDataFolder / kOptionsFileName});
    out.push_back({docs, docs / kGeneralsDataFolder / kOptionsFileName});
  }
  return out;
}

base::Result<std::string> readOptionsFile(const OptionsFile& file) { return base::ReadFile(file.path); }

base::Error replaceOptionsFile(const OptionsFile& file, std::string_view data) {
  base::WriteOptions options;
  options.temp_suffix = std::string(kOptionsTempSuffix);
  return base::WriteFileAtomic(file.path, data, options);
}

}  // namespace tap::internal
