#include "gui/autostart_linux.h"

#include <system_error>
#include <utility>

#include "base/app_dirs.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"

namespace gui {
namespace {

// The characters that make an Exec argument need quotes; inside them `"`,
// `` ` ``, `$` and `\` take a backslash.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::filesystem::path dir, std::filesystem::path exe)
      : dir_(std::move(dir)), exe_(std::move(exe)) {}

  base::Result<bool> Enabled() override {
    auto text = base::ReadSettingsFile(path());
    if (!text) {
      if (base::Is(text.error(), base::ErrNotExist)) return false;
      return text.error();
    }
    for (const std::string& line : base::Split(*text, '\n')) {
      const std::string_view l = base::TrimSpace(line);
      if (l == "Hidden=true" || l == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
  }

  base::Error SetEnabled(bool on) override {
    if (!on) {
      std::error_code ec;
      std::filesystem::remove(path(), ec);
      if (ec) return base::Errorf("autostart: remove %s: %s", path().string(), ec.message());
      base::log::Info("autostart entry removed", {{"path", path().string()}});
      return {};
    }
    auto exec = AutostartExecLine(exe_.string());
    if (!exec) return exec.error();
    const std::string entry = base::Format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Qiv Roveru\n"
        "Comment=Qiv Roveru in the tray after logging in\n"
        "Exec=%s\n"
        "Icon=org.qivvivuro.QivVivuro\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        // A few seconds, as on Windows, so that the network is up.
        "X-GNOME-Autostart-Delay=10\n",
        *exec);
    base::WriteOptions options;
    options.create_parents = true;
    if (base::Error err = base::WriteFileAtomic(path(), entry, options)) {
      return base::Errorf("autostart: %w", err);
    }
    base::log::Info("autostart entry written", {{"path", path().string()}});
    return {};
  }

 private:
  std::filesystem::path path() const { return dir_ / kAutostartEntryName; }

  const std::filesystem::path dir_;
  const std::filesystem::path exe_;
};

}  // namespace

base::Result<std::string> AutostartExecLine(std::string_view exe) {
  std::string arg;
  bool quote = exe.empty();
  for (const char ch : exe) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return ErrAutostartPath;
    if (kReserved.find(ch) != std::string_view::npos) quote = true;
  }
  for (const char ch : exe) {
    if (ch == '%') {
      arg += "%%";  // not a field code
      continue;
    }
    if (quote && (ch == '"' || ch == '`' || ch == '$' || ch == '\\')) arg += '\\';
    arg += ch;
  }
  if (quote) arg = "\"" + arg + "\"";
  // The entry's string escapes come on top: each backslash is written twice.
  std::string out;
  for (const char ch : arg) {
    if (ch == '\\') out += '\\';
    out += ch;
  }
  out += ' ';
  out += kStartInTrayFlag;
  return out;
}

std::unique_ptr<Autostart> NewXdgAutostart(std::filesystem::path dir, std::filesystem::path exe) {
  return std::make_unique<XdgAutostart>(std::move(dir), std::move(exe));
}

std::unique_ptr<Autostart> NewUserXdgAutostart() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path config = base::UserConfigDir();
  return NewXdgAutostart(config.empty() ? std::filesystem::path() : config / "autostart", std::move(exe));
}

}  // namespace gui
