// The Noise symmetric state (chaining key, handshake hash, cipher state) and
// the HKDF it derives keys with, over BLAKE2s-256 and HMAC-BLAKE2s.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/constants.h"
#include "crypto/internal/cipher.h"

namespace crypto::internal {

// HKDF of the Noise framework with 2 or 3 outputs (out3 may be null).
// temp = HMAC(ck, input); out1 = HMAC(temp, 0x01); out_i = HMAC(temp,
// out_(i-1) || i). Outputs may alias `chaining_key`: it is read first.
void Hkdf(base::ByteView chaining_key, base::ByteView input, base::Secret<kHashSize>* out1,
          base::Secret<kHashSize>* out2, base::Secret<kHashSize>* out3);

struct symmetricState {
  base::Secret<kHashSize> ck;
  base::Secret<kHashSize> h;
  cipherState cs;

  // h = HASH(protocol name) (the name is longer than the hash), ck = h.
  void InitializeSymmetric(std::string_view protocol_name);
  void MixHash(base::ByteView data);
  [[nodiscard]] base::Error MixKey(base::ByteView input);
  [[nodiscard]] base::Error MixKeyAndHash(base::ByteView input);
  // Appends the (encrypted, once a key exists) plaintext to `out` and mixes
  // the ciphertext into h.
  [[nodiscard]] base::Error EncryptAndHash(base::ByteView plaintext, base::Bytes& out);
  // Decrypts into `out` (replacing its content) and mixes the ciphertext into h.
  [[nodiscard]] base::Error DecryptAndHash(base::ByteView ciphertext, base::Bytes& out);
  // The two transport keys: HKDF(ck, empty, 2).
  void Split(base::Secret<kKeySize>* k1, base::Secret<kKeySize>* k2);
};

}  // namespace crypto::internal
