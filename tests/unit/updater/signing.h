// An Ed25519 key pair made for one test, to sign manifests as the release
// process would.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/bytes.h"
#include "updater/updater.h"

namespace updater_test {

class SigningKey {
 public:
  // Each object generates its own pair, so two of them stand for different signers.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string PublicHex() const {
    std::uint8_t raw[32];
    // Passed in as the room available and returned as the length written.
    std::size_t n = sizeof(raw);
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return base::HexEncode(base::ByteView(raw, n));
  }
  std::string Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::uint8_t sig[64];
    std::size_t n = sizeof(sig);
    // No digest is named because Ed25519 hashes the message itself, and OpenSSL refuses one here.
    // It also requires the one-call EVP_DigestSign.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return base::Base64Encode(base::ByteView(sig, n));
  }
  std::string SignManifest(const updater::Manifest& m) const {
    // These bytes must match what the validation rebuilds, including order and line breaks. The
    // manifest's other fields are not covered.
    return Sign(m.Version + "\n" + m.URL + "\n" + m.SHA256);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace updater_test
