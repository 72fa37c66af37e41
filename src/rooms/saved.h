// The rooms a user was in, remembered across restarts ("rooms.json"), and
// the node's static key ("node.key") beside them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "rooms/protect.h"

namespace rooms {

struct SavedRoom {
  std::string Name;
  std::string Password;
  bool IsCreator = false;
  // When loaded: the stored value of a password that could not be opened
  // here, written back unchanged by the next save so that it is not lost
  // (the keyring may only be locked); the error says why.
  std::string SealedPassword;
  base::Error PasswordError;
  // When loaded: the password was in plain text (a file from before
  // passwords were protected).
  bool WasPlain = false;
};

// "rooms.json" in the program's configuration folder (base::AppConfigFile),
// or empty when the folder is unknown (which turns saving and the node key
// off). The node key lives beside it.
std::filesystem::path DefaultStorePath();

// No path or no file: an empty list. JSON null: an empty list. Keys match
// ignoring case and unknown keys are ignored; a value of the wrong type
// makes the whole file invalid. Passwords come back opened; see SavedRoom
// for those that could not be.
[[nodiscard]] base::Result<std::vector<SavedRoom>> LoadSavedRooms(const std::filesystem::path& path,
                                                                  PasswordProtector* protector = nullptr);
// The same for the file's content; `source` names it in errors.
[[nodiscard]] base::Result<std::vector<SavedRoom>> DecodeSavedRooms(std::string_view text,
                                                                    PasswordProtector& protector,
                                                                    std::string_view source = "rooms.json");
// Writes every room (passwords protected) through a temporary file and a
// rename; folders 0700, the file 0600. No path: nothing to do.
[[nodiscard]] base::Error SaveSavedRooms(const std::filesystem::path& path,
                                         const std::vector<SavedRoom>& list,
                                         PasswordProtector* protector = nullptr);

// The node key (64 lower-case hex characters) from "node.key" beside the
// saved-rooms file. A missing or malformed file is replaced by a new key;
// any other read error leaves the file alone and gives empty text (the run
// then makes a key for itself only), so a passing fault never changes the
// node's identity.
std::string loadOrCreateNodeKey(const std::filesystem::path& saved_rooms_path);

// Creates `dir` and every missing parent with permissions 0700.
[[nodiscard]] base::Error MakePrivateDirs(const std::filesystem::path& dir);

// A path from UTF-8 text.
std::filesystem::path PathFromUtf8(std::string_view text);

}  // namespace rooms
