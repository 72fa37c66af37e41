/*
 * Keeps single values in a text of "key=value" lines and turns the stored server choice into
 * either a status to show or the configuration of a room start. Each getter that uses the file
 * reads it afresh, and a file that cannot be read counts as empty. Changes to the file go through
 * Write, which reads the whole text, swaps one key and writes everything back. SetServer and
 * SetLastRoom check their text first, because a line break inside a value would start another
 * setting. Start at logon and telemetry are handed on to the objects wired in and do not pass
 * through Write.
 */
#include "gui/settings.h"

#include "base/app_dirs.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/resolve.h"
#include "config/server.h"

namespace gui {
namespace {

// The key of a line, or nothing for a comment or a line without "=".
bool SplitLine(std::string_view raw, std::string_view* key, std::string_view* value) {
  const std::string_view line = base::TrimSpace(raw);
  if (line.empty() || line.front() == '#') return false;
  // Only the first "=" divides the line, so a value may contain more of them: "server=a=b" gives
  // the value "a=b".
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = base::TrimSpace(line.substr(0, eq));
  *value = base::TrimSpace(line.substr(eq + 1));
  return true;
}

std::filesystem::path SettingsPath(const std::filesystem::path& dir) { return dir / base::kSettingsFile; }

std::string ReadSettings(const std::filesystem::path& dir) {
  // Without a folder the path would be the bare file name, which means the working directory.
  if (dir.empty()) return {};
  auto text = base::ReadSettingsFile(SettingsPath(dir));
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::string SettingValue(std::string_view text, std::string_view key) {
  std::string value;
  for (const std::string& raw : base::Split(text, '\n')) {
    std::string_view k, v;
    // There is no early exit, so the last match wins: "server=a" followed by "server=" gives an
    // empty value.
    if (SplitLine(raw, &k, &v) && base::EqualFoldAscii(k, key)) value = std::string(v);
  }
  return value;
}

std::string WithSetting(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  for (const std::string& raw : base::Split(text, '\n')) {
    std::string_view k, v;
    // Drops every line of the key, also one in another case. Comments do not split and so stay:
    // "Server=a" and "#server=b" with server set to "c" become "#server=b" and "server=c".
    if (SplitLine(raw, &k, &v) && base::EqualFoldAscii(k, key)) continue;
    const std::string_view line = base::TrimSpace(raw);
    if (!line.empty()) {
      out += line;
      out += '\n';
    }
  }
  // An empty value just removes the key, which SettingValue reads back as empty.
  if (!value.empty()) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

ServerStatus CurrentServer(const std::filesystem::path& app_dir) {
  ServerStatus status;
  status.setting = SettingValue(ReadSettings(app_dir), kServerSetting);
  // The configuration file outranks the stored setting, which is still reported in status.setting.
  // If the file does not resolve, inUse stays empty while fromConfigFile is true.
  if (config::presentConfig()) {
    status.fromConfigFile = true;
    auto cfg = config::Resolve({});
    if (cfg) status.inUse = config::ServerLabel(cfg->Bootstrap.Address);
    return status;
  }
  // A setting that fails the check falls back to the build's server; when that is a loopback host,
  // inUse stays empty.
  if (auto server = config::CheckServer(status.setting)) {
    status.inUse = config::ServerLabel(server->Bootstrap);
  } else if (!config::IsLoopbackHost(config::kDefaultServerHost)) {
    status.inUse = config::ServerLabel(config::DefaultBootstrapAddress());
  }
  return status;
}

base::Result<config::Config> DesktopBaseConfig(const std::filesystem::path& app_dir) {
  // The order of choice matches CurrentServer. Change both together, or the status will name a
  // server that room starts do not use.
  if (config::presentConfig()) return config::Resolve({});
  config::Config cfg = config::Default();
  const std::string setting = SettingValue(ReadSettings(app_dir), kServerSetting);
  if (config::CheckServer(setting)) {
    config::applyServer(cfg, setting);
  } else if (config::IsLoopbackHost(config::kDefaultServerHost)) {
    // A build that names no server of its own dials this machine by
    // default: nobody's rendezvous service is there.
    return config::ErrNoServer;
  }
  TRY(cfg.Validate());
  return cfg;
}

base::Error FileSettings::Write(std::string_view key, std::string_view value) const {
  if (dir_.empty()) return base::Error::New("settings: no configuration folder");
  const std::filesystem::path file = SettingsPath(dir_);
  auto text = base::ReadSettingsFile(file);
  // The other lines are kept, so a file that cannot be read is not
  // replaced by this line alone.
  if (!text && !base::Is(text.error(), base::ErrNotExist)) {
    return base::Errorf("settings: %s is left as it is: %w", base::kSettingsFile, text.error());
  }
  // The folder may not exist before the first setting is saved.
  base::WriteOptions options;
  options.create_parents = true;
  return base::WriteFileAtomic(file, WithSetting(text ? *text : "", key, value), options);
}

base::Error FileSettings::SetServer(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  // One line of the file: nothing that would end it or start another.
  for (const char ch : trimmed) {
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 text would be negative there
    // and count as control characters.
    if (static_cast<unsigned char>(ch) < 0x20) return ErrServerControl;
  }
  // Empty text skips the check and removes the setting, which brings back the default choice.
  if (!trimmed.empty()) TRY(config::CheckServer(trimmed));
  return Write(kServerSetting, trimmed);
}

// Without a probe function the answer is false, the same as for a server that stays silent.
bool FileSettings::Probe(std::string_view bootstrap_address) {
  return probe_ && probe_(bootstrap_address, kServerProbeTimeout);
}

bool FileSettings::TrayNoticeShown() const {
  return SettingValue(ReadSettings(dir_), kTrayNoticeSetting) == "1";
}

void FileSettings::SetTrayNoticeShown() {
  if (auto err = Write(kTrayNoticeSetting, "1"))
    base::log::Warn("tray notice not remembered", {{"err", err}});
}

AutostartChoice FileSettings::StartAtLogon() {
  AutostartChoice choice;
  if (!autostart_) return choice;
  choice.available = true;
  // A failed query leaves the switch available and carries the error text, so the page can tell
  // "unknown" from "not offered".
  auto on = autostart_->Enabled();
  if (on) {
    choice.on = *on;
  } else {
    choice.error = on.error().String();
  }
  return choice;
}

base::Error FileSettings::SetStartAtLogon(bool on) {
  if (!autostart_) return base::Error::New("settings: no start at logon on this system");
  return autostart_->SetEnabled(on);
}

bool FileSettings::ReconnectLastRoom() const {
  return SettingValue(ReadSettings(dir_), kReconnectSetting) == "1";
}

// Off is stored by removing the line, since ReconnectLastRoom takes only "1" as on.
base::Error FileSettings::SetReconnectLastRoom(bool on) { return Write(kReconnectSetting, on ? "1" : ""); }

std::string FileSettings::LastRoom() const { return SettingValue(ReadSettings(dir_), kLastRoomSetting); }

base::Error FileSettings::SetLastRoom(std::string_view id) {
  const std::string_view trimmed = base::TrimSpace(id);
  // One line of the file: a name read from elsewhere must not end it.
  for (const char ch : trimmed) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return ErrSettingControl;
  }
  // An empty id forgets the room.
  return Write(kLastRoomSetting, trimmed);
}

TelemetryChoice FileSettings::Telemetry() const {
  return telemetry_.read ? telemetry_.read() : TelemetryChoice{};
}

base::Error FileSettings::SetTelemetry(bool on) {
  if (!telemetry_.write) return base::Error::New("settings: this build sends no usage records");
  return telemetry_.write(on);
}

}  // namespace gui
