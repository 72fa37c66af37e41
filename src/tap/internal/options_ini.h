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

// One options file and the folder its path is resolved from. On Linux that
// folder is the player's Wine prefix: the console program runs as root, and
// the folders below the prefix are the player's, who may put a symbolic
// link anywhere on the way (Wine itself makes "Documents" one, to the
// player's own folder). So the file is read and replaced with the
// file-system identity of the prefix's owner: a link leads only where its
// owner could write anyway. On Windows `root` is not used.
struct OptionsFile {
  std::filesystem::path root;
  std::filesystem::path path;  // the whole path, below root
  friend bool operator==(const OptionsFile&, const OptionsFile&) = default;
};

// SyncZeroHourOptionsINI and RestoreZeroHourOptionsINI on given files.
void syncOptionsINIFiles(const std::vector<OptionsFile>& files, std::string_view text);
void restoreOptionsINIFiles();
// Forgets what earlier syncs replaced (tests only).
void forgetOptionsINIOriginals();

// Platform parts.

// The options files to keep in step, Zero Hour's before Generals' for each
// folder; empty when no folder can be found.
std::vector<OptionsFile> optionsINIPaths();

// The whole file; an error wrapping base::ErrNotExist when it (or a folder on
// its way) is missing. The file itself is never followed if it is a link.
base::Result<std::string> readOptionsFile(const OptionsFile& file);
// Replaces the file with `data` through path + ".qiv.tmp" in the same
// folder, keeping the file's owner and mode where the system has them.
base::Error replaceOptionsFile(const OptionsFile& file, std::string_view data);

#if !defined(_WIN32)
// A Wine prefix and the Documents folder of its profile.
struct WineProfile {
  std::filesystem::path prefix;
  std::filesystem::path documents;
};
// The player's Wine prefix: WINEPREFIX when set, else ~/.wine of the user
// behind sudo (sudo strips WINEPREFIX), else of the current user. `env`
// looks a variable up (empty when unset).
std::vector<WineProfile> wineProfiles(const std::function<std::string(std::string_view)>& env);
// The Documents folders of wineProfiles.
std::vector<std::filesystem::path> wineDocumentsFolders(
    const std::function<std::string(std::string_view)>& env);

// The game's Proton prefixes under `home` with their profiles' Documents
// folders: for each Steam folder there, and each library its library list
// names (only those owned by the Steam folder's owner), the prefixes whose
// Documents folder holds one of the game's data folders, each once.
std::vector<WineProfile> protonProfiles(const std::filesystem::path& home);

// The "path" values of a Steam library list (libraryfolders.vdf).
std::vector<std::string> steamLibraryPaths(std::string_view vdf);
#endif

}  // namespace tap::internal
