// Key generation and key-pair checks on top of the X25519 key object.
#include "crypto/keys.h"

#include "base/format.h"
#include "crypto/internal/primitives.h"

namespace crypto {

// Builds and validates X25519 key pairs by deriving the public half from the private one. complete
// and GenerateKey leave the key object in the pair, while PublicFromPrivate returns only the
// public bytes and drops it.
base::Error KeyPair::complete() {
  if (Private.size() != kKeySize) return ErrPrivateKeySize;
  // Private can be reassigned by callers, so the kept object is reused only if it was built from
  // these same bytes.
  if (key_ == nullptr || !key_->Matches(Private.view())) {
    auto key = internal::X25519Key::FromPrivate(Private.view());
    if (!key) return base::Errorf(kFmtPrivateKey, key.error());
    key_ = std::move(*key);
  }
  if (Public.empty()) {
    Public = base::ToBytes(key_->Public());
    return {};
  }
  if (Public.size() != kKeySize) return ErrPublicKeySize;
  if (!base::Equal(Public, key_->Public())) return ErrPublicKeyMismatch;
  return {};
}

base::Result<KeyPair> GenerateKey(const base::RandomSource& random) {
  base::Secret<kKeySize> priv;
  base::Error err = random ? random(priv.mut()) : base::CryptoRandom(priv.mut());
  if (err) return base::Errorf(kFmtGenerateKey, err);
  auto key = internal::X25519Key::FromPrivate(priv.view());
  if (!key) return base::Errorf(kFmtGenerateKey, key.error());
  KeyPair pair(base::SecretBytes(priv.view()), base::ToBytes((*key)->Public()));
  // Handshake::dhToken refuses a pair without this object, and a later complete() can reuse it.
  pair.key_ = std::move(*key);
  return pair;
}

base::Result<base::Bytes> PublicFromPrivate(base::ByteView private_key) {
  if (private_key.size() != kKeySize) return ErrPrivateKeySize;
  auto key = internal::X25519Key::FromPrivate(private_key);
  if (!key) return base::Errorf(kFmtPrivateKey, key.error());
  return base::ToBytes((*key)->Public());
}

}  // namespace crypto
