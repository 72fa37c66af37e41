/*
 * Reads and writes the saved-rooms JSON file and the node key beside it. Loading passes the file's
 * text through a decode of each entry, then hands the password to a protector; one that cannot be
 * opened is set aside in its stored form. Saving goes the other way and puts that stored form
 * back, so a load followed by a save keeps it. Both files go through the same atomic write with
 * owner-only permissions, once their folder exists. Nothing is remembered between calls.
 */
#include "rooms/saved.h"

#include <nlohmann/json.hpp>

#include "base/app_dirs.h"
#include "base/bytes.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "crypto/keys.h"
#include "rooms/constants.h"

namespace rooms {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kKeyName = "name";
constexpr std::string_view kKeyPassword = "password";
constexpr std::string_view kKeyIsCreator = "is_creator";
constexpr std::string_view kFormatDecode = "rooms: decode %s: %s";

const std::filesystem::perms kFilePerms =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

base::Error decodeError(std::string_view source, std::string_view why) {
  return base::Errorf(kFormatDecode, source, why);
}

// One entry, with the reader's usual leniency: keys ignoring case, unknown
// keys skipped, null as the empty value.
bool decodeEntry(const Json& item, SavedRoom* out, std::string* why) {
  // The room keeps its defaults, so a null entry still gives a list item with an empty name, which
  // Manager::loadSavedRooms skips.
  if (item.is_null()) return true;
  if (!item.is_object()) {
    *why = "an entry is not an object";
    return false;
  }
  // Keys that differ only in case fill the same field and the last in file order wins:
  // {"name":"a","NAME":"b"} gives "b".
  for (const auto& [key, value] : item.items()) {
    if (value.is_null()) continue;
    if (base::EqualFoldAscii(key, kKeyName) || base::EqualFoldAscii(key, kKeyPassword)) {
      if (!value.is_string()) {
        *why = "\"" + key + "\" is not a string";
        return false;
      }
      (base::EqualFoldAscii(key, kKeyName) ? out->Name : out->Password) = value.get<std::string>();
    } else if (base::EqualFoldAscii(key, kKeyIsCreator)) {
      if (!value.is_boolean()) {
        *why = "\"" + key + "\" is not a boolean";
        return false;
      }
      out->IsCreator = value.get<bool>();
    }
  }
  return true;
}

// Leaves the room in one of three states: opened text in Password, the stored text kept as
// Password with WasPlain set, or an empty Password with the stored text in SealedPassword and the
// reason in PasswordError.
void openPassword(SavedRoom& room, PasswordProtector& protector) {
  if (room.Password.empty()) return;
  auto opened = protector.Unprotect(room.Password);
  if (opened) {
    room.Password = std::move(*opened);
    return;
  }
  if (base::Is(opened.error(), ErrNotProtected)) {
    room.WasPlain = true;
    return;
  }
  base::log::Warn(kLogPasswordUnreadable, {{"room", room.Name}, {"err", opened.error()}});
  room.SealedPassword = std::move(room.Password);
  // A moved-from string has unspecified content, and SaveSavedRooms writes SealedPassword only
  // when Password is empty.
  room.Password.clear();
  room.PasswordError = opened.error();
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Works from the top down by recursion: for /a/b/c with only /a present, the calls climb to /a,
// then create /a/b and /a/b/c on the way back. Folders that exist already keep their permissions.
base::Error MakePrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // A root is its own parent; passing an empty path there ends the recursion.
  TRY(MakePrivateDirs(dir.parent_path() == dir ? std::filesystem::path() : dir.parent_path()));
  std::filesystem::create_directory(dir, ec);
  if (ec) return base::Errorf("mkdir %s: %s", base::PathText(dir), ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return {};
}

std::filesystem::path DefaultStorePath() { return base::AppConfigFile(kRoomsFile); }

base::Result<std::vector<SavedRoom>> LoadSavedRooms(const std::filesystem::path& path,
                                                    PasswordProtector* protector) {
  std::vector<SavedRoom> list;
  if (path.empty()) return list;
  auto text = base::ReadSettingsFile(path);
  if (!text) {
    // A first start has no file yet. Other read errors are returned, so the caller can tell an
    // unreadable file from an empty list; the manager prunes chat history only after a successful
    // load.
    if (base::Is(text.error(), base::ErrNotExist)) return list;
    return text.error();
  }
  // Holds a reference for as long as the raw pointer below is in use.
  std::shared_ptr<PasswordProtector> fallback;
  if (protector == nullptr) {
    fallback = DefaultProtector();
    protector = fallback.get();
  }
  return DecodeSavedRooms(*text, *protector, base::PathText(path));
}

base::Result<std::vector<SavedRoom>> DecodeSavedRooms(std::string_view text, PasswordProtector& protector,
                                                      std::string_view source) {
  std::vector<SavedRoom> list;
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error comes back as a discarded value; empty text ends here too.
  if (doc.is_discarded()) return decodeError(source, "not valid JSON");
  if (doc.is_null()) return list;
  if (!doc.is_array()) return decodeError(source, "not a JSON array");
  for (const Json& item : doc) {
    SavedRoom room;
    std::string why;
    // One bad entry fails the whole load, and the rooms decoded before it are dropped with the
    // list.
    if (!decodeEntry(item, &room, &why)) return decodeError(source, why);
    openPassword(room, protector);
    list.push_back(std::move(room));
  }
  return list;
}

base::Error SaveSavedRooms(const std::filesystem::path& path, const std::vector<SavedRoom>& list,
                           PasswordProtector* protector) {
  if (path.empty()) return {};
  std::shared_ptr<PasswordProtector> fallback;
  if (protector == nullptr) {
    fallback = DefaultProtector();
    protector = fallback.get();
  }
  Json doc = Json::array();
  for (const SavedRoom& room : list) {
    Json item = Json::object();
    item[kKeyName] = room.Name;
    if (!room.Password.empty()) {
      auto sealed = protector->Protect(room.Password);
      if (sealed) {
        item[kKeyPassword] = *sealed;
      } else {
        // Never the plain text: the room is saved without its password.
        base::log::Warn(kLogSaveFailed, {{"room", room.Name}, {"err", sealed.error()}});
      }
    } else if (!room.SealedPassword.empty()) {
      // Already protected, so it is written as it was read; a second Protect would wrap it twice.
      item[kKeyPassword] = room.SealedPassword;
    }
    item[kKeyIsCreator] = room.IsCreator;
    doc.push_back(std::move(item));
  }
  // The replace handler turns invalid UTF-8 in a name into U+FFFD, where the default handler would
  // throw.
  const std::string text = doc.dump(kJSONIndent, ' ', false, Json::error_handler_t::replace);
  TRY(MakePrivateDirs(path.parent_path()));
  base::WriteOptions options;
  options.temp_suffix = std::string(kTempSuffix);
  options.perms = kFilePerms;
  return base::WriteFileAtomic(path, text, options);
}

std::string loadOrCreateNodeKey(const std::filesystem::path& saved_rooms_path) {
  const std::filesystem::path key_path = saved_rooms_path.parent_path() / PathFromUtf8(kNodeKeyFile);
  auto text = base::ReadFile(key_path);
  if (text) {
    const std::string_view trimmed = base::TrimSpace(*text);
    auto decoded = base::HexDecode(trimmed);
    // The decoded bytes serve only to check the key's form and are wiped at once; the caller gets
    // the trimmed text.
    if (decoded && decoded->size() == kNodeKeyBytes) {
      base::Wipe(decoded->data(), decoded->size());
      return std::string(trimmed);
    }
    if (decoded) base::Wipe(decoded->data(), decoded->size());
  } else if (!base::Is(text.error(), base::ErrNotExist)) {
    base::log::Warn(kLogNodeKeyUnreadable, {{"path", base::PathText(key_path)}, {"err", text.error()}});
    return {};
  }
  if (text) base::Wipe(text->data(), text->size());

  auto pair = crypto::GenerateKey();
  if (!pair) return {};
  std::string hex = base::HexEncode(pair->Private.view());
  base::WriteOptions options;
  options.temp_suffix = std::string(kTempSuffix);
  options.perms = kFilePerms;
  base::Error err = MakePrivateDirs(key_path.parent_path());
  if (!err) err = base::WriteFileAtomic(key_path, hex, options);
  // A key that could not be saved is still returned and serves this run; the next start finds no
  // usable file and makes another.
  if (err) {
    base::log::Warn(kLogSaveFailed, {{"path", base::PathText(key_path)}, {"err", err}});
  } else {
    base::log::Info(kLogNodeKeyCreated, {{"path", base::PathText(key_path)}});
  }
  return hex;
}

}  // namespace rooms
