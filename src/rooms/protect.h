// Keeping saved room passwords from plain text for the current user. On
// Windows the system's per-user data protection; on Linux the user's Secret
// Service (a key kept in the keyring) when a session bus offers one, else a
// random key in a private file of the user's configuration folder, with an
// authenticated cipher either way. Linux values carry the tag of their
// scheme, so a value that cannot be opened is told apart from an old plain
// password.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rooms {

// What Unprotect says of a value that is in no protected form at all (a
// file written without protection): the caller takes it as the password.
inline constexpr base::ErrorCode ErrNotProtected{"rooms: password is not protected"};

class PasswordProtector {
 public:
  virtual ~PasswordProtector() = default;
  // The stored form of a non-empty password.
  [[nodiscard]] virtual base::Result<std::string> Protect(std::string_view password) = 0;
  // The password behind a stored value: ErrNotProtected for a value in no
  // protected form, an error wrapping ErrPasswordUnreadable for one that is
  // protected but cannot be opened here.
  [[nodiscard]] virtual base::Result<std::string> Unprotect(std::string_view stored) = 0;
};

// The platform's protector for the user running the program; one per
// process, safe to use from any thread.
std::shared_ptr<PasswordProtector> DefaultProtector();

#if defined(__linux__)
struct LinuxProtectorOptions {
  // The private key file of the fallback scheme.
  std::filesystem::path key_file;
  // Ask the Secret Service at all (it is asked only when a session bus is
  // set in the environment).
  bool use_secret_service = true;
};
// A protector with explicit places, for tests and for DefaultProtector.
std::shared_ptr<PasswordProtector> NewLinuxProtector(LinuxProtectorOptions options);
// The key file DefaultProtector uses.
std::filesystem::path DefaultKeyFile();
#endif

}  // namespace rooms
