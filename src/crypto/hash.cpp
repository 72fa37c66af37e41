#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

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

// The low-level SHA-256 interface is deprecated in OpenSSL 3, but its state is
// a plain structure that may be copied, which is what makes a keyed MAC cheap.
struct HmacSha256Key::States {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

HmacSha256Key::HmacSha256Key(base::ByteView key) : states_(std::make_unique<States>()) {
  constexpr std::size_t kBlock = 64;
  std::uint8_t block[kBlock] = {};
  if (key.size() > kBlock) {
    const Sha256Digest d = Sha256(key);
    std::copy(d.begin(), d.end(), block);
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), block);
  }
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  Check(SHA256_Init(&states_->inner));
  Check(SHA256_Update(&states_->inner, pad, kBlock));
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  Check(SHA256_Init(&states_->outer));
  Check(SHA256_Update(&states_->outer, pad, kBlock));
  base::Wipe(block, sizeof block);
  base::Wipe(pad, sizeof pad);
}

HmacSha256Key::~HmacSha256Key() {
  if (states_) base::Wipe(states_.get(), sizeof(States));
}

HmacSha256Key::HmacSha256Key(HmacSha256Key&&) noexcept = default;
HmacSha256Key& HmacSha256Key::operator=(HmacSha256Key&& o) noexcept {
  if (this != &o) {
    if (states_) base::Wipe(states_.get(), sizeof(States));
    states_ = std::move(o.states_);
  }
  return *this;
}

Sha256Digest HmacSha256Key::Sum(std::initializer_list<base::ByteView> parts) const {
  Sha256Digest out{};
  SHA256_CTX ctx = states_->inner;
  for (base::ByteView p : parts) {
    if (!p.empty()) Check(SHA256_Update(&ctx, p.data(), p.size()));
  }
  std::uint8_t inner[SHA256_DIGEST_LENGTH];
  Check(SHA256_Final(inner, &ctx));
  ctx = states_->outer;
  Check(SHA256_Update(&ctx, inner, sizeof inner));
  Check(SHA256_Final(out.data(), &ctx));
  base::Wipe(&ctx, sizeof ctx);
  base::Wipe(inner, sizeof inner);
  return out;
}

}  // namespace crypto
