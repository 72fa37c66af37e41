// HMAC_CTX is deprecated in OpenSSL 3, but copying a keyed HMAC_CTX is
// several times cheaper than EVP_MAC_CTX_dup or keying afresh.
#include "rendezvous/mac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace rendezvous {
namespace {
// These calls cannot fail with valid arguments; a failure means the library
// is broken, and carrying on would accept or produce wrong MACs.
void Check(int ok) {
  if (ok != 1) std::abort();
}
HMAC_CTX* NewCtx() {
  HMAC_CTX* ctx = HMAC_CTX_new();
  if (ctx == nullptr) std::abort();
  return ctx;
}
}  // namespace

MacScratch::MacScratch() : ctx_(NewCtx()) {}
MacScratch::~MacScratch() { HMAC_CTX_free(ctx_); }

KeyedMac::KeyedMac(base::ByteView key) : keyed_(NewCtx()) {
  static const std::uint8_t kEmpty = 0;
  Check(HMAC_Init_ex(keyed_, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), EVP_sha256(),
                     nullptr));
}

KeyedMac::~KeyedMac() { HMAC_CTX_free(keyed_); }

FullMac KeyedMac::Compute(MacScratch& scratch, std::initializer_list<base::ByteView> parts) const {
  FullMac out{};
  // The keyed template is only read here, so threads may share it.
  Check(HMAC_CTX_copy(scratch.ctx_, keyed_));
  for (base::ByteView p : parts) {
    if (!p.empty()) Check(HMAC_Update(scratch.ctx_, p.data(), p.size()));
  }
  unsigned int n = 0;
  Check(HMAC_Final(scratch.ctx_, out.data(), &n));
  return out;
}

}  // namespace rendezvous
