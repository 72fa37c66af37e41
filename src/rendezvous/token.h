// Relay tokens: 57 bytes that only this service can make. A token names a
// room and a member, expires, and carries a MAC keyed by a key derived from
// the server secret, so the relay checks it without asking the bootstrap
// server. The same secret keys the fingerprints that stand for room labels
// in logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "crypto/hash.h"
#include "rendezvous/constants.h"
#include "rendezvous/instant.h"
#include "wire/messages.h"

namespace rendezvous {

using Secret = base::Secret<kSecretSize>;

// What a token says, read without checking it.
struct TokenClaims {
  wire::Identifier room{};
  wire::Identifier member{};
  std::int64_t expiry_unix_ms = 0;
};

// The fields of a token of the current version, or nothing. Cheap; says
// nothing about authenticity.
[[nodiscard]] std::optional<TokenClaims> PeekToken(base::ByteView token);

class TokenAuthority {
 public:
  TokenAuthority(const Secret& secret, base::Duration lifetime);

  // A token for `member` of `room`, valid until now + lifetime.
  [[nodiscard]] wire::RelayToken Mint(const wire::Identifier& room, const wire::Identifier& member,
                                      Instant now) const;

  // True when the token is of this version, was made with this secret, and
  // has not expired at `now`. The MAC is compared in constant time.
  [[nodiscard]] bool Verify(base::ByteView token, Instant now) const;
  // The same without the expiry (for a caller that has checked it).
  [[nodiscard]] bool Authentic(base::ByteView token) const;

  // "qiv-" or "room-", then hex digits of a keyed hash of the label, then
  // "…": stable for one secret, and of no use for guessing the label.
  [[nodiscard]] std::string Fingerprint(std::string_view label) const;

  base::Duration lifetime() const { return lifetime_; }

 private:
  crypto::HmacSha256Key token_mac_;
  crypto::HmacSha256Key fingerprint_mac_;
  base::Duration lifetime_;
};

// A fresh secret from the system's random source.
[[nodiscard]] base::Result<Secret> GenerateSecret(const base::RandomSource& random = base::CryptoRandom);
// 64 hex digits (surrounding white space ignored), or ErrBadSecret.
[[nodiscard]] base::Result<Secret> ParseSecret(std::string_view hex);

}  // namespace rendezvous
