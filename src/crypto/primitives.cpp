// OpenSSL-backed primitives. Algorithm objects are fetched once per process
// (fetching costs more than hashing a handshake message), and every failure
// path clears OpenSSL's per-thread error queue so that a flood of forged
// input cannot grow it.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/internal/primitives.h"

namespace crypto::internal {
namespace {

// Hashing cannot fail with valid arguments; a failure means the library is
// broken, and carrying on would derive wrong keys.
void Check(int ok) {
  if (ok != 1) std::abort();
}

const EVP_MD* Blake2sMD() {
  static const EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return md;
}

const EVP_CIPHER* ChaChaPoly() {
  static const EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) std::abort();
    return c;
  }();
  return cipher;
}

base::Error Fail(const base::ErrorCode& code) {
  ERR_clear_error();
  return code;
}

}  // namespace

void Blake2s(std::initializer_list<base::ByteView> parts, std::uint8_t out[kHashSize]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) std::abort();
  Check(EVP_DigestInit_ex2(ctx, Blake2sMD(), nullptr));
  for (base::ByteView p : parts) Check(EVP_DigestUpdate(ctx, p.data(), p.size()));
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(ctx, out, &n));
  EVP_MD_CTX_free(ctx);
}

HmacBlake2sContext::HmacBlake2sContext() : ctx_(HMAC_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
}

HmacBlake2sContext::~HmacBlake2sContext() { HMAC_CTX_free(ctx_); }  // cleanses the keyed digest states

void HmacBlake2sContext::Compute(base::ByteView key, std::initializer_list<base::ByteView> parts,
                                 std::uint8_t out[kHashSize]) {
  // HMAC_CTX is deprecated in OpenSSL 3 but is several times cheaper per call
  // than EVP_MAC, and a handshake computes about fifty of these.
  static const std::uint8_t kEmpty = 0;  // a null key would mean "keep the previous key"
  Check(HMAC_Init_ex(ctx_, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), Blake2sMD(),
                     nullptr));
  for (base::ByteView p : parts) Check(HMAC_Update(ctx_, p.data(), p.size()));
  unsigned int n = 0;
  Check(HMAC_Final(ctx_, out, &n));
}

void HmacBlake2s(base::ByteView key, std::initializer_list<base::ByteView> parts,
                 std::uint8_t out[kHashSize]) {
  HmacBlake2sContext ctx;
  ctx.Compute(key, parts, out);
}

// ---- X25519 ----

base::Result<std::shared_ptr<const X25519Key>> X25519Key::FromPrivate(base::ByteView priv) {
  if (priv.size() != kKeySize) return ErrPrivateKeySize;
  std::shared_ptr<X25519Key> key(new X25519Key());
  key->pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (key->pkey_ == nullptr) return Fail(ErrX25519);
  std::size_t n = key->pub_.size();
  if (EVP_PKEY_get_raw_public_key(key->pkey_, key->pub_.data(), &n) != 1 || n != kKeySize) {
    return Fail(ErrX25519);
  }
  key->priv_.Assign(priv);
  return std::shared_ptr<const X25519Key>(std::move(key));
}

X25519Key::~X25519Key() { EVP_PKEY_free(pkey_); }

bool X25519Key::Matches(base::ByteView priv) const { return base::ConstantTimeEqual(priv_.view(), priv); }

base::Error X25519Key::DH(base::ByteView remote_public, base::Secret<kKeySize>& shared) const {
  if (remote_public.size() != kKeySize) return ErrPublicKeySize;
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_public.data(), kKeySize);
  if (peer == nullptr) return Fail(ErrX25519);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr);
  base::Error err;
  // OpenSSL's own check of an X25519 peer key only tests that it is present;
  // skipping it saves a third of the set-up, and the all-zero test below is
  // the check that matters.
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) != 1) {
    err = Fail(ErrX25519);
  } else {
    std::size_t n = kKeySize;
    // With well-formed keys the only way the derivation fails is an all-zero
    // result, which OpenSSL refuses; the explicit check below keeps that
    // rule whatever the library version does.
    if (EVP_PKEY_derive(ctx, shared.data(), &n) != 1 || n != kKeySize) {
      err = Fail(ErrLowOrderPoint);
    } else {
      static const std::uint8_t kZero[kKeySize] = {};
      if (CRYPTO_memcmp(shared.data(), kZero, kKeySize) == 0) err = ErrLowOrderPoint;
    }
  }
  if (err) shared.Clear();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  return err;
}

