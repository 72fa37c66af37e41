// Reading and writing "voice.json".
#include "voice/settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/app_dirs.h"
#include "base/file.h"
#include "base/log.h"

namespace voice {
namespace {

using Json = nlohmann::json;

// Turns the voice settings into JSON text and back. Loading reads the file, decodes it over the
// defaults and falls back to plain defaults when the text is unusable, while a bad talk key costs
// only itself and a warning. Saving encodes all five fields and hands the text to the file writer.
// Keys are matched without regard to ASCII case, and unknown ones are ignored.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A value of the wrong type makes the whole file invalid; null reads as the
// empty value of the field.
std::optional<std::string> TextOf(const Json& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<std::int64_t> IntegerOf(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Checked before the cast, which would turn 9223372036854775808 into a negative number.
    // Fractions such as 50.0 match neither branch and are refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}
std::optional<bool> FlagOf(const Json& v) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

}  // namespace

std::optional<Settings> DecodeSettings(std::string_view text, std::string* rejected_key) {
  // Without exceptions a syntax error yields a discarded value, which is not an object and so
  // fails the next test.
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Settings s = DefaultSettings();
  // The keys come in sorted order, not file order, so of two spellings that differ in case the one
  // with the lower-case letter sorts later and wins.
  for (const auto& [key, value] : doc.items()) {
    if (EqualFold(key, kKeyInputDevice) || EqualFold(key, kKeyOutputDevice)) {
      auto name = TextOf(value);
      if (!name) return std::nullopt;
      // An empty or null name leaves the value already in `s`.
      if (!name->empty()) (EqualFold(key, kKeyInputDevice) ? s.InputDevice : s.OutputDevice) = *name;
    } else if (EqualFold(key, kKeySensitivity)) {
      auto n = IntegerOf(value);
      if (!n) return std::nullopt;
      // Clamped in 64 bits before narrowing: 4294967296 would otherwise become 0 instead of the
      // maximum. A null counts as 0 and is clamped too, so it does not mean the default.
      s.Sensitivity = static_cast<int>(std::clamp<std::int64_t>(*n, kSensitivityMin, kSensitivityMax));
    } else if (EqualFold(key, kKeyPushToTalk)) {
      auto f = FlagOf(value);
      if (!f) return std::nullopt;
      s.PushToTalk = *f;
    } else if (EqualFold(key, kKeyTalkKey)) {
      // Unlike the other settings, a push-to-talk key that is not
      // understood (written by a newer version, or by hand) costs only
      // itself: the rest of the file stays, and the key is the default one.
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
      std::optional<Key> talk;
      if (value.is_string()) talk = KeyFromCode(value.get_ref<const std::string&>());
      if (talk) {
        s.TalkKey = *talk;
        // A later spelling of the key that is understood withdraws the earlier complaint.
        if (rejected_key != nullptr) rejected_key->clear();
      } else {
        s.TalkKey = kDefaultTalkKey;
        if (rejected_key != nullptr)
          *rejected_key = value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
      }
    }
  }
  return s;
}

Settings DefaultSettings() { return Settings{}; }

// Cannot fail for the caller: an empty path, an unreadable file and invalid content all give the
// defaults.
Settings LoadSettings(const std::filesystem::path& path) {
  if (path.empty()) return DefaultSettings();
  auto text = base::ReadSettingsFile(path);
  if (!text) return DefaultSettings();
  std::string rejected;
  std::optional<Settings> s = DecodeSettings(*text, &rejected);
  if (!s) return DefaultSettings();
  // The rejected value is JSON text, with quotes around a string, so it is never empty when a key
  // was refused.
  if (!rejected.empty()) {
    base::log::Warn(
        kLogUnknownTalkKey,
        {{"key", rejected}, {"default", KeyCode(kDefaultTalkKey)}, {"path", base::PathText(path)}});
  }
  return *s;
}

std::string EncodeSettings(const Settings& settings) {
  // The ordered type keeps the fields in the sequence written here; the plain one would sort them.
  nlohmann::ordered_json doc;
  doc[std::string(kKeyInputDevice)] = settings.InputDevice;
  doc[std::string(kKeyOutputDevice)] = settings.OutputDevice;
  // Written as given; the range is enforced on reading.
  doc[std::string(kKeySensitivity)] = settings.Sensitivity;
  doc[std::string(kKeyPushToTalk)] = settings.PushToTalk;
  const std::string_view code = KeyCode(settings.TalkKey);
  doc[std::string(kKeyTalkKey)] = std::string(code.empty() ? KeyCode(kDefaultTalkKey) : code);
  // Invalid UTF-8 in a device name is replaced instead of making dump() throw, so such a name
  // reads back changed.
  return doc.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

base::Error SaveSettings(const std::filesystem::path& path, const Settings& settings) {
  // Without a path nothing is written, and this counts as success.
  if (path.empty()) return {};
  using std::filesystem::perms;
  base::WriteOptions opts;
  opts.temp_suffix = ".tmp";
  // Owner may write, everyone may read (0644); created directories get 0755.
  opts.perms = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  opts.create_parents = true;
  opts.dir_perms =
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
  return base::WriteFileAtomic(path, EncodeSettings(settings), opts);
}

std::filesystem::path DefaultSettingsPath() { return base::AppConfigFile(kSettingsFile); }

}  // namespace voice
