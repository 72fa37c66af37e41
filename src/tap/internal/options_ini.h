// The parts of the options file sync that tests reach directly: the text
// edits without any file, the sync of a given list of files, and the
// platform's list of files and its file access.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tap::internal {

// What one edit of an options text did.
struct OptionsEdit {
  std::string text;  // the new content
  bool changed = false;
  // The first "IPAddress" value before the edit; empty when there was none
  // and the line was added.
  std::optional<std::string> ip_before;
  // The first "GameSpyIPAddress" value before the edit, if there was one.
  std::optional<std::string> gamespy_before;
};

// The edit of UpdateOptionsINIFile on a file's content.
OptionsEdit editOptionsINI(std::string_view content, std::string_view address);

// What a sync replaced in one file, kept to put it back.
struct OptionsOriginal {
  std::string ours;  // the value written last
  std::optional<std::string> ip;
  std::optional<std::string> gamespy;
};

// The content with our values put back, or nothing when the content holds
// none of them any more. An added "IPAddress" line is removed again.
std::optional<std::string> restoreOptionsINI(std::string_view content, const OptionsOriginal& original);

// SyncZeroHourOptionsINI and RestoreZeroHourOptionsINI on given files.
void syncOptionsINIFiles(const std::vector<std::filesystem::path>& files, std::string_view text);
void restoreOptionsINIFiles();
// Forgets what earlier syncs replaced (tests only).
void forgetOptionsINIOriginals();

// Platform parts.

// The options files to keep in step, Zero Hour's before Generals' for each
// folder; empty when no folder can be found.
std::vector<std::filesystem::path> optionsINIPaths();

// The whole file; an error wrapping base::ErrNotExist when it is missing.
base::Result<std::string> readOptionsFile(const std::filesystem::path& path);
// Replaces the file with `data` through path + ".qiv.tmp", keeping the
// file's owner and mode where the system has them.
base::Error replaceOptionsFile(const std::filesystem::path& path, std::string_view data);

#if !defined(_WIN32)
// The Documents folders inside the player's Wine prefix: WINEPREFIX when set,
// else ~/.wine of the user behind sudo (sudo strips WINEPREFIX), else of the
// current user. `env` looks a variable up (empty when unset).
std::vector<std::filesystem::path> wineDocumentsFolders(
    const std::function<std::string(std::string_view)>& env);

// The Documents folders of the game's Proton prefixes under `home`: for each
// Steam folder there, and each library its library list names (only those
// owned by the Steam folder's owner), the prefixes of the game's app ids
// that exist, each once.
std::vector<std::filesystem::path> protonDocumentsFolders(const std::filesystem::path& home);

// The "path" values of a Steam library list (libraryfolders.vdf).
std::vector<std::string> steamLibraryPaths(std::string_view vdf);
#endif

}  // namespace tap::internal
