// The Linux start at logon: the user's XDG autostart entry
// "org.qivvivuro.QivVivuro.desktop" in the autostart folder of the user's
// configuration folder (~/.config/autostart), which the desktop session
// reads when it starts and which runs this program (the running
// executable's path) with kStartInTrayFlag. Switched off, the entry is
// removed; an entry the user hid (Hidden=true) or switched off in the
// desktop's own settings (X-GNOME-Autostart-enabled=false) counts as off.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gui/autostart.h"

namespace gui {

inline constexpr std::string_view kAutostartEntryName = "org.qivvivuro.QivVivuro.desktop";
inline constexpr base::ErrorCode ErrAutostartPath{
    "autostart: the program's path cannot be written to an entry"};

// `dir`: the autostart folder; `exe`: the program the entry starts.
std::unique_ptr<Autostart> NewXdgAutostart(std::filesystem::path dir, std::filesystem::path exe);
// The current user's: base::UserConfigDir()/autostart and /proc/self/exe.
std::unique_ptr<Autostart> NewUserXdgAutostart();

// The entry's Exec value: `exe` quoted as the desktop entry format wants
// an argument, then kStartInTrayFlag. ErrAutostartPath for a path with a
// control character, which no entry can hold.
base::Result<std::string> AutostartExecLine(std::string_view exe);

}  // namespace gui
