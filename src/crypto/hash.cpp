#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace crypto {
namespace {
// These primitives cannot fail with valid arguments; a failure means the
// library itself is broken, and carrying on would compute wrong MACs.
void Check(int ok) {
  if (ok != 1) std::abort();
}
}  // namespace

Sha256Digest Sha256(std::initializer_list<base::ByteView> parts) {
  Sha256Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) std::abort();
  Check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr));
  for (base::ByteView p : parts) Check(EVP_DigestUpdate(ctx, p.data(), p.size()));
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(ctx, out.data(), &n));
  EVP_MD_CTX_free(ctx);
  return out;
}

Sha256Digest HmacSha256(base::ByteView key, std::initializer_list<base::ByteView> parts) {
  Sha256Digest out{};
  // HMAC_CTX is deprecated in OpenSSL 3 but is several times cheaper per
  // call than EVP_MAC_fetch; envelopes compute one MAC per datagram.
  HMAC_CTX* ctx = HMAC_CTX_new();
  if (ctx == nullptr) std::abort();
  static const std::uint8_t kEmpty = 0;
  Check(HMAC_Init_ex(ctx, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), EVP_sha256(),
                     nullptr));
  for (base::ByteView p : parts) Check(HMAC_Update(ctx, p.data(), p.size()));
  unsigned int n = 0;
  Check(HMAC_Final(ctx, out.data(), &n));
  HMAC_CTX_free(ctx);
  return out;
}

}  // namespace crypto
