#include "gui/autostart.h"

#include "base/text.h"

namespace gui {

bool StartsInTray(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && base::EqualFoldAscii(argv[i], kStartInTrayFlag)) return true;
  }
  return false;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string LogonTaskXml(std::string_view user_sid, std::string_view exe, std::string_view description) {
  const std::string user = XmlEscape(user_sid);
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo><Description>" + XmlEscape(description) + "</Description></RegistrationInfo>\n";
  x += "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" + user +
       "</UserId><Delay>PT10S</Delay></LogonTrigger></Triggers>\n";
  x += "  <Principals><Principal id=\"Author\"><UserId>" + user +
       "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel></Principal>"
       "</Principals>\n";
  // Priority 4 is a normal process: voice must not run below the game.
  x += "  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
       "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
       "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
       "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Priority>4</Priority><Enabled>true</Enabled></"
       "Settings>\n";
  x += "  <Actions Context=\"Author\"><Exec><Command>" + XmlEscape(exe) + "</Command><Arguments>" +
       XmlEscape(kStartInTrayFlag) + "</Arguments></Exec></Actions>\n";
  x += "</Task>\n";
  return x;
}

}  // namespace gui
