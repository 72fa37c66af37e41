/*
 * Seals and opens short texts with ChaCha20-Poly1305 through OpenSSL's EVP interface. SealWithKey
 * produces one self-contained value, laid out as nonce, ciphertext and tag, and OpenWithKey takes
 * that same layout apart. Both must be given the same key and the same associated data, which is
 * authenticated but not stored in the value. A change to the layout or to the associated data
 * therefore makes values sealed earlier impossible to open.
 */
#include <openssl/evp.h>

#include <memory>

#include "base/format.h"
#include "rooms/constants.h"
#include "rooms/internal/sealing.h"

namespace rooms::internal {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

int len(std::size_t n) { return static_cast<int>(n); }
const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

base::Result<base::Bytes> SealWithKey(const SealKey& key, std::string_view ad, std::string_view plaintext) {
  // The ciphertext is as long as the plaintext, so the whole result is sized once and each part is
  // written in place. An empty plaintext still gives a nonce and a tag.
  base::Bytes out(kSealNonceSize + plaintext.size() + kSealTagSize);
  TRY(base::CryptoRandom(base::MutableByteView(out.data(), kSealNonceSize)));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // The null output buffer marks the first update as associated data. The second update overwrites
  // n with the ciphertext length, which places the final call, and the tag can be read only after
  // that call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, uc(ad), len(ad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kSealNonceSize, &n, uc(plaintext), len(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kSealNonceSize + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, len(kSealTagSize),
                          out.data() + kSealNonceSize + plaintext.size()) != 1) {
    return ErrNoProtection;
  }
  return out;
}

base::Result<std::string> OpenWithKey(const SealKey& key, std::string_view ad, base::ByteView sealed) {
  // Without this check the unsigned subtraction below would wrap round to a huge body size. A
  // value of exactly nonce plus tag passes and opens to empty text.
  if (sealed.size() < kSealNonceSize + kSealTagSize) {
    return base::Errorf("%w: value too short", ErrPasswordUnreadable);
  }
  const std::size_t body = sealed.size() - kSealNonceSize - kSealTagSize;
  std::string out(body, '\0');
  base::Bytes tag(sealed.end() - kSealTagSize, sealed.end());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), sealed.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, uc(ad), len(ad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        sealed.data() + kSealNonceSize, len(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, len(kSealTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  if (!ok) {
    // Decryption writes its output before the tag is checked in the final call, so on failure the
    // buffer may hold unauthenticated plaintext.
    base::Wipe(out.data(), out.size());
    return base::Errorf("%w: authentication failed", ErrPasswordUnreadable);
  }
  return out;
}

}  // namespace rooms::internal
