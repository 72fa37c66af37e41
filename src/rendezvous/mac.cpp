// The SHA-256 of OpenSSL's low-level interface (deprecated in OpenSSL 3 but
// the only one whose state is a plain structure that may be copied), with the
// HMAC construction over it: H((K ^ opad) || H((K ^ ipad) || m)).
#include "rendezvous/mac.h"

#include <openssl/sha.h>

#include <cstdlib>

namespace rendezvous {
namespace {
constexpr std::size_t kBlock = 64;
constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;

void Check(int ok) {
  // These calls cannot fail with valid arguments; a failure means the
  // library is broken, and carrying on would accept or produce wrong MACs.
  if (ok != 1) std::abort();
}
}  // namespace

struct KeyedMac::States {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

KeyedMac::KeyedMac(base::ByteView key) : states_(std::make_unique<States>()) {
  std::uint8_t block[kBlock] = {};
  if (key.size() > kBlock) {
    Check(SHA256(key.data(), key.size(), block) != nullptr ? 1 : 0);
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), block);
  }
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ kInnerPad;
  Check(SHA256_Init(&states_->inner));
  Check(SHA256_Update(&states_->inner, pad, kBlock));
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ kOuterPad;
  Check(SHA256_Init(&states_->outer));
  Check(SHA256_Update(&states_->outer, pad, kBlock));
  base::Wipe(block, sizeof block);
  base::Wipe(pad, sizeof pad);
}

KeyedMac::~KeyedMac() { base::Wipe(states_.get(), sizeof(States)); }

FullMac KeyedMac::Compute(std::initializer_list<base::ByteView> parts) const {
  FullMac out{};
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
  return out;
}

}  // namespace rendezvous
