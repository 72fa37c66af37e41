// The pieces of password protection that do not depend on the platform:
// sealing with a 32-byte key (ChaCha20-Poly1305, a random nonce per value)
// and, on Linux, the Secret Service item that holds one such key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace rooms::internal {

inline constexpr std::size_t kSealKeySize = 32;
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;
using SealKey = base::Secret<kSealKeySize>;

// nonce || ciphertext || tag, with `ad` authenticated alongside.
[[nodiscard]] base::Result<base::Bytes> SealWithKey(const SealKey& key, std::string_view ad,
                                                    std::string_view plaintext);
// ErrPasswordUnreadable (wrapped) when the value was not sealed with `key`.
[[nodiscard]] base::Result<std::string> OpenWithKey(const SealKey& key, std::string_view ad,
                                                    base::ByteView sealed);

// An environment variable's value, empty when unset (Linux).
std::string EnvText(const char* name);

// The Secret Service as the Linux protector uses it: whether a session bus
// is set at all, and the one item holding the protector's key as text.
bool SecretServiceOffered();
// The item's secret, nothing when there is no item; an error when no
// service answers.
[[nodiscard]] base::Result<std::optional<std::string>> SecretServiceLookup();
[[nodiscard]] base::Error SecretServiceStore(std::string_view secret);

}  // namespace rooms::internal
