// SHA-256 and HMAC-SHA256 (OpenSSL underneath), for room identifiers,
// envelope MACs, probe authenticators and update checks.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "base/bytes.h"

namespace crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over the concatenation of `parts`.
Sha256Digest Sha256(std::initializer_list<base::ByteView> parts);
inline Sha256Digest Sha256(base::ByteView data) { return Sha256({data}); }

// HMAC-SHA256 over the concatenation of `parts`.
Sha256Digest HmacSha256(base::ByteView key, std::initializer_list<base::ByteView> parts);
inline Sha256Digest HmacSha256(base::ByteView key, base::ByteView data) { return HmacSha256(key, {data}); }

// HMAC-SHA256 keyed once: the inner and outer hash states after the padded
// key are computed at construction, and each MAC starts from copies of them,
// so it costs no key hashing, no allocation and no library context. For keys
// that MAC many messages (a room label keys every envelope of its room).
// Immutable after construction, so threads may share one.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(base::ByteView key);
  ~HmacSha256Key();  // wipes the keyed states
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;
  HmacSha256Key(HmacSha256Key&&) noexcept;
  HmacSha256Key& operator=(HmacSha256Key&&) noexcept;

  [[nodiscard]] Sha256Digest Sum(std::initializer_list<base::ByteView> parts) const;
  [[nodiscard]] Sha256Digest Sum(base::ByteView data) const { return Sum({data}); }

 private:
  struct States;
  std::unique_ptr<States> states_;
};

}  // namespace crypto
