// Where the program keeps its files on this machine: the user's
// configuration folder, the program's folder "QivVivuro" in it, the folder
// for its log, the folder for what it downloads and, outside Windows, the
// folder for what lives only while the user is logged in. One answer for every subsystem, found the
// same way each time (file app_dirs_<platform>.cpp).
//
// Not for: the game's own files (tap/options_ini.h) or paths a test or a
// setting names.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace base {

// The program's folder in each of the folders below.
inline constexpr std::string_view kAppFolder = "QivVivuro";
// The program's own "key=value" settings in its configuration folder (the
// usage reporter's switch, the desktop program's server, ...).
inline constexpr std::string_view kSettingsFile = "settings.txt";

// The user's configuration folder: on Windows the roaming application-data
// folder as the known-folder API gives it (%APPDATA% only when that API has
// no answer); elsewhere XDG_CONFIG_HOME when it is absolute, else .config
// in the home folder (HOME when absolute, else the password database).
// Empty when unknown.
std::filesystem::path UserConfigDir();

// UserConfigDir() / "QivVivuro"; empty when unknown.
std::filesystem::path AppConfigDir();

// The file `name` of the program's configuration folder. Earlier versions
// found some files (the saved rooms and their node key, the voice settings)
// through %APPDATA%, which can point elsewhere than the known folder: a file
// that only that folder holds is still found there, so that nothing a user
// has is lost; otherwise, and for every new file, the known folder's.
// Empty when no folder is known.
std::filesystem::path AppConfigFile(std::string_view name);

// The user's folder for what a program writes as it runs and nobody needs
// to carry to another machine (the desktop program's log, in the program's
// folder of it): on Windows the configuration folder above, where the log
// has always been; elsewhere XDG_STATE_HOME when it is absolute, else
// .local/state in the home folder. Empty when unknown.
std::filesystem::path UserStateDir();

#if !defined(_WIN32)
// XDG_RUNTIME_DIR when it is absolute (the session's private folder, gone
// at log-out: where the desktop program's single-instance lock lives);
// empty otherwise, and the caller picks its own fallback.
std::filesystem::path UserRuntimeDir();
#endif

// Where the program keeps what it downloads, in its own folder: on Windows
// under the machine's program-data folder (changed only by administrators,
// as the program runs elevated); elsewhere /var/cache for root, else
// XDG_CACHE_HOME when absolute, else .cache in the home folder. Empty when
// unknown.
std::filesystem::path AppCacheDir();

namespace internal {

// The platform's folders that may hold the program's configuration files,
// each with "QivVivuro" joined, the one to use first; none when unknown.
std::vector<std::filesystem::path> AppConfigDirs();

// `name` in the first of `dirs` that holds it, else in the first of `dirs`;
// empty when `dirs` is.
std::filesystem::path PickAppFile(const std::vector<std::filesystem::path>& dirs, std::string_view name);

}  // namespace internal

}  // namespace base
