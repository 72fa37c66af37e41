// The portable part of the options file sync: the line edits, the record of
// what was replaced, and putting it back. Which files, and how a file is
// read and replaced, are the platform files' (options_ini_posix.cpp,
// options_ini_windows.cpp).
#include "tap/options_ini.h"

#include <map>
#include <mutex>

#include "base/file.h"
#include "base/text.h"
#include "net/address.h"
#include "tap/constants.h"
#include "tap/internal/options_ini.h"

namespace tap {

namespace internal {

namespace {

// One "\r\n" anywhere sets crlf, and joinLines then ends all lines that way, so a file with mixed
// line ends becomes uniform when it is rewritten.
struct Lines {
  std::vector<std::string> lines;
  bool crlf = false;
};

Lines splitLines(std::string_view content) {
  Lines out;
  std::string text;
  text.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
      out.crlf = true;
      continue;
    }
    text.push_back(content[i]);
  }
  out.lines = base::Split(text, '\n');
  // At least one line must exist, because editOptionsINI looks at lines.back().
  if (out.lines.empty()) out.lines.emplace_back();
  return out;
}

std::string joinLines(const Lines& l) { return base::Join(l.lines, l.crlf ? "\r\n" : "\n"); }

// Key and value of a "key = value" line; false for a line without "=".
bool splitLine(std::string_view line, std::string_view* key, std::string_view* value) {
  // Splits at the first "=", so a value may contain more of them. Key and value are views into the
  // line and must not be used once it is overwritten.
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = base::TrimSpace(line.substr(0, eq));
  *value = base::TrimSpace(line.substr(eq + 1));
  return true;
}

bool parsesAsIP(std::string_view text) { return net::ParseIP(text).has_value(); }

}  // namespace

// Points each IP line at the address and adds one if there is none; a kOptionsKeyGameSpyIP line is
// changed but never added. The values from before are those of the first line of each key, and
// text is filled in only when something changed.
OptionsEdit editOptionsINI(std::string_view content, std::string_view address) {
  Lines l = splitLines(content);
  OptionsEdit edit;
  bool found = false;
  for (std::string& line : l.lines) {
    std::string_view key;
    std::string_view value;
    if (!splitLine(line, &key, &value)) continue;
    if (base::EqualFoldAscii(key, kOptionsKeyIP)) {
      if (!found) edit.ip_before = std::string(value);
      found = true;
      if (value != address) {
        line = std::string(kOptionsLineIP) + std::string(address);
        edit.changed = true;
      }
    } else if (base::EqualFoldAscii(key, kOptionsKeyGameSpyIP)) {
      if (!edit.gamespy_before) edit.gamespy_before = std::string(value);
      if (value != address) {
        line = std::string(kOptionsLineGameSpyIP) + std::string(address);
        edit.changed = true;
      }
    }
  }
  if (!found) {
    std::string added = std::string(kOptionsLineIP) + std::string(address);
    // A file without a final line break gets the address as a new last line, again without a
    // break.
    if (!l.lines.back().empty()) {
      l.lines.push_back(std::move(added));
    } else {
      // Keep a final line break where the file had one.
      l.lines.back() = std::move(added);
      l.lines.emplace_back();
    }
    edit.changed = true;
  }
  if (edit.changed) edit.text = joinLines(l);
  return edit;
}

// Only lines that still hold the address in original.ours are touched, so a value the player has
// set since then stays. Returns nullopt when no such line is left and the file needs no write.
std::optional<std::string> restoreOptionsINI(std::string_view content, const OptionsOriginal& original) {
  Lines l = splitLines(content);
  bool changed = false;
  std::vector<std::string> kept;
  kept.reserve(l.lines.size());
  for (std::string& line : l.lines) {
    std::string_view key;
    std::string_view value;
    if (splitLine(line, &key, &value) && value == original.ours) {
      if (base::EqualFoldAscii(key, kOptionsKeyIP)) {
        changed = true;
        if (!original.ip) continue;  // the line was ours alone
        line = std::string(kOptionsLineIP) + *original.ip;
      } else if (base::EqualFoldAscii(key, kOptionsKeyGameSpyIP) && original.gamespy) {
        changed = true;
        line = std::string(kOptionsLineGameSpyIP) + *original.gamespy;
      }
    }
    kept.push_back(std::move(line));
  }
  if (!changed) return std::nullopt;
  if (kept.empty()) kept.emplace_back();
  l.lines = std::move(kept);
  return joinLines(l);
}

