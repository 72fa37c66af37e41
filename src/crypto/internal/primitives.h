// Thin wrappers over OpenSSL's libcrypto for the primitives of the handshake
// and the transport: BLAKE2s-256 and its HMAC, X25519 and ChaCha20-Poly1305.
// Nothing here knows about Noise; the handshake and session build on these.
// Only the crypto subsystem (and its tests) include this header.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/constants.h"

// Opaque OpenSSL types, so that users of the crypto headers need no OpenSSL.
struct evp_pkey_st;
struct evp_cipher_ctx_st;
struct hmac_ctx_st;

namespace crypto::internal {

// BLAKE2s-256 over the concatenation of `parts`, written to `out`.
void Blake2s(std::initializer_list<base::ByteView> parts, std::uint8_t out[kHashSize]);

// HMAC (RFC 2104) with BLAKE2s-256 and block length 64, over the
// concatenation of `parts`, written to `out`.
void HmacBlake2s(base::ByteView key, std::initializer_list<base::ByteView> parts,
                 std::uint8_t out[kHashSize]);

// The same, for a run of MACs under different keys (an HKDF): one OpenSSL
// context serves them all, which saves its set-up per MAC. The keyed state
// is cleansed when the object is destroyed.
class HmacBlake2sContext {
 public:
  HmacBlake2sContext();
  HmacBlake2sContext(const HmacBlake2sContext&) = delete;
  HmacBlake2sContext& operator=(const HmacBlake2sContext&) = delete;
  ~HmacBlake2sContext();

  void Compute(base::ByteView key, std::initializer_list<base::ByteView> parts, std::uint8_t out[kHashSize]);

 private:
  hmac_ctx_st* ctx_;
};

// An X25519 private key ready for Diffie-Hellman, with the public key derived
// from it. Immutable once built, so one object may serve several threads.
class X25519Key {
 public:
  // Builds the key object; `priv` must be 32 bytes. Costs one scalar
  // multiplication (the public key).
  [[nodiscard]] static base::Result<std::shared_ptr<const X25519Key>> FromPrivate(base::ByteView priv);

  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  ~X25519Key();

  base::ByteView Public() const { return {pub_.data(), pub_.size()}; }
  // True when this object was built from exactly `priv` (constant time).
  bool Matches(base::ByteView priv) const;

  // X25519 with the remote public key (32 bytes). A result of all zeros (a
  // low-order remote point) is ErrLowOrderPoint.
  [[nodiscard]] base::Error DH(base::ByteView remote_public, base::Secret<kKeySize>& shared) const;

 private:
  X25519Key() = default;

  evp_pkey_st* pkey_ = nullptr;
  base::Secret<kKeySize> priv_;
  std::array<std::uint8_t, kKeySize> pub_{};
};

// A ChaCha20-Poly1305 (IETF) context keyed once. Each operation only sets the
// nonce, so the key schedule is not rebuilt per datagram. Not thread-safe:
// the owner serialises its use.
class aeadBox {
 public:
  aeadBox() = default;
  aeadBox(aeadBox&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  aeadBox& operator=(aeadBox&& o) noexcept;
  aeadBox(const aeadBox&) = delete;
  aeadBox& operator=(const aeadBox&) = delete;
  ~aeadBox();

  // Installs `key` (32 bytes), replacing any earlier key.
  [[nodiscard]] base::Error SetKey(base::ByteView key);
  bool keyed() const { return ctx_ != nullptr; }

  // Encrypts `plaintext` into `out` (plaintext.size() + 16 bytes: ciphertext
  // then tag). `out` may not overlap the inputs.
  [[nodiscard]] base::Error Seal(const std::uint8_t nonce[kNonceSize], base::ByteView ad,
                                 base::ByteView plaintext, std::uint8_t* out);
  // The same for the concatenation of `parts` without associated data, so
  // that a payload built of a header and a body is assembled only where it
  // is encrypted. `out` takes the total size + 16 bytes and may not overlap
  // the parts.
  [[nodiscard]] base::Error Seal(const std::uint8_t nonce[kNonceSize], std::span<const base::ByteView> parts,
                                 std::uint8_t* out);
  // Checks and decrypts `sealed` (ciphertext then tag) into `out`
  // (sealed.size() - 16 bytes). On failure ErrAuthFailed and `out` is wiped.
  [[nodiscard]] base::Error Open(const std::uint8_t nonce[kNonceSize], base::ByteView ad,
                                 base::ByteView sealed, std::uint8_t* out);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// The 12-byte nonce of a 64-bit counter: 4 zero bytes, then the counter with
// its least significant byte first.
inline std::array<std::uint8_t, kNonceSize> CounterNonce(std::uint64_t n) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  base::PutU64LE(nonce.data() + kNoncePrefixSize, n);
  return nonce;
}

}  // namespace crypto::internal
