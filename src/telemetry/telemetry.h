// The desktop program's usage reporter: a "launch" record with a description
// of the machine, a "heartbeat" every two minutes, "room_join" and
// "room_leave" when the in-room state flips, and "exit" at shutdown, each a
// small JSON object posted over HTTPS. Sending is best effort and silent.
//
// The records hold counts, the route kind, a round-trip time and a machine
// description, never room names, passwords, nicknames, keys or addresses.
// Users turn reporting off with TQ_TELEMETRY=0 or the line "telemetry=0" in
// "settings.txt" of the configuration folder; a build with an empty
// TQ_TELEMETRY_ENDPOINT never reports. The settings line is read again
// before every record, so the desktop program's switch takes effect while
// it runs: nothing goes out once it is off, and "launch" goes out once it
// is turned on (the identifier file and the machine description are made
// only then).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/time.h"
#include "http/client.h"
#include "telemetry/state.h"

namespace telemetry {

struct SysInfo {
  std::string OSName;
  std::string OSVersion;
  std::string OSBuild;
  std::string Arch;
  std::string CPUModel;
  int CPUCores = 0;
  std::int64_t RAMMB = 0;
  std::string GPUName;
  std::string ScreenRes;
  std::string Locale;
  std::string Timezone;
};

// One record as sent; the system fields are empty outside "launch".
struct Payload {
  std::string ClientID;
  std::string AppVersion;
  std::string Event;
  StateSnapshot State;
  std::int64_t SessionSec = 0;
  SysInfo System;
};

// The JSON text: keys in the fixed order, system keys left out when empty or
// 0, an unknown route sent as "none", invalid UTF-8 replaced.
std::string MarshalPayload(const Payload& payload);

using StateProvider = std::function<StateSnapshot()>;

class Reporter {
 public:
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Starts the reporting task; does nothing when stopped, already started or
  // switched off.
  void Start(const base::Token& token);
  // Queues "room_join" or "room_leave" when the in-room flag flips; never
  // blocks (a full queue of 8 drops the record).
  void NotifyStateChange(bool in_room, int room_count, int peers_count, std::string_view route_type,
                         int rtt_ms, bool voice_active);
  // Ends the task and sends "exit" (while the settings switch is on); acts
  // once and blocks for about 1 s at most.
  void Stop();
  // The settings switch may have changed: the task reads it now rather
  // than at its next record. Any thread; never blocks.
  void SwitchChanged();

  // False when the build or the environment turned reporting off: then
  // nothing is ever sent. The settings switch is read per record.
  bool Enabled() const { return enabled_; }
  // Empty until the first record with the switch on.
  std::string ClientID() const;

 private:
  friend std::unique_ptr<Reporter> NewReporter(std::string_view, std::string_view,
                                               const std::filesystem::path&, base::Duration, StateProvider,
                                               std::shared_ptr<http::Client>);
  struct Queue;
  Reporter();

  void loop(const base::Token& token);
  void send(const base::Token& parent, std::string_view event, bool with_sys, base::Duration allowed,
            const StateSnapshot& snapshot);
  StateSnapshot currentSnapshot() const;
  // The user's switch in the settings file, read now.
  bool switchOn() const;
  // The identifier and the machine description, made at the first record.
  void prepare();

  bool enabled_ = false;
  std::string appVersion_;
  std::string endpoint_;
  base::Duration interval_{0};
  StateProvider provider_;
  std::shared_ptr<http::Client> httpClient_;
  std::filesystem::path dir_;
  base::TimePoint startedAt_;

  // Guards prepared_, clientID_ and sysInfo_ (the task and Stop may both
  // send).
  mutable std::mutex prepMu_;
  bool prepared_ = false;
  std::string clientID_;
  SysInfo sysInfo_;

  // Guards lastInRoom_, started_, stopped_, cancel_ and the task handle.
  // Never held during network traffic.
  std::mutex mu_;
  bool lastInRoom_ = false;
  bool started_ = false;
  bool stopped_ = false;
  base::Token cancel_;
  std::jthread task_;  // the reporting task, joined by the destructor
  // Raised by the task when it ends; guarded by the queue's lock.
  bool taskDone_ = false;
  std::shared_ptr<Queue> eventCh_;
  std::once_flag stopOnce_;
};

// Makes a reporter. Empty endpoint: the build's default; empty folder: the
// default configuration folder; interval 0 or less: 120 s; no client: one
// with a 4 s timeout. A reporter that a switch turned off collects nothing
// and creates no identifier file.
std::unique_ptr<Reporter> NewReporter(std::string_view app_version, std::string_view endpoint,
                                      const std::filesystem::path& config_dir, base::Duration interval,
                                      StateProvider provider, std::shared_ptr<http::Client> client);

// The endpoint an empty argument stands for; empty in a build without
// telemetry.
std::string_view DefaultEndpoint();

SysInfo CollectSysInfo();
std::string LoadOrCreateClientID(const std::filesystem::path& config_dir);

// The switches. `env` is the value of TQ_TELEMETRY ("0", "off", "false" or
// "no" turn reporting off). The settings text holds "key=value" lines;
// "telemetry=0" (or off, false, no) turns it off.
bool EnvDisablesTelemetry(std::string_view env);
// The value of TQ_TELEMETRY in this process's environment ("" when unset).
std::string EnvSwitchValue();
bool SettingsDisableTelemetry(std::string_view settings_text);
// Reads "settings.txt" in the folder; for the desktop program, which shows
// the choice and writes it with WriteTelemetrySetting.
bool TelemetryDisabledInSettings(const std::filesystem::path& config_dir);
base::Error WriteTelemetrySetting(const std::filesystem::path& config_dir, bool enabled);
// Whether any switch (build, environment, settings file) turns reporting off.
bool TelemetrySwitchedOff(const std::filesystem::path& config_dir);

namespace internal {
// The settings text with every line of the switch replaced by one line
// "telemetry=1" or "telemetry=0" at the end; other lines are kept, trimmed,
// empty ones dropped.
std::string RewriteTelemetrySetting(std::string_view settings_text, bool enabled);

// Pure parts of the system description, shared by the platform files.
std::string FormatLocalTimezone(std::string_view abbreviation, int offset_seconds);
std::string WindowsProductName(std::string_view product, std::string_view build);
std::string FormatOSBuild(std::string_view build, bool has_ubr, std::uint32_t ubr);
std::string CollapseSpaces(std::string_view s);
struct DisplayDevice {
  std::string description;
  std::uint32_t state_flags = 0;
};
std::string SelectGPUName(const std::vector<DisplayDevice>& devices);
std::string NewUUIDv4();
}  // namespace internal

}  // namespace telemetry
