// The switches that turn usage reporting off: the build, the environment
// and the user's settings file.
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "telemetry/build_settings.h"
#include "telemetry/constants.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

// Anything outside these four words, empty text included, counts as not off, so a misspelt value
// leaves reporting on.
bool IsOffValue(std::string_view v) {
  const std::string value = base::AsciiLower(base::TrimSpace(v));
  return value == "0" || value == "off" || value == "false" || value == "no";
}

// An unset variable and an empty one look the same to the caller, and neither switches reporting
// off.
std::string LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe): read-only use
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string_view DefaultEndpoint() { return kBuildEndpoint; }

bool EnvDisablesTelemetry(std::string_view env) { return IsOffValue(env); }

bool SettingsDisableTelemetry(std::string_view settings_text) {
  bool off = false;
  // Blank lines, lines starting with '#' and lines without '=' are passed over. For "telemetry=0"
  // followed by "telemetry=on" the result is false.
  for (const std::string& raw : base::Split(settings_text, '\n')) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!base::EqualFoldAscii(base::TrimSpace(line.substr(0, eq)), kSettingsKey)) continue;
    // The last line with the key decides, as a user appending a line expects.
    off = IsOffValue(line.substr(eq + 1));
  }
  return off;
}

namespace internal {

std::string RewriteTelemetrySetting(std::string_view settings_text, bool enabled) {
  std::string kept;
  for (const std::string& raw : base::Split(settings_text, '\n')) {
    const std::string_view line = base::TrimSpace(raw);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos &&
        base::EqualFoldAscii(base::TrimSpace(line.substr(0, eq)), kSettingsKey)) {
      continue;
    }
    if (!line.empty()) kept += std::string(line) + "\n";
  }
  return kept + std::string(kSettingsKey) + "=" + (enabled ? "1" : "0") + "\n";
}

}  // namespace internal

bool TelemetryDisabledInSettings(const std::filesystem::path& config_dir) {
  if (config_dir.empty()) return false;
  auto text = base::ReadSettingsFile(config_dir / kSettingsFile);
  return text && SettingsDisableTelemetry(*text);
}

base::Error WriteTelemetrySetting(const std::filesystem::path& config_dir, bool enabled) {
  if (config_dir.empty()) return base::Error::New("telemetry: no configuration folder");
  const std::filesystem::path file = config_dir / kSettingsFile;
  auto text = base::ReadSettingsFile(file);
  // The file's other lines are kept, so one that cannot be read is not
  // replaced by this line alone.
  if (!text && !base::Is(text.error(), base::ErrNotExist)) {
    return base::Errorf("telemetry: %s is left as it is: %w", kSettingsFile, text.error());
  }
  base::WriteOptions options;
  options.create_parents = true;
  return base::WriteFileAtomic(file, internal::RewriteTelemetrySetting(text ? *text : "", enabled), options);
}

std::string EnvSwitchValue() { return LookupEnv(kEnvSwitch); }

bool TelemetrySwitchedOff(const std::filesystem::path& config_dir) {
  return kBuildEndpoint.empty() || EnvDisablesTelemetry(EnvSwitchValue()) ||
         TelemetryDisabledInSettings(config_dir);
}

}  // namespace telemetry
