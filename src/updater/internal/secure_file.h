// What the updater needs of its operating system to keep a downloaded
// installer out of other users' reach between its check and its start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "updater/updater.h"

namespace updater {

// A file descriptor on POSIX, a HANDLE on Windows; -1 when closed.
struct Installer::Handle {
  std::intptr_t native = -1;
};

}  // namespace updater

namespace updater::internal {

std::filesystem::path DefaultDestDir();

// Makes `dir` a folder that only administrators (on POSIX: this user) can
// write, with no reparse point or link in it. An existing folder is kept
// only when its owner and access list say so; otherwise it is moved aside
// and made anew. `guard_parent` checks its parent folder the same way (the
// default folder's parent is this program's own).
base::Error PrepareFolder(const std::filesystem::path& dir, bool guard_parent);

// Opens an installer for reading, with writing and deleting denied to every
// other opener for as long as the handle lives.
base::Result<std::unique_ptr<Installer::Handle>> OpenLocked(const std::filesystem::path& path);
// SHA-256 of what the handle reads, lower-case hex, from the start.
base::Result<std::string> HashHandle(Installer::Handle& handle);
void CloseHandle(Installer::Handle& handle);

base::Error StartDetached(const std::filesystem::path& program, const std::string& argument);

}  // namespace updater::internal