namespace {

// What this process replaced, by file. The first sync of a file keeps the
// player's own values; later ones only move `ours`.
struct Replaced {
  OptionsFile file;
  OptionsOriginal original;
};
std::mutex g_originals_mu;  // guards g_originals
// Built on first use; callers hold g_originals_mu for as long as they use the reference.
std::map<std::filesystem::path, Replaced>& originals() {
  static std::map<std::filesystem::path, Replaced> m;
  return m;
}

// True means the file was rewritten. False covers text that is no IP address, a missing file and a
// file that already has the address; other read errors are returned.
base::Result<bool> updateFile(const OptionsFile& file, std::string_view address, bool remember) {
  if (!parsesAsIP(address)) return false;
  auto content = readOptionsFile(file);
  if (!content) {
    if (base::Is(content.error(), base::ErrNotExist)) return false;
    return content.error();
  }
  OptionsEdit edit = editOptionsINI(*content, address);
  if (remember) {
    std::lock_guard lock(g_originals_mu);
    // Suppose the player had A and the syncs set B, then C. The second edit reports B as the old
    // value, but the entry is no longer fresh, so A stays recorded while ours becomes C, and a
    // restore turns C into A.
    auto [it, fresh] = originals().try_emplace(file.path);
    if (fresh) {
      it->second.file = file;
      it->second.original.ip = edit.ip_before;
      it->second.original.gamespy = edit.gamespy_before;
    }
    it->second.original.ours = std::string(address);
  }
  if (!edit.changed) return false;
  TRY(replaceOptionsFile(file, edit.text));
  return true;
}

}  // namespace

// Takes an address with or without a prefix length. An IPv4 address in IPv6 form is unmapped
// first; anything else leaves address empty and the files alone. Results are dropped, so one
// failing file does not stop the rest.
void syncOptionsINIFiles(const std::vector<OptionsFile>& files, std::string_view text) {
  std::string address;
  if (auto prefix = net::ParsePrefix(text)) {
    if (prefix->ip.Is4In6OrV4()) address = prefix->ip.Unmap().ToString();
  } else if (auto ip = net::ParseIP(text)) {
    if (ip->Is4In6OrV4()) address = ip->Unmap().ToString();
  }
  if (address.empty()) return;
  for (const auto& file : files) (void)updateFile(file, address, /*remember=*/true);
}

void restoreOptionsINIFiles() {
  std::map<std::filesystem::path, Replaced> taken;
  {
    std::lock_guard lock(g_originals_mu);
    // Taking the whole map keeps the lock away from the file work below, and a second call finds
    // nothing to restore.
    taken.swap(originals());
  }
  for (const auto& [path, replaced] : taken) {
    // The file is read afresh, so other settings changed since the sync survive.
    auto content = readOptionsFile(replaced.file);
    if (!content) continue;
    if (auto restored = restoreOptionsINI(*content, replaced.original)) {
      (void)replaceOptionsFile(replaced.file, *restored);
    }
  }
}

// Leaves the files as they are; the next sync records their values at that time as the originals.
void forgetOptionsINIOriginals() {
  std::lock_guard lock(g_originals_mu);
  originals().clear();
}

}  // namespace internal

base::Result<bool> UpdateOptionsINIFile(const std::filesystem::path& path, std::string_view address) {
  // Nothing is remembered here, so RestoreZeroHourOptionsINI does not undo an edit made only
  // through this call.
  return internal::updateFile(internal::OptionsFile{path.parent_path(), path}, address, /*remember=*/false);
}

void SyncZeroHourOptionsINI(std::string_view text) {
  internal::syncOptionsINIFiles(internal::optionsINIPaths(), text);
}

void RestoreZeroHourOptionsINI() { internal::restoreOptionsINIFiles(); }

}  // namespace tap
