// The game's options file as the game, the player or an earlier crash may
// leave it. The first four bytes are the address written. Editing must
// never crash and: every IPAddress and GameSpyIPAddress line holds the
// address afterwards, and there is at least one IPAddress line; a second
// edit changes nothing; a CRLF file stays CRLF throughout; and putting the
// values back leaves no such line holding the address, unless the player's
// own value was that address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "tap/internal/options_ini.h"

namespace {

struct Count {
  int lines = 0;    // lines of the key
  int holding = 0;  // of them, those whose value is the address
};

Count linesOf(std::string_view text, std::string_view key, std::string_view address) {
  std::string flat;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    flat.push_back(text[i]);
  }
  Count c;
  for (const std::string& line : base::Split(flat, '\n')) {
    const std::string_view l(line);
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos || !base::EqualFoldAscii(base::TrimSpace(l.substr(0, eq)), key))
      continue;
    ++c.lines;
    c.holding += base::TrimSpace(l.substr(eq + 1)) == address ? 1 : 0;
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::string address = base::Format("%d.%d.%d.%d", data[0], data[1], data[2], data[3]);
  const std::string_view content(reinterpret_cast<const char*>(data + 4), size - 4);
  const auto edit = tap::internal::editOptionsINI(content, address);
  const std::string text = edit.changed ? edit.text : std::string(content);
  const Count ip = linesOf(text, "IPAddress", address);
  const Count gamespy = linesOf(text, "GameSpyIPAddress", address);
  if (ip.lines < 1 || ip.holding != ip.lines || gamespy.holding != gamespy.lines) __builtin_trap();
  if (tap::internal::editOptionsINI(text, address).changed) __builtin_trap();
  if (edit.changed && content.find("\r\n") != std::string_view::npos) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) __builtin_trap();
    }
  }

  tap::internal::OptionsOriginal original;
  original.ours = address;
  original.ip = edit.ip_before;
  original.gamespy = edit.gamespy_before;
  const auto restored = tap::internal::restoreOptionsINI(text, original);
  if (original.ip == address || original.gamespy == address) return 0;
  const std::string back = restored ? *restored : text;
  if (linesOf(back, "IPAddress", address).holding != 0 ||
      linesOf(back, "GameSpyIPAddress", address).holding != 0) {
    __builtin_trap();
  }
  return 0;
}
