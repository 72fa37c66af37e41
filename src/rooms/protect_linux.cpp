// Linux: no single system service protects data per user, so a value is
// sealed with a 32-byte key kept either in the user's Secret Service (when
// a session bus offers one) or in a private file of the user's
// configuration folder. Each value is tagged with where its key lives.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/app_dirs.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "rooms/constants.h"
#include "rooms/internal/sealing.h"
#include "rooms/protect.h"
#include "rooms/saved.h"

namespace rooms {

namespace {

using internal::SealKey;

// Tags of the stored values; also authenticated with the sealed bytes, so
// a value cannot be moved from one scheme to the other.
constexpr std::string_view kTagSecretService = "ss1:";
constexpr std::string_view kTagKeyFile = "kf1:";
constexpr std::string_view kKeyFileName = "password.key";

base::Result<SealKey> keyFromHex(std::string_view text) {
  auto bytes = base::HexDecode(base::TrimSpace(text));
  if (!bytes || bytes->size() != internal::kSealKeySize) {
    if (bytes) base::Wipe(bytes->data(), bytes->size());
    return base::Errorf("%w: malformed key", ErrPasswordUnreadable);
  }
  SealKey key(*bytes);
  base::Wipe(bytes->data(), bytes->size());
  return key;
}

base::Result<SealKey> freshKey() {
  SealKey key;
  TRY(base::CryptoRandom(key.mut()));
  return key;
}

// Writes the key file. A new one is linked into place from a private
// temporary file, which fails rather than replace a key that another
// process created meanwhile; false then.
base::Result<bool> writeKeyFile(const std::filesystem::path& path, std::string_view data, bool replace) {
  TRY(MakePrivateDirs(path.parent_path()));
  base::WriteOptions options;
  if (replace) {
    TRY(base::WriteFileAtomic(path, data, options));
    return true;
  }
  std::uint8_t tag[8];
  TRY(base::CryptoRandom(tag));
  std::filesystem::path tmp = path;
  tmp += ".new-" + base::HexEncode(tag);
  TRY(base::WriteFileAtomic(tmp, data, options));
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  return base::Errorf("link %s: %s", base::PathText(path), std::generic_category().message(err));
}

class LinuxProtector final : public PasswordProtector {
 public:
  explicit LinuxProtector(LinuxProtectorOptions options) : options_(std::move(options)) {}

  base::Result<std::string> Protect(std::string_view password) override {
    std::string_view tag = kTagKeyFile;
    std::optional<SealKey> key;
    {
      std::lock_guard lock(mu_);
      if (auto k = secretServiceKeyLocked(/*create=*/true)) {
        key = *k;
        tag = kTagSecretService;
      } else {
        auto f = fileKeyLocked(/*create=*/true);
        if (!f) return f.error();
        key = *f;
      }
    }
    TRY_ASSIGN(base::Bytes sealed, internal::SealWithKey(*key, tag, password));
    return std::string(tag) + base::Base64Encode(sealed);
  }

  base::Result<std::string> Unprotect(std::string_view stored) override {
    std::string_view tag;
    if (stored.starts_with(kTagSecretService)) {
      tag = kTagSecretService;
    } else if (stored.starts_with(kTagKeyFile)) {
      tag = kTagKeyFile;
    } else {
      return ErrNotProtected;
    }
    auto sealed = base::Base64Decode(stored.substr(tag.size()));
    if (!sealed) return base::Errorf("%w: not Base64", ErrPasswordUnreadable);
    std::optional<SealKey> key;
    {
      std::lock_guard lock(mu_);
      if (tag == kTagSecretService) {
        auto k = secretServiceKeyLocked(/*create=*/false);
        if (!k) return k.error();
        key = *k;
      } else {
        auto k = fileKeyLocked(/*create=*/false);
        if (!k) return k.error();
        key = *k;
      }
    }
    return internal::OpenWithKey(*key, tag, *sealed);
  }

 private:
  // The Secret Service key, asked for once per process: a service that
  // did not answer is not asked again on every save.
  base::Result<SealKey> secretServiceKeyLocked(bool create) {
    if (ss_key_) return *ss_key_;
    if (!options_.use_secret_service || !internal::SecretServiceOffered()) {
      return base::Errorf("%w: no session bus", ErrPasswordUnreadable);
    }
    if (ss_failed_) return ss_failed_;
    auto found = internal::SecretServiceLookup();
    if (!found) return fail(found.error());
    if (*found) {
      auto key = keyFromHex(**found);
      base::Wipe((*found)->data(), (*found)->size());
      if (!key) return fail(key.error());
      ss_key_ = *key;
      return *key;
    }
    if (!create) return base::Errorf("%w: no key in the secret service", ErrPasswordUnreadable);
    TRY_ASSIGN(SealKey key, freshKey());
    std::string hex = base::HexEncode(key.view());
    base::Error stored = internal::SecretServiceStore(hex);
    base::Wipe(hex.data(), hex.size());
    if (stored) return fail(stored);
    ss_key_ = key;
    return key;
  }

  base::Error fail(const base::Error& err) {
    base::log::Warn(kLogSecretService, {{"err", err}});
    ss_failed_ = base::Errorf("%w: secret service: %v", ErrPasswordUnreadable, err);
    return ss_failed_;
  }

  base::Result<SealKey> fileKeyLocked(bool create) {
    if (file_key_) return *file_key_;
    if (options_.key_file.empty()) return base::Errorf("%w: no configuration folder", ErrPasswordUnreadable);
    auto text = base::ReadFile(options_.key_file);
    if (text) {
      auto key = keyFromHex(*text);
      base::Wipe(text->data(), text->size());
      if (key) {
        file_key_ = *key;
        return *key;
      }
      // Nothing sealed with a broken key can be opened again; a new value
      // may as well get a working one.
      if (!create) return key.error();
    } else if (!base::Is(text.error(), base::ErrNotExist) || !create) {
      return base::Errorf("%w: %v", ErrPasswordUnreadable, text.error());
    }
    TRY_ASSIGN(SealKey key, freshKey());
    std::string hex = base::HexEncode(key.view());
    auto created = writeKeyFile(options_.key_file, hex, /*replace=*/text.has_value());
    base::Wipe(hex.data(), hex.size());
    if (!created) return created.error();
    if (!*created) return fileKeyLocked(false);  // another process wrote one first
    file_key_ = key;
    return key;
  }

  const LinuxProtectorOptions options_;
  std::mutex mu_;  // guards the cached keys and the remembered failure
  std::optional<SealKey> ss_key_;
  std::optional<SealKey> file_key_;
  base::Error ss_failed_;
};

}  // namespace

std::filesystem::path DefaultKeyFile() { return base::AppConfigFile(kKeyFileName); }

std::shared_ptr<PasswordProtector> NewLinuxProtector(LinuxProtectorOptions options) {
  return std::make_shared<LinuxProtector>(std::move(options));
}

std::shared_ptr<PasswordProtector> DefaultProtector() {
  static const std::shared_ptr<PasswordProtector> protector =
      NewLinuxProtector({.key_file = DefaultKeyFile(), .use_secret_service = true});
  return protector;
}

}  // namespace rooms
