// Starting the desktop program when the user logs on, in the tray, as the
// settings panel's switch asks: a portable face over what each platform
// has for it (on Windows a logon task of the Task Scheduler, see
// autostart_windows.h; a Linux shell brings its own, an XDG autostart
// entry), and the pieces of the Windows task that need no Windows.
//
// Why a task and not the user's "Run" key: the program asks for
// administrator rights (it sets up the network adapter), and Windows does
// not start such a program from the Run key at logon; a task that runs with
// the highest rights the user has starts it without a prompt.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace gui {

// The command-line flag of a start at logon: the window stays in the tray.
inline constexpr std::string_view kStartInTrayFlag = "--tray";

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the program starts at logon, as the system has it now.
  [[nodiscard]] virtual base::Result<bool> Enabled() = 0;
  [[nodiscard]] virtual base::Error SetEnabled(bool on) = 0;
};

// Whether the words of a command line (the program's name first) ask for a
// start in the tray.
bool StartsInTray(int argc, const char* const* argv);

// The Task Scheduler's definition of the logon task: at the logon of the
// user `user_sid` (after a few seconds, so that the network is up), run
// `exe` with kStartInTrayFlag under that user with the highest rights the
// user has, never stopped for running long or on battery, one copy at a
// time. Every text is escaped for XML.
std::string LogonTaskXml(std::string_view user_sid, std::string_view exe, std::string_view description);

// Text escaped for an XML element or attribute.
std::string XmlEscape(std::string_view text);

}  // namespace gui
