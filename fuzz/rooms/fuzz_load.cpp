// Saved-rooms files as a disk or another program may leave them: decoding
// must never crash, and a password that could not be opened is never
// handed out as one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rooms/constants.h"
#include "rooms/saved.h"

namespace {

// Reversible and file-free, so that every input runs in memory.
class Protector final : public rooms::PasswordProtector {
 public:
  base::Result<std::string> Protect(std::string_view password) override {
    return "p:" + std::string(password);
  }
  base::Result<std::string> Unprotect(std::string_view stored) override {
    if (stored.starts_with("x:")) return base::Error(rooms::ErrPasswordUnreadable);
    if (!stored.starts_with("p:")) return base::Error(rooms::ErrNotProtected);
    return std::string(stored.substr(2));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Protector protector;
  auto loaded =
      rooms::DecodeSavedRooms(std::string_view(reinterpret_cast<const char*>(data), size), protector);
  if (!loaded) return 0;
  for (const rooms::SavedRoom& room : *loaded) {
    if (room.PasswordError && (!room.Password.empty() || room.SealedPassword.empty())) __builtin_trap();
  }
  return 0;
}
