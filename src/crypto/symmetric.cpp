// The Noise symmetric state. Every intermediate key lives in a Secret, so
// it is wiped when it goes out of scope, on success and on failure alike.
#include <cstring>

#include "crypto/internal/symmetric.h"

namespace crypto::internal {

// Extracts, then expands: temp is the HMAC of input under chaining_key, and each output is an HMAC
// under temp of the previous output plus a counter byte of 1, 2 or 3. chaining_key may view *out1,
// as it does in MixKey, because it is last read before out1 is written. A null out3 stops after
// two outputs.
void Hkdf(base::ByteView chaining_key, base::ByteView input, base::Secret<kHashSize>* out1,
          base::Secret<kHashSize>* out2, base::Secret<kHashSize>* out3) {
  static constexpr std::uint8_t kCounters[] = {1, 2, 3};
  HmacBlake2sContext hmac;
  base::Secret<kHashSize> temp;
  hmac.Compute(chaining_key, {input}, temp.data());
  hmac.Compute(temp.view(), {base::ByteView(&kCounters[0], 1)}, out1->data());
  hmac.Compute(temp.view(), {out1->view(), base::ByteView(&kCounters[1], 1)}, out2->data());
  if (out3 != nullptr)
    hmac.Compute(temp.view(), {out2->view(), base::ByteView(&kCounters[2], 1)}, out3->data());
}

void symmetricState::InitializeSymmetric(std::string_view protocol_name) {
  const base::ByteView name = base::AsBytes(protocol_name);
  if (name.size() <= kHashSize) {
    // Clearing first leaves zeros behind a name shorter than kHashSize.
    h.Clear();
    h.Assign(name);
  } else {
    Blake2s({name}, h.data());
  }
  ck = h;
  cs = cipherState();
}

void symmetricState::MixHash(base::ByteView data) { Blake2s({h.view(), data}, h.data()); }

base::Error symmetricState::MixKey(base::ByteView input) {
  base::Secret<kKeySize> k;
  Hkdf(ck.view(), input, &ck, &k, nullptr);
  return cs.InitializeKey(k.view());
}

base::Error symmetricState::MixKeyAndHash(base::ByteView input) {
  base::Secret<kHashSize> temp_h;
  base::Secret<kKeySize> temp_k;
  Hkdf(ck.view(), input, &ck, &temp_h, &temp_k);
  MixHash(temp_h.view());
  return cs.InitializeKey(temp_k.view());
}

// Appends to out, sealing with h as it stood before this ciphertext. On failure out returns to its
// old length and h is unchanged.
base::Error symmetricState::EncryptAndHash(base::ByteView plaintext, base::Bytes& out) {
  const std::size_t offset = out.size();
  out.resize(offset + cs.SealedSize(plaintext.size()));
  if (base::Error err = cs.seal(h.view(), plaintext, out.data() + offset)) {
    out.resize(offset);
    return err;
  }
  MixHash(base::ByteView(out).subspan(offset));
  return {};
}

base::Error symmetricState::DecryptAndHash(base::ByteView ciphertext, base::Bytes& out) {
  if (cs.has() && ciphertext.size() < kTagSize) return ErrAuthFailed;
  out.resize(cs.OpenedSize(ciphertext.size()));
  if (base::Error err = cs.open(h.view(), ciphertext, out.data())) {
    out.clear();
    return err;
  }
  // The ciphertext is hashed, not the plaintext, so that h matches the writer's. This has to
  // follow open, which needs the earlier h as associated data.
  MixHash(ciphertext);
  return {};
}

void symmetricState::Split(base::Secret<kKeySize>* k1, base::Secret<kKeySize>* k2) {
  Hkdf(ck.view(), {}, k1, k2, nullptr);
}

}  // namespace crypto::internal
