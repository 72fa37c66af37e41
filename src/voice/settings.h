// The voice settings that last across runs, in "voice.json": the chosen
// devices by name, the sensitivity, push-to-talk and its key. Reading is
// lenient (a broken file gives the defaults, bad values are clamped, a key
// not understood is the default key); writing replaces the file in one
// rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "voice/api.h"
#include "voice/constants.h"

namespace voice {

[[nodiscard]] Settings DefaultSettings();
// The defaults for an empty path or a file that cannot be read or is not a
// JSON object of the settings' keys; otherwise each key present overrides
// its default: device names only when not empty, the sensitivity clamped to
// 0..100. A push-to-talk key that is not the code of a key (voice/keys.h),
// or not text at all, leaves the default key and is logged; the rest of the
// file still counts. Files from before the key was chosen have none: they
// keep the side button. Keys match ignoring case; unknown keys are ignored.
[[nodiscard]] Settings LoadSettings(const std::filesystem::path& path);
// The reading of LoadSettings on a file's text; nothing where LoadSettings
// gives the defaults for a file that is no settings object. A push-to-talk
// key value that was not understood goes, as JSON text, to `rejected_key`.
[[nodiscard]] std::optional<Settings> DecodeSettings(std::string_view text,
                                                     std::string* rejected_key = nullptr);
// Nothing for an empty path. Creates the folder and its parents.
[[nodiscard]] base::Error SaveSettings(const std::filesystem::path& path, const Settings& settings);
// The JSON text SaveSettings writes: two-space indentation, no final line
// break.
[[nodiscard]] std::string EncodeSettings(const Settings& settings);

// "voice.json" in the program's configuration folder (base::AppConfigFile);
// empty when that folder is unknown.
[[nodiscard]] std::filesystem::path DefaultSettingsPath();

}  // namespace voice
