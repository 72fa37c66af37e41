// Files: whole-file reads and safe replacement (a temporary file beside the
// target, flushed, then renamed over it), so a crash never leaves a torn file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// A path as UTF-8 text (never throws, also on Windows).
std::string PathText(const std::filesystem::path& path);

// The whole file. Errors carry the system's reason ("no such file or
// directory") and wrap ErrNotExist when the file is missing.
inline constexpr ErrorCode ErrNotExist{"file does not exist"};
Result<std::string> ReadFile(const std::filesystem::path& path);
// The same for a file that must hold at most `limit` bytes: no more than
// limit + 1 are ever read (a device such as /dev/zero reports no size), and
// a longer file is refused with an error that wraps ErrFileTooLarge.
inline constexpr ErrorCode ErrFileTooLarge{"file too large"};
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit);

// The programs' own small files (saved rooms, voice settings, settings.txt,
// the profile, the configuration file) hold a few kilobytes; one past this
// size is no such file (a log or a disk image picked by mistake, or one
// planted to make the program spend its memory).
inline constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;
// ReadFile with that limit. A longer file is refused with an error that
// wraps ErrFileTooLarge, and a WARN record names it: the caller goes on with
// its defaults, and the file stays as it is (only a change by the user
// writes it again).
Result<std::string> ReadSettingsFile(const std::filesystem::path& path);
inline constexpr std::string_view kLogSettingsFileTooLarge =
    "settings file too large: not read, defaults used, the file is left as it is";

struct WriteOptions {
  std::string temp_suffix = ".tmp";
  // POSIX permission bits of a new file (ignored on Windows).
  std::filesystem::perms perms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Create the parent folder (with all its parents) when missing.
  bool create_parents = false;
  std::filesystem::perms dir_perms = std::filesystem::perms::owner_all;
};

// Writes `data` to path + suffix, flushes it, and renames it over `path`.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                      const WriteOptions& options = {});

// The directory that holds the running executable.
Result<std::filesystem::path> ExecutableDir();

namespace internal {
// OS part: rename `from` over `to`, replacing an existing file. (Not named
// ReplaceFile: <windows.h> turns that name into ReplaceFileW.)
Error RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);
// OS part: write the file and flush it to stable storage.
Error WriteAndSync(const std::filesystem::path& path, std::string_view data, std::filesystem::perms perms);
Result<std::filesystem::path> ExecutablePath();
}  // namespace internal

}  // namespace base
