// SHA-256 and HMAC-SHA256 (OpenSSL underneath), for room identifiers,
// envelope MACs, probe authenticators and update checks.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "base/bytes.h"

namespace crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over the concatenation of `parts`.
Sha256Digest Sha256(std::initializer_list<base::ByteView> parts);
inline Sha256Digest Sha256(base::ByteView data) { return Sha256({data}); }

// HMAC-SHA256 over the concatenation of `parts`.
Sha256Digest HmacSha256(base::ByteView key, std::initializer_list<base::ByteView> parts);
inline Sha256Digest HmacSha256(base::ByteView key, base::ByteView data) { return HmacSha256(key, {data}); }

}  // namespace crypto
