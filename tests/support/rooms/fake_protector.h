// What the rooms tests share: a password protection whose stored form the
// tests can read, and a saved room in one call.
#pragma once

#include <string>
#include <string_view>

#include "rooms/constants.h"
#include "rooms/protect.h"
#include "rooms/saved.h"

namespace roomstest {

// Protection that is plainly reversible, so that tests of the file format
// see what was stored: "t:" followed by the reversed password.
class FakeProtector final : public rooms::PasswordProtector {
 public:
  base::Result<std::string> Protect(std::string_view password) override {
    return "t:" + std::string(password.rbegin(), password.rend());
  }
  base::Result<std::string> Unprotect(std::string_view stored) override {
    if (stored.starts_with("t:!")) return base::Error(rooms::ErrPasswordUnreadable);
    if (!stored.starts_with("t:")) return base::Error(rooms::ErrNotProtected);
    stored.remove_prefix(2);
    return std::string(stored.rbegin(), stored.rend());
  }
};

inline rooms::SavedRoom Saved(std::string name, std::string password, bool creator) {
  rooms::SavedRoom r;
  r.Name = std::move(name);
  r.Password = std::move(password);
  r.IsCreator = creator;
  return r;
}

}  // namespace roomstest