// ---- ChaCha20-Poly1305 ----

aeadBox& aeadBox::operator=(aeadBox&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

aeadBox::~aeadBox() { EVP_CIPHER_CTX_free(ctx_); }  // the provider cleanses its key state

base::Error aeadBox::SetKey(base::ByteView key) {
  if (key.size() != kKeySize) return ErrCipher;
  const bool fresh = ctx_ == nullptr;
  if (fresh) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return Fail(ErrCipher);
  }
  // A keyed context is re-keyed in place; naming the cipher again would make
  // OpenSSL rebuild its state.
  if (EVP_CipherInit_ex2(ctx_, fresh ? ChaChaPoly() : nullptr, key.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    return Fail(ErrCipher);
  }
  return {};
}

base::Error aeadBox::Seal(const std::uint8_t nonce[kNonceSize], base::ByteView ad, base::ByteView plaintext,
                          std::uint8_t* out) {
  if (ctx_ == nullptr || plaintext.size() > INT_MAX || ad.size() > INT_MAX) return ErrCipher;
  int n = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 1, nullptr) != 1) return Fail(ErrCipher);
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) {
    return Fail(ErrCipher);
  }
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx_, out, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return Fail(ErrCipher);
  }
  OSSL_PARAM tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + plaintext.size(), kTagSize),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_CipherFinal_ex(ctx_, out + plaintext.size(), &n) != 1 ||
      EVP_CIPHER_CTX_get_params(ctx_, tag) != 1) {
    return Fail(ErrCipher);
  }
  return {};
}

base::Error aeadBox::Seal(const std::uint8_t nonce[kNonceSize], std::span<const base::ByteView> parts,
                          std::uint8_t* out) {
  if (ctx_ == nullptr) return ErrCipher;
  // The parts are laid out in `out` and encrypted there in one pass: the
  // cipher is much slower on a run that starts off a block boundary than the
  // copy is (a 13-byte header in front of a frame costs a fifth more).
  std::size_t total = 0;
  for (base::ByteView part : parts) {
    if (part.empty()) continue;
    std::memmove(out + total, part.data(), part.size());
    total += part.size();
  }
  if (total > INT_MAX) return ErrCipher;
  int n = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 1, nullptr) != 1) return Fail(ErrCipher);
  if (total > 0 && EVP_CipherUpdate(ctx_, out, &n, out, static_cast<int>(total)) != 1) return Fail(ErrCipher);
  OSSL_PARAM tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + total, kTagSize),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_CipherFinal_ex(ctx_, out + total, &n) != 1 || EVP_CIPHER_CTX_get_params(ctx_, tag) != 1) {
    return Fail(ErrCipher);
  }
  return {};
}

base::Error aeadBox::Open(const std::uint8_t nonce[kNonceSize], base::ByteView ad, base::ByteView sealed,
                          std::uint8_t* out) {
  if (sealed.size() < kTagSize) return ErrAuthFailed;
  if (ctx_ == nullptr || sealed.size() > INT_MAX || ad.size() > INT_MAX) return ErrCipher;
  const std::size_t len = sealed.size() - kTagSize;
  int n = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 0, nullptr) != 1) return Fail(ErrCipher);
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) {
    return Fail(ErrCipher);
  }
  bool ok = len == 0 || EVP_CipherUpdate(ctx_, out, &n, sealed.data(), static_cast<int>(len)) == 1;
  OSSL_PARAM tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                        const_cast<std::uint8_t*>(sealed.data() + len), kTagSize),
      OSSL_PARAM_construct_end(),
  };
  ok = ok && EVP_CIPHER_CTX_set_params(ctx_, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx_, out + len, &n) == 1;
  if (!ok) {
    // Plaintext of a forgery must not outlive the check.
    base::Wipe(out, len);
    return Fail(ErrAuthFailed);
  }
  return {};
}

}  // namespace crypto::internal
