// The game's options files: Command & Conquer Generals and Zero Hour bind
// their LAN play to the address written in "Options.ini", so every time the
// member's tunnel address is set or moves it is written there, and on a
// clean exit the values it replaced are put back (otherwise the game's next
// run without the tunnel binds to an address that no longer exists).
//
// On Windows the files live under the user's Documents folder; on Linux the
// same files inside the player's Wine prefix are kept in step, for players
// who run the game under Wine. Nothing here is ever reported further: a
// missing game folder is the common case.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tap {

// Writes "IPAddress = <address>" and "GameSpyIPAddress = <address>" into one
// options file. True when the file was rewritten. A missing file or an
// address that is not an IP address is no error and changes nothing; the
// file is never created and only ever replaced by a complete new one.
[[nodiscard]] base::Result<bool> UpdateOptionsINIFile(const std::filesystem::path& path,
                                                      std::string_view address);

// Writes the address of a CIDR text (or of a plain address) into the
// options files of both games, Zero Hour first. Errors are ignored.
void SyncZeroHourOptionsINI(std::string_view text);

// Puts back the values that the syncs of this process replaced, in every
// file that still holds the value written last (a value the player or the
// game has changed since is theirs and stays).
void RestoreZeroHourOptionsINI();

}  // namespace tap
