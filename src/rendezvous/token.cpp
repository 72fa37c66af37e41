// Token minting and checking, subkeys of the server secret, fingerprints.
#include "rendezvous/token.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "crypto/hash.h"

namespace rendezvous {
namespace {

// Subkeys, so that a token MAC can never be replayed as a fingerprint or the
// other way round.
base::Secret<32> Derive(const Secret& secret, std::string_view context) {
  // The secret is the HMAC key and the context the message, so different contexts give unrelated
  // keys.
  const crypto::Sha256Digest d = crypto::HmacSha256(secret.view(), base::AsBytes(context));
  base::Secret<32> out(base::ByteView(d.data(), d.size()));
  return out;
}

}  // namespace

std::optional<TokenClaims> PeekToken(base::ByteView token) {
  // The size is tested first, so token[0] and the fixed offsets below stay inside the buffer.
  if (token.size() != wire::kTokenSize || token[0] != kTokenVersion) return std::nullopt;
  TokenClaims c;
  std::copy_n(token.begin() + kTokenRoomOffset, wire::kIDSize, c.room.begin());
  std::copy_n(token.begin() + kTokenMemberOffset, wire::kIDSize, c.member.begin());
  c.expiry_unix_ms = static_cast<std::int64_t>(base::U64BE(token.data() + kTokenExpiryOffset));
  return c;
}

// Only the two derived keys are kept. Changing a context would invalidate the tokens, or alter the
// fingerprints, already given out.
TokenAuthority::TokenAuthority(const Secret& secret, base::Duration lifetime)
    : token_mac_(Derive(secret, kTokenKeyContext).view()),
      fingerprint_mac_(Derive(secret, kFingerprintKeyContext).view()),
      lifetime_(lifetime) {}

wire::RelayToken TokenAuthority::Mint(const wire::Identifier& room, const wire::Identifier& member,
                                      Instant now) const {
  wire::RelayToken t{};
  t[0] = kTokenVersion;
  std::copy(room.begin(), room.end(), t.begin() + kTokenRoomOffset);
  std::copy(member.begin(), member.end(), t.begin() + kTokenMemberOffset);
  const Instant expiry = now.After(lifetime_);
  base::PutU64BE(t.data() + kTokenExpiryOffset, static_cast<std::uint64_t>(expiry.unix_ms));
  // The MAC covers the bytes before kTokenMACOffset, so those fields must be in place first;
  // Authentic recomputes it over the same range.
  const crypto::Sha256Digest mac = token_mac_.Sum(base::ByteView(t.data(), kTokenMACOffset));
  std::copy_n(mac.begin(), kTokenMACSize, t.begin() + kTokenMACOffset);
  return t;
}

bool TokenAuthority::Authentic(base::ByteView token) const {
  if (token.size() != wire::kTokenSize || token[0] != kTokenVersion) return false;
  const crypto::Sha256Digest mac = token_mac_.Sum(token.first(kTokenMACOffset));
  return base::ConstantTimeEqual(base::ByteView(mac.data(), kTokenMACSize),
                                 token.subspan(kTokenMACOffset, kTokenMACSize));
}

bool TokenAuthority::Verify(base::ByteView token, Instant now) const {
  const std::optional<TokenClaims> claims = PeekToken(token);
  // Expiry comes first because it costs no hashing; the claim is still unproven here and counts
  // only once Authentic agrees. A token expiring at 1000 passes at 999 and fails at 1000.
  if (!claims || claims->expiry_unix_ms <= now.unix_ms) return false;
  return Authentic(token);
}

std::string TokenAuthority::Fingerprint(std::string_view label) const {
  const crypto::Sha256Digest mac = fingerprint_mac_.Sum(base::AsBytes(label));
  // Rounds up to whole bytes, then cuts: 7 digits would take 4 bytes, giving 8 digits, and resize
  // would drop the last.
  std::string hex = base::HexEncode(base::ByteView(mac.data(), (kFingerprintHexDigits + 1) / 2));
  hex.resize(kFingerprintHexDigits);
  // substr clamps its length, so a label shorter than the prefix simply compares unequal.
  const bool derived = label.substr(0, kDerivedLabelPrefix.size()) == kDerivedLabelPrefix;
  return std::string(derived ? kDerivedLabelPrefix : kOtherLabelPrefix) + hex +
         std::string(kFingerprintEllipsis);
}

base::Result<Secret> GenerateSecret(const base::RandomSource& random) {
  Secret s;
  if (base::Error err = random(s.mut())) return base::Errorf(kFormatRandom, err);
  return s;
}

base::Result<Secret> ParseSecret(std::string_view hex) {
  const std::string_view trimmed = base::TrimSpace(hex);
  if (trimmed.size() != 2 * kSecretSize) return ErrBadSecret;
  base::Result<base::Bytes> raw = base::HexDecode(trimmed);
  if (!raw) return ErrBadSecret;
  Secret s(*raw);
  // The decoded copy is wiped so that the secret does not linger in freed memory; the caller's hex
  // text is left alone.
  base::Wipe(raw->data(), raw->size());
  return s;
}

}  // namespace rendezvous
