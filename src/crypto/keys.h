// X25519 key pairs: generation, deriving a public key from a private one,
// and checking that the two halves of a pair belong together.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/constants.h"

namespace crypto {

namespace internal {
class X25519Key;
}

// A 32-byte X25519 private key and its 32-byte public key. Either may be
// empty until set; the private key lives in a buffer wiped on release.
struct KeyPair {
  KeyPair() = default;
  KeyPair(base::SecretBytes priv, base::Bytes pub) : Private(std::move(priv)), Public(std::move(pub)) {}

  base::SecretBytes Private;
  base::Bytes Public;

  // Checks the pair: the private key must be 32 bytes; an empty Public is
  // filled with the derived key, a 32-byte one must equal it. A pair that
  // passed keeps the checked key object, so that its copies are checked
  // again without another scalar multiplication (call it once on a
  // long-lived pair such as a node's static key).
  [[nodiscard]] base::Error complete();

 private:
  friend class Handshake;
  friend base::Result<KeyPair> GenerateKey(const base::RandomSource& random);

  // The key object built from Private when it was last checked (shared by
  // copies; immutable). Verified against Private before every use.
  std::shared_ptr<const internal::X25519Key> key_;
};

// A fresh pair from `random` (the operating system's cryptographic source
// when empty). Errors: "crypto: generate key: %w".
[[nodiscard]] base::Result<KeyPair> GenerateKey(const base::RandomSource& random = base::CryptoRandom);

// X25519(private, base point). Errors: ErrPrivateKeySize, "crypto: private key: %w".
[[nodiscard]] base::Result<base::Bytes> PublicFromPrivate(base::ByteView private_key);

}  // namespace crypto
