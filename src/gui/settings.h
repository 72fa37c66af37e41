// The desktop program's own settings file, "settings.txt" in its
// configuration folder: "key=value" lines, of which the program reads
// "server" (the rendezvous server of every room start), "tray_notice" (the
// tray has said once that the program keeps running), "reconnect_last_room"
// ("1": a start connects the last game room) and "last_room" (that room);
// the usage reporter keeps its "telemetry" line in the same file. Every
// line the program does not change stays as it is, so files of earlier
// releases and lines written by the installer are kept. The start at logon
// is the system's to keep (autostart.h).
//
// Also the configuration a room start begins from: a "config.toml" beside
// the program (or in the working directory) as before; else the server of
// the settings; else the build's server, unless that is this machine (a
// build that names no server of its own), when no server is usable.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"
#include "gui/autostart.h"
#include "gui/backend.h"

namespace gui {

inline constexpr std::string_view kServerSetting = "server";
inline constexpr base::ErrorCode ErrServerControl{"settings: server has a control character"};
inline constexpr std::string_view kTrayNoticeSetting = "tray_notice";
inline constexpr std::string_view kReconnectSetting = "reconnect_last_room";
inline constexpr std::string_view kLastRoomSetting = "last_room";
inline constexpr base::ErrorCode ErrSettingControl{"settings: value has a control character"};
// How long the server page's check waits for the service.
inline constexpr std::chrono::milliseconds kServerProbeTimeout{2000};

// The value of the last line "key=value" (key in any case, blanks around
// both trimmed, lines starting with "#" skipped); empty when there is none.
std::string SettingValue(std::string_view text, std::string_view key);
// The text with every line of `key` replaced by one line "key=value" at the
// end (none for an empty value); other lines trimmed, empty ones dropped.
std::string WithSetting(std::string_view text, std::string_view key, std::string_view value);

// Which server room starts use, read from `app_dir` (the program's
// configuration folder) and the configuration file, if one lies about.
ServerStatus CurrentServer(const std::filesystem::path& app_dir);

// The configuration of a room start: as described above; config::ErrNoServer
// when no server is usable, the file's error when it cannot be read.
[[nodiscard]] base::Result<config::Config> DesktopBaseConfig(const std::filesystem::path& app_dir);

// The settings in `app_dir`, read again at each call (the file is a few
// lines; the installer and the user may change it). `probe` asks the
// rendezvous service at a bootstrap address whether it answers within the
// time given (the bootstrap client's probe); it runs off the UI thread.
class FileSettings : public SettingsBackend {
 public:
  using ProbeFunc =
      std::function<bool(std::string_view bootstrap_address, std::chrono::milliseconds timeout)>;
  FileSettings(std::filesystem::path app_dir, ProbeFunc probe)
      : dir_(std::move(app_dir)), probe_(std::move(probe)) {}
  ServerStatus Server() const override { return CurrentServer(dir_); }
  base::Error SetServer(std::string_view text) override;
  bool Probe(std::string_view bootstrap_address) override;
  bool TrayNoticeShown() const override;
  void SetTrayNoticeShown() override;
  AutostartChoice StartAtLogon() override;
  base::Error SetStartAtLogon(bool on) override;
  bool ReconnectLastRoom() const override;
  base::Error SetReconnectLastRoom(bool on) override;
  std::string LastRoom() const override;
  base::Error SetLastRoom(std::string_view id) override;
  TelemetryChoice Telemetry() const override;
  base::Error SetTelemetry(bool on) override;

  // The usage reporter's own reading and writing of its switch (the
  // program wires the reporter's functions; without them the switch is not
  // offered).
  struct TelemetrySwitch {
    std::function<TelemetryChoice()> read;
    std::function<base::Error(bool on)> write;
  };
  void SetTelemetrySwitch(TelemetrySwitch telemetry) { telemetry_ = std::move(telemetry); }
  // The platform's start at logon; without one the switch is not offered.
  void SetAutostart(std::shared_ptr<gui::Autostart> autostart) { autostart_ = std::move(autostart); }

 private:
  base::Error Write(std::string_view key, std::string_view value) const;

  const std::filesystem::path dir_;
  const ProbeFunc probe_;
  TelemetrySwitch telemetry_;
  std::shared_ptr<gui::Autostart> autostart_;
};

}  // namespace gui
