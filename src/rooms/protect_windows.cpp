// Windows: the system's data protection for the current user (no extra
// entropy, never a prompt); the protected bytes are stored as Base64.
#include <windows.h>

// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstdlib>

#include "base/bytes.h"
#include "base/format.h"
#include "rooms/constants.h"
#include "rooms/protect.h"

namespace rooms {

namespace {

class WindowsProtector final : public PasswordProtector {
 public:
  base::Result<std::string> Protect(std::string_view password) override {
    DATA_BLOB in{static_cast<DWORD>(password.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(password.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return base::Errorf("%w: CryptProtectData failed (error %d)", ErrNoProtection,
                          static_cast<int>(GetLastError()));
    }
    std::string text = base::Base64Encode(base::ByteView(out.pbData, out.cbData));
    LocalFree(out.pbData);
    return text;
  }

  // Whatever does not open is, as files written before protection were,
  // the password itself.
  base::Result<std::string> Unprotect(std::string_view stored) override {
    auto bytes = base::Base64Decode(stored);
    if (!bytes || bytes->empty()) return ErrNotProtected;
    DATA_BLOB in{static_cast<DWORD>(bytes->size()), bytes->data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return ErrNotProtected;
    }
    std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return text;
  }
};

}  // namespace

std::shared_ptr<PasswordProtector> DefaultProtector() {
  static const std::shared_ptr<PasswordProtector> protector = std::make_shared<WindowsProtector>();
  return protector;
}

}  // namespace rooms
